// Behaviour of the file system store beyond the Store contract: its files,
// whole-second leases, and sharing the directory with other writers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/fileutils/ownership.h"
#include "foundation/fileutils/syscalls.h"
#include "queue_log_capture.h"
#include "store_test_support.h"
#include "support/test_support.h"
#include "workflow/datasource/store/filesystem_store.h"

namespace tessik {
namespace {

using bedrune::Json;
using store_conformance::error_of;
using store_conformance::in_seconds;
using store_conformance::jobspec_data;
using store_conformance::workflow_data;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Directory iteration has no defined order, so the names are sorted to let tests compare whole
// lists. Subdirectories are listed but not entered.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a script in the test interpreter with args as sys.argv[1:]. A nonzero exit fails the test
// but the output is still returned; it keeps the newline of print, hence the "True\n" in the
// comparisons.
std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{testing_support::test_python(), "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = testing_support::run_command(argv);
  EXPECT_EQ(result.exit_code, 0) << script;
  return result.output;
}

// Each test gets a new directory and a store on it. dir_ must stay declared before store_: the
// store is built from its path, and members are destroyed in reverse order, so the directory
// outlives the store.
class FilesystemStoreTest : public ::testing::Test {
 protected:
  // The path given to a store is only a prefix; its files live in the "store" directory below it.
  std::string store_dir() const { return dir_.sub("store"); }
  std::string file(const std::string& name) const { return store_dir() + "/" + name; }

  TempDir dir_;
  PosixFilesystemStore store_{"fs", dir_.path()};
};

TEST_F(FilesystemStoreTest, ConstructionNeedsThePrefixAndAppliesOwnershipUnlessReconnecting) {
  EXPECT_EQ(store_.internal_path(), store_dir());
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { PosixFilesystemStore("x", dir_.sub("missing")); }),
            "Cannot set up a store on " + dir_.sub("missing") + ", path doesn't exist");
  // The refused construction must not have created the prefix on the way.
  EXPECT_FALSE(std::filesystem::exists(dir_.sub("missing")));
  write_file(dir_.sub("plain"), "");
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { PosixFilesystemStore("x", dir_.sub("plain")); }),
            "Can't create " + dir_.sub("plain") + " (Not a directory)");

  // An unknown owner shows whether ownership is applied to the directory.
  std::string raw = store_.set_raw_data("kept");
  const std::string nobody = "no-such-user-for-store-tests";
  testing_support::LogCapture log("tessik.datasource.store.filesystem");
  // The third argument says the store is reconnecting. With true the unknown owner is never
  // applied and construction succeeds; with false the same owner raises LookupError.
  LinuxExt4Store reconnected("fs", dir_.path(), true, nobody);
  EXPECT_EQ(log.messages(bedrune::log::DEBUG),
            std::vector<std::string>{"Re-connecting to existing store at " + store_dir()});
  EXPECT_THROW(LinuxExt4Store("fs", dir_.path(), false, nobody), bedrune::LookupError);
  // The failed construction just above must leave the existing data readable.
  EXPECT_EQ(reconnected.get_raw_data(raw), "kept");
  EXPECT_EQ(std::filesystem::status(store_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0750) & ~std::filesystem::perms(::umask(::umask(0))));
}

TEST_F(FilesystemStoreTest, FilesHaveTheirNamesAndContents) {
  std::string workflow = store_.create_new_workflow_from_data(
      workflow_data("QUEUED", {{"z", 1}, {"caf\u00e9", "\u00e9"}}));
  std::string jobspec = store_.create_new_jobspec_from_data(workflow, jobspec_data());
  std::string loose = store_.create_new_jobspec_from_data(std::nullopt, jobspec_data());
  std::string lease = store_.lease_jobspec(jobspec, in_seconds(60));
  std::string raw = store_.set_raw_data("caf\u00e9");
  // A jobspec without a workflow leaves that part of its name empty, which gives the double dash.
  // Raw files are named by their guid alone, with no "-ext" at the end.
  EXPECT_EQ(names_in(store_dir()),
            (std::vector<std::string>{"jobspec-" + jobspec + "-" + workflow + "-ext",
                                      "jobspec-" + loose + "--ext",
                                      "lease-jobspec-" + jobspec + "-" + lease + "-ext",
                                      "raw-" + raw, "workflow-" + workflow + "-ext"}));
  // The file holds only "1"; the holder's guid is in the name and the expiry is in the file times.
  EXPECT_EQ(read_file(file("lease-jobspec-" + jobspec + "-" + lease + "-ext")), "1");
  EXPECT_EQ(read_file(file("raw-" + raw)), "caf\u00e9");

  // Records are compact JSON with sorted keys, pure ASCII, as Python writes them.
  const char* canonical =
      "import json,sys\n"
      "for p in sys.argv[1:]:\n"
      "  t=open(p,encoding='ascii').read()\n"
      "  print(t==json.dumps(json.loads(t),sort_keys=True,separators=(',',':')))\n";
  // Python parses each file, writes it again in the canonical form and compares the texts. Opening
  // as ASCII makes any raw non-ASCII byte an error, so the accented metadata must have been stored
  // as escapes.
  EXPECT_EQ(python(canonical, {file("workflow-" + workflow + "-ext"),
                               file("jobspec-" + jobspec + "-" + workflow + "-ext")}),
            "True\nTrue\n");
  EXPECT_EQ(store_.get_workflow(workflow)["metadata"]["caf\u00e9"], "\u00e9");

  // One call gets a full path and the next a bare file name, so the directory part must not matter
  // when a guid is taken out of a name.
  EXPECT_EQ(PosixFilesystemStore::get_jobspec_guid_from_filename(
                file("jobspec-" + jobspec + "-" + workflow + "-ext")),
            jobspec);
  EXPECT_EQ(PosixFilesystemStore::get_lease_guid_from_filename("lease-jobspec-" + jobspec + "-" +
                                                               lease + "-ext"),
            lease);
}

TEST_F(FilesystemStoreTest, RawDataOfAnotherProcessIsReadUnchanged) {
  const std::string job_id = "4f7d3a2e-9c1b-4e8f-a6d5-0b2c3e4f5a6b";
  // The note holds the same letter twice, once as UTF-8 bytes and once as a literal backslash
  // escape. Parsing and writing the record again would make the two alike, so this shows that raw
  // data is passed through as text.
  const std::string record = "{\"id\":\"" + job_id + "\",\"note\":\"caf\u00e9 \\u00e9\"}";
  python("import sys\nopen(sys.argv[1],'w',encoding='utf-8').write(sys.argv[2])",
         {file("raw-" + job_id), record});
  EXPECT_EQ(store_.get_raw_data(job_id), record);
  // No force is needed: the guid counts as known because its file exists, even though another
  // process wrote it.
  store_.set_raw_data_by_guid(job_id, record + " ");
  EXPECT_EQ(python("import sys\nprint(open(sys.argv[1],encoding='utf-8').read()==sys.argv[2])",
                   {file("raw-" + job_id), record + " "}),
            "True\n");
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store_.set_raw_data_by_guid("job-2", "x"); }),
            "No such raw guid job-2");
  // A refused write must not leave a file behind, or the guid would count as known the next time.
  EXPECT_FALSE(std::filesystem::exists(file("raw-job-2")));
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store_.get_raw_data("job-2"); }),
            "No such raw data element: " + file("raw-job-2"));
}

TEST_F(FilesystemStoreTest, LeaseExpiryIsTheWholeSecondBeforeTheRequestedTime) {
  std::string jobspec = store_.create_new_jobspec_from_data(std::nullopt, jobspec_data());
  // If the clock reads 100.4, whole is 102 and requested is 102.9; the lease file must then carry
  // 102 in both of its times. Two seconds ahead leaves time to see the lease while it is still
  // valid.
  int64_t whole = bedrune::datetime_to_epoch_seconds(bedrune::utcnow()) + 2;
  bedrune::Timestamp requested{std::chrono::seconds(whole) + std::chrono::milliseconds(900)};
  std::string lease = store_.lease_jobspec(jobspec, requested);
  struct stat info;
  ASSERT_EQ(::stat(file("lease-jobspec-" + jobspec + "-" + lease + "-ext").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, whole);
  EXPECT_EQ(info.st_atime, whole);
  EXPECT_THROW(store_.lease_jobspec(jobspec, in_seconds(60)), bedrune::IOError);

  // Past the whole second, before the requested time: expired, and still
  // renewable by its holder.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(whole)) +
                                std::chrono::milliseconds(200));
  // Expiry does not excuse a wrong lease guid: it is still compared, and only the holder may
  // renew.
  EXPECT_EQ(
      error_of<bedrune::ValueError>([&] { store_.renew_lease_jobspec(jobspec, "x", requested); }),
      "jobspec " + jobspec + " lease guids don't match: x, " + lease);
  store_.renew_lease_jobspec(jobspec, lease, in_seconds(60));
  // The renewal must have moved the expiry forward, otherwise this call would take over the
  // expired lease.
  EXPECT_THROW(store_.lease_jobspec(jobspec, in_seconds(60)), bedrune::IOError);
}

TEST_F(FilesystemStoreTest, LeaseMessagesAndBrokenLeaseState) {
  std::string jobspec = store_.create_new_jobspec_from_data(std::nullopt, jobspec_data());
  std::string prefix = "jobspec " + jobspec;
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store_.lease_jobspec("nojob", in_seconds(1)); }),
            "No jobspec found for nojob");
  // A jobspec that was never leased gives IOError, while a lease guid that does not match gives
  // ValueError further down.
  EXPECT_EQ(error_of<bedrune::IOError>([&] { store_.unlease_jobspec(jobspec, "l"); }),
            prefix + " found to have no previous lease; unleaseing is invalid");
  EXPECT_EQ(
      error_of<bedrune::IOError>([&] { store_.renew_lease_jobspec(jobspec, "l", in_seconds(1)); }),
      prefix + " found to have no previous lease; re-leasing is invalid");
  std::string lease = store_.lease_jobspec(jobspec, in_seconds(60));
  std::string lease_file = file("lease-jobspec-" + jobspec + "-" + lease + "-ext");
  EXPECT_EQ(error_of<bedrune::IOError>([&] { store_.lease_jobspec(jobspec, in_seconds(1)); }),
            prefix + " is validly leased (" + lease_file + ")");
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store_.unlease_jobspec(jobspec, "l"); }),
            "Fail to unlease " + prefix + " owned by someone else (l, " + lease + ")");

  // A second lease file is planted by hand. From here on the three lease operations must refuse to
  // choose between the two files, even for the true holder, so the single-lease messages have to
  // be checked before this line.
  write_file(file("lease-jobspec-" + jobspec + "-second-ext"), "1");
  for (auto op : std::vector<std::function<void()>>{
           [&] { store_.lease_jobspec(jobspec, in_seconds(1)); },
           [&] { store_.renew_lease_jobspec(jobspec, lease, in_seconds(1)); },
           [&] { store_.unlease_jobspec(jobspec, lease); }}) {
    EXPECT_TRUE(error_of<bedrune::ValueError>(op).starts_with(
        "Multiple leases for " + prefix + "; invalid state, something failed, bailing ("));
  }
}

TEST_F(FilesystemStoreTest, TakingOverAnExpiredLeaseLeavesOneLeaseFile) {
  std::string jobspec = store_.create_new_jobspec_from_data(std::nullopt, jobspec_data());
  // An expiry in the past gives a lease that has already run out, so the next call may take it
  // over without waiting.
  std::string old_lease = store_.lease_jobspec(jobspec, in_seconds(-5));
  std::string new_lease = store_.lease_jobspec(jobspec, in_seconds(60));
  auto names = names_in(store_dir());
  // The old lease's file must be gone. Left in place, it would make two leases for one jobspec, a
  // state the lease operations refuse.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("lease-"); }),
            1);
  EXPECT_TRUE(std::filesystem::exists(file("lease-jobspec-" + jobspec + "-" + new_lease + "-ext")));
}

TEST_F(FilesystemStoreTest, JobspecKeepsOneFileWhenCreatedAgainElsewhere) {
  std::string a = store_.create_new_workflow_from_data(workflow_data());
  std::string b = store_.create_new_workflow_from_data(workflow_data());
  std::string jobspec = store_.create_new_jobspec_from_data(a, jobspec_data());
  Json record = store_.get_jobspec(jobspec);
  record["reason"] = "moved";
  // The workflow guid is part of the file name, so the same jobspec created under b is written to
  // another file. The one under a has to be removed, or the jobspec would exist twice and still be
  // listed for a.
  store_.create_new_jobspec_from_data(b, record, jobspec);
  EXPECT_FALSE(std::filesystem::exists(file("jobspec-" + jobspec + "-" + a + "-ext")));
  EXPECT_EQ(store_.get_jobspec(jobspec)["reason"], "moved");
  EXPECT_TRUE(store_.get_jobspec_ids_for_workflow(a).empty());
  EXPECT_EQ(store_.get_jobspec_ids_for_workflow(b), std::vector<std::string>{jobspec});
}

TEST_F(FilesystemStoreTest, GuidsThatAreNoFileNamePartAreRefused) {
  // A slash would lead out of the intended file name, and an empty guid names nothing.
  for (const std::string& guid : {std::string("../escape"), std::string("a/b"), std::string()}) {
    // Force is on, so the refusal comes from the form of the guid and not from its being unknown.
    EXPECT_THROW(store_.set_raw_data_by_guid(guid, "x", true), bedrune::ValueError) << guid;
    EXPECT_THROW(store_.get_raw_data(guid), bedrune::ValueError) << guid;
    EXPECT_THROW(store_.create_new_workflow_from_data(workflow_data(), guid), bedrune::ValueError);
  }
  // These could be file names but are refused as jobspec guids. The dash separates the parts of a
  // jobspec's file name, so a guid containing one could not be read back from it; the others are
  // wildcard characters.
  for (const char* guid : {"has-dash", "star*", "what?", "set[1]"}) {
    EXPECT_THROW(store_.create_new_jobspec_from_data(std::nullopt, jobspec_data(), guid),
                 bedrune::ValueError)
        << guid;
  }
  // Checks the prefix as well as the store directory, so that a file written one level too high
  // would be noticed.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"store"}));
  EXPECT_TRUE(names_in(store_dir()).empty());
}

TEST_F(FilesystemStoreTest, RecordThatIsNotJsonFailsWithTheReadersError) {
  std::string good = store_.create_new_workflow_from_data(workflow_data());
  std::string jobspec = store_.create_new_jobspec_from_data(good, jobspec_data());
  // Cut off in the middle of an object, as a partly written record would be.
  const std::string broken = "{\"guid\": \"bad\", ";
  write_file(file("workflow-bad-ext"), broken);
  write_file(file("jobspec-badjob-bad-ext"), broken);
  // The expected text comes from the JSON reader itself, so the test holds whatever its wording is
  // and shows that the store passes the error on unchanged.
  std::string expected;
  try {
    bedrune::loads(broken);
  } catch (const bedrune::ValueError& e) {
    expected = e.what();
  }
  // Makes sure the reader did refuse the text, so the comparisons below have a real message to
  // match.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store_.get_workflow("bad"); }), expected);
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store_.get_jobspec("badjob"); }), expected);
  // One broken record fails the whole listing; it is not skipped silently.
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store_.get_workflows(); }), expected);
  // Failed reads must neither repair nor remove the broken file, and the other records stay
  // readable one by one.
  EXPECT_EQ(read_file(file("workflow-bad-ext")), broken);
  EXPECT_EQ(store_.get_workflow(good)["guid"], good);
  EXPECT_EQ(store_.get_jobspec(jobspec)["guid"], jobspec);
}

TEST_F(FilesystemStoreTest, FailedWritesAreStorageFailuresThatKeepTheOldFile) {
  std::string raw = store_.set_raw_data("old");
  {
    // Only rename is replaced, and only within this scope, so the write fails at the moment the
    // new content should take the place of the old.
    bedrune::ScopedSyscalls fault([](bedrune::FileSyscalls& calls) {
      calls.rename = [](const char*, const char*) {
        errno = EIO;
        return -1;
      };
    });
    try {
      store_.set_raw_data_by_guid(raw, "new");
      FAIL();
    } catch (const StorageFailure& e) {
      // The StorageFailure wraps the system error; the cause must still be found and must carry
      // the errno of the failed call.
      const auto* cause = bedrune::find_cause<bedrune::IOError>(e);
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->errnum(), EIO);
    }
  }
  EXPECT_EQ(store_.get_raw_data(raw), "old");
  // Only the old file may remain: a temporary file left by the failed write would show up in this
  // list.
  EXPECT_EQ(names_in(store_dir()), std::vector<std::string>{"raw-" + raw});

  // A directory under the name of a raw file is there but cannot be read, so the message differs
  // from the one for a missing element.
  std::filesystem::create_directory(file("raw-folder"));
  EXPECT_EQ(error_of<bedrune::IOError>([&] { store_.get_raw_data("folder"); }),
            "Failed to read path " + file("raw-folder") + " (Is a directory)");

  // Destroying removes the store's own directory but not the prefix. Later operations, a second
  // destroy included, then fail as storage failures.
  store_.destroy();
  EXPECT_TRUE(std::filesystem::exists(dir_.path()));
  EXPECT_THROW(store_.set_raw_data("x"), StorageFailure);
  EXPECT_THROW(store_.destroy(), StorageFailure);
}

// Readers in one process never see a partial record while another process
// replaces it.
TEST_F(FilesystemStoreTest, ReadersSeeWholeRecordsWhileAnotherProcessWrites) {
  const std::string job_id = "5e0c1d2a-7b3f-4a9e-8c6d-1f2e3a4b5c6d";
  // The pad length follows from n: 8919 for n = 1, up to 96028 for n = 12, then 1000 again for n =
  // 13. A read that mixed two records would fail to parse or have a length that does not fit its
  // n.
  auto record_text = [](int n) {
    return bedrune::dumps({{"n", n}, {"pad", std::string(1000 + 7919 * (n % 13), 'x')}});
  };
  // Written before the fork with force, so the reader finds a record from the start and the writer
  // can replace it without force.
  store_.set_raw_data_by_guid(job_id, record_text(0), true);
  constexpr int kWrites = 400;
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Nothing may leave the child's branch: an exception going on into the test framework would
    // run the rest of the tests a second time.
    try {
      LinuxExt4Store own("fs", dir_.path(), true);
      for (int n = 1; n <= kWrites; ++n) own.set_raw_data_by_guid(job_id, record_text(n));
    } catch (...) {
      _exit(1);
    }
    // _exit skips destructors and exit handlers. A normal return would let the child's copy of the
    // fixture clean up the directory that the parent still uses.
    _exit(0);
  }
  LinuxExt4Store reader("fs", dir_.path(), true);
  int reads = 0, bad = 0, latest = 0, status = 0;
  for (bool done = false; !done; ++reads) {
    // Asks whether the writer has ended before reading, not after. The last read therefore follows
    // the last write and must see n = 400. With WNOHANG the call returns 0 while the child is
    // running.
    done = waitpid(writer, &status, WNOHANG) == writer;
    try {
      Json record = bedrune::loads(reader.get_raw_data(job_id));
      int n = record["n"];
      // Besides a length that does not fit, a smaller n than before counts as bad: the reader must
      // never go back to an older record.
      if (record["pad"].get<std::string>().size() != 1000 + 7919u * (n % 13) || n < latest) ++bad;
      latest = n;
    } catch (const std::exception& e) {
      // Reports only the first error in full, so a broken store does not flood the output.
      if (++bad == 1) ADD_FAILURE() << bedrune::describe(e);
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(latest, kWrites);
  EXPECT_GT(reads, 1);
}

// Two store objects over one directory: a reader thread parses every jobspec
// record while a writer thread replaces it.
TEST_F(FilesystemStoreTest, ReadersSeeWholeRecordsWhileAnotherStoreObjectWrites) {
  std::string jobspec = store_.create_new_jobspec_from_data(std::nullopt, jobspec_data());
  PosixFilesystemStore other("fs", dir_.path(), true);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Json record = other.get_jobspec(jobspec);
    for (int n = 0; n < 300; ++n) {
      // The record's size changes with each write, from an empty string up to 4000 characters, so
      // a partial read would be unlikely to parse.
      record["metadata"] = Json::array({std::string(500 * (n % 9), 'm')});
      other.update_jobspec(jobspec, record);
    }
    done = true;
  });
  int reads = 0, failures = 0;
  while (!done) {
    try {
      Json record = store_.get_jobspec(jobspec);
      if (record["guid"] != jobspec) ++failures;
    } catch (const std::exception& e) {
      ADD_FAILURE() << bedrune::describe(e);
      ++failures;
      break;
    }
    ++reads;
  }
  // Joined on both ways out of the loop and before the checks, because destroying a thread that is
  // still joinable ends the program.
  writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace tessik
