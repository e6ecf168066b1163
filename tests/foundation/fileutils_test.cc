/*
 * Exercises the file helpers on real temporary directories: atomic replacement of a file,
 * ownership and ACL changes, touching and removal. Failures that are hard to provoke are injected
 * through ScopedSyscalls, which swaps entries of the FileSyscalls table while it is in scope.
 * After a failed write the tests read the old content back and list the directory, so a damaged
 * target or a leftover temporary file shows up. Tests that hand files to another owner need root
 * and are skipped without it.
 */
#include "foundation/fileutils/fileutils.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <fmt/printf.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fileutils/syscalls.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using bedrune::FileSyscalls;
using bedrune::IOError;
using bedrune::LookupError;
using bedrune::ScopedSyscalls;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

struct stat stat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The IOError that `call` throws; fails the test when it throws none.
IOError io_error_of(const std::function<void()>& call) {
  // Returns a copy, so the caller can inspect the error after the call has unwound. An exception
  // of another type passes through and fails the test by itself.
  try {
    call();
  } catch (const IOError& e) {
    return e;
  }
  ADD_FAILURE() << "no IOError";
  return IOError("none");
}

const passwd& nobody() {
  static const passwd* entry = getpwnam("nobody");
  return *entry;
}

TEST(AtomicallyWriteFile, WritesTheUtf8BytesWithMode600) {
  TempDir dir;
  const std::string path = dir.sub("record");
  bedrune::atomically_write_file(path, "caf\u00e9 \u65e5\u672c");
  // The seven characters take twelve bytes: the e with an acute accent takes two and the two
  // Japanese characters three each. Comparing bytes shows that the text is stored without
  // conversion.
  EXPECT_EQ(read_file(path), "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
  // The mask drops the file type bits that st_mode also carries and keeps the permission, setuid,
  // setgid and sticky bits.
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600U);
  EXPECT_EQ(stat_of(path).st_uid, geteuid());

  bedrune::atomically_write_file(path, "", "", "");  // empty names count as unset
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record"});
}

TEST(AtomicallyWriteFile, WritesBesideARelativeTarget) {
  TempDir dir;
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the checks. A
  // target without a directory part needs its temporary file placed in the current directory.
  fs::current_path(dir.path());
  bedrune::atomically_write_file("plain", "x");
  fs::current_path(before);
  EXPECT_EQ(read_file(dir.sub("plain")), "x");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"plain"});
}

TEST(AtomicallyWriteFile, ReadersSeeTheOldOrTheNewContentInFull) {
  TempDir dir;
  const std::string path = dir.sub("shared");
  // The two texts differ in both letter and length, so an empty, truncated or mixed read equals
  // neither of them and counts as torn.
  const std::string old_text(64 * 1024, 'o'), new_text(96 * 1024, 'n');
  bedrune::atomically_write_file(path, old_text);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = read_file(path);
      if (seen != old_text && seen != new_text) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) bedrune::atomically_write_file(path, i % 2 ? old_text : new_text);
  // The reader uses locals of this test by reference, so it has to be stopped and joined before
  // they go out of scope and before the count is final.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(AtomicallyWriteFile, SetsOwnerAndGroupByName) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir dir;
  const std::string path = dir.sub("owned");
  const group* nogroup = getgrnam("nogroup");
  ASSERT_NE(nogroup, nullptr);
  bedrune::atomically_write_file(path, "a", "nobody", "nogroup");
  EXPECT_EQ(stat_of(path).st_uid, nobody().pw_uid);
  EXPECT_EQ(stat_of(path).st_gid, nogroup->gr_gid);

  // A rewrite without names leaves the new file with the writer's ids.
  bedrune::atomically_write_file(path, "b");
  // The rename puts a new inode under the name, so the owner set by the earlier write is not
  // inherited.
  EXPECT_EQ(stat_of(path).st_uid, geteuid());
}

// An owner that cannot be set fails the write before the new content is
// visible: the old file stays, no temporary file is left, and a caller that
// tries again does not duplicate anything.
TEST(AtomicallyWriteFile, OwnershipFailuresLeaveTheOldFile) {
  TempDir dir;
  const std::string path = dir.sub("owned");
  write_file(path, "old");
  try {
    // The user lookup fails here. The next call leaves the owner unset, so that the group lookup
    // is the one that fails.
    bedrune::atomically_write_file(path, "user", "no-such-user-velto");
    FAIL() << "unknown user accepted";
  } catch (const LookupError& e) {
    EXPECT_STREQ(e.what(), "getpwnam(): name not found: 'no-such-user-velto'");
  }
  EXPECT_THROW(bedrune::atomically_write_file(path, "group", std::nullopt, "no-such-group-velto"),
               LookupError);

  // The comma expression sets errno and then yields -1, which is how a failing system call looks
  // to its caller. The replacement stays in force until the end of the test.
  ScopedSyscalls refuse(
      [](FileSyscalls& s) { s.fchown = [](int, uid_t, gid_t) { return errno = EPERM, -1; }; });
  try {
    bedrune::atomically_write_file(path, "refused", "nobody");
    FAIL() << "refused chown not reported";
  } catch (const bedrune::OwnershipError& e) {
    EXPECT_EQ(e.errnum(), EPERM);
    // The message names the target path, although the refused call was made on the descriptor of
    // the temporary file.
    EXPECT_EQ(std::string(e.what()), "chown " + path + ": Operation not permitted");
  }
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"owned"});
}

// What a reader may meet under the target name: only a complete file whose
// mode and owner are final (they are set on the temporary file), flushed
// with its directory after the rename.
TEST(AtomicallyWriteFile, SetsModeAndOwnerBeforeTheRenameAndFlushesTheDirectory) {
  TempDir dir;
  const std::string path = dir.sub("record");
  // The replacement lambdas capture nothing, so they can reach the record only through a variable
  // with static storage. It points at a local vector, hence the tracing must end before that
  // vector does.
  static std::vector<std::string>* calls;
  std::vector<std::string> seen;
  calls = &seen;
  {
    ScopedSyscalls trace([](FileSyscalls& s) {
      s.open = [](const char* p, int flags, mode_t mode) {
        // O_DIRECTORY tells the later open of the parent directory apart from the creation of the
        // temporary file, which would otherwise look the same in the trace.
        calls->push_back((flags & O_DIRECTORY) ? "open dir" : "open");
        return ::open(p, flags, mode);
      };
      s.fchmod = [](int fd, mode_t mode) {
        calls->push_back(fmt::sprintf("fchmod %o", mode));
        return ::fchmod(fd, mode);
      };
      s.fchown = [](int fd, uid_t u, gid_t g) {
        return calls->push_back("fchown"), ::fchown(fd, u, g);
      };
      s.fsync = [](int fd) {
        struct stat info {};
        ::fstat(fd, &info);
        // The real fstat has just described the descriptor, so the trace shows whether the file or
        // its directory is being flushed.
        calls->push_back(S_ISDIR(info.st_mode) ? "fsync dir" : "fsync file");
        return ::fsync(fd);
      };
      s.rename = [](const char* a, const char* b) {
        return calls->push_back("rename"), ::rename(a, b);
      };
    });
    // Under this mask a requested mode of 0600 comes out as 0400, so the final 0600 can only come
    // from the explicit fchmod.
    const mode_t saved = ::umask(0277);  // would leave an open()ed file read-only
    bedrune::atomically_write_file(path, "x");
    ::umask(saved);
  }
  // The file is flushed before the rename, so that after a crash the name does not refer to
  // unwritten data. The directory flush afterwards makes the new name itself durable. fchown
  // appears even though no owner was given.
  const std::vector<std::string> expected = {"open",   "fchmod 600", "fchown",   "fsync file",
                                             "rename", "open dir",   "fsync dir"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600U);
}

// Each failure of the temporary write leaves the old file as it was and no
// temporary file behind.
TEST(AtomicallyWriteFile, AFailedWriteKeepsTheOldFileAndRemovesItsTemporary) {
  struct Fault {
    const char* label;
    std::function<void(FileSyscalls&)> inject;
    // A printf format in which %s takes the target path. The "size" entry has no %s and gives only
    // the start of its message, because a temporary path follows.
    std::string message;  // after "<path> ("
    int errnum;
  };
  const std::vector<Fault> faults = {
      {"open",
       [](FileSyscalls& s) {
         s.open = [](const char*, int, mode_t) { return errno = EACCES, -1; };
       },
       "Failed to write data to path %s (Permission denied)", EACCES},
      {"write",
       [](FileSyscalls& s) {
         s.write = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; };
       },
       "Failed to write data to path %s (No space left on device)", ENOSPC},
      {"fchmod", [](FileSyscalls& s) { s.fchmod = [](int, mode_t) { return errno = EPERM, -1; }; },
       "Failed to write data to path %s (Operation not permitted)", EPERM},
      {"fsync", [](FileSyscalls& s) { s.fsync = [](int) { return errno = EIO, -1; }; },
       "Failed to write data to path %s (Input/output error)", EIO},
      {"close",
       [](FileSyscalls& s) {
         // The descriptor is really closed before the failure is reported, so the injected fault
         // does not leak it.
         s.close = [](int fd) {
           ::close(fd);
           return errno = EIO, -1;
         };
       },
       "Failed to write data to path %s (Input/output error)", EIO},
      {"rename",
       [](FileSyscalls& s) {
         s.rename = [](const char*, const char*) { return errno = EXDEV, -1; };
       },
       "Failed to write data to path %s (Invalid cross-device link)", EXDEV},
      {"size",
       [](FileSyscalls& s) {
         // The text "new content" has 11 bytes but the size is reported as 3. No system call
         // failed in this case, hence the expected errno of 0.
         s.fstat = [](int fd, struct stat* out) {
           const int rc = ::fstat(fd, out);
           out->st_size = 3;
           return rc;
         };
       },
       "Failed to write correct number of bytes (", 0},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.label);
    TempDir dir;
    const std::string path = dir.sub("record");
    write_file(path, "old");
    const IOError error = io_error_of([&] {
      // The fault lives only inside this lambda, so the checks and the cleanup of the directory
      // run with the real system calls.
      ScopedSyscalls scope(fault.inject);
      bedrune::atomically_write_file(path, "new content");
    });
    const std::string expected = fmt::sprintf(fault.message, path);
    EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected) << error.what();
    EXPECT_EQ(error.errnum(), fault.errnum);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record"});
  }
}

TEST(AtomicallyWriteFile, ReportsTheSizesThatDiffer) {
  TempDir dir;
  ScopedSyscalls short_size([](FileSyscalls& s) {
    s.fstat = [](int fd, struct stat* out) {
      const int rc = ::fstat(fd, out);
      out->st_size = 3;
      return rc;
    };
  });
  const std::string message =
      io_error_of([&] { bedrune::atomically_write_file(dir.sub("f"), "12345"); }).what();
  // The temporary file sits in the target's own directory, which keeps the rename within one file
  // system. The rest of its name varies, so only the two ends of the message are compared.
  EXPECT_TRUE(
      message.starts_with("Failed to write correct number of bytes (" + dir.path() + "/tmp"))
      << message;
  // The size found on disk comes first, then the size that was meant to be written.
  EXPECT_TRUE(message.ends_with(", 3, 5)")) << message;
}

TEST(AtomicallyWriteFile, CompletesPartialWrites) {
  TempDir dir;
  ScopedSyscalls trickle([](FileSyscalls& s) {
    // At most three bytes are accepted at a time, so the 29 bytes of the text need at least ten
    // calls. A writer that ignored the returned count would lose the rest.
    s.write = [](int fd, const void* data, size_t size) {
      return ::write(fd, data, size < 3 ? size : 3);
    };
  });
  bedrune::atomically_write_file(dir.sub("f"), "written three bytes at a time");
  EXPECT_EQ(read_file(dir.sub("f")), "written three bytes at a time");
}

TEST(AtomicallyWriteFile, RefusesTextThatIsNotUtf8) {
  TempDir dir;
  const std::string path = dir.sub("f");
  // The byte offset counts from zero: the letter a is byte 0 and the bad byte is byte 1. The empty
  // directory below shows that no temporary file is left either.
  EXPECT_EQ(
      std::string(io_error_of([&] { bedrune::atomically_write_file(path, "a\xff"); }).what()),
      "Unexpectedly failed to write data to path " + path + " (text is not valid UTF-8 at byte 1)");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicallyWriteFile, FailsInAMissingDirectory) {
  TempDir dir;
  const std::string path = dir.sub("missing/f");
  const IOError error = io_error_of([&] { bedrune::atomically_write_file(path, "x"); });
  EXPECT_EQ(std::string(error.what()),
            "Failed to write data to path " + path + " (No such file or directory)");
  EXPECT_EQ(error.errnum(), ENOENT);
}

// The ACL entries of `path` in the short text form, e.g. "user::rw-,user:nobody:rwx,...".
std::string acl_text(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  EXPECT_NE(acl, nullptr);
  // The library allocates both the ACL and the text. The text is copied into a string first, and
  // then each is released with acl_free.
  char* text = acl_to_any_text(acl, nullptr, ',', 0);
  std::string result = text;
  acl_free(text);
  acl_free(acl);
  return result;
}

TEST(WinAtomicallyWriteFile, GrantsTheUserFullAccess) {
  TempDir dir;
  const std::string path = dir.sub("record");
  bedrune::win_atomically_write_file(path, "old");
  // Mode 0600 without named users is a minimal ACL with just the three base entries.
  EXPECT_EQ(acl_text(path), "user::rw-,group::---,other::---");
  bedrune::win_atomically_write_file(path, "new", "nobody");
  bedrune::grant_all_access(path, "nobody");  // a second grant does not add an entry
  EXPECT_EQ(read_file(path), "new");
  // A named user entry requires a mask entry, which limits what that user effectively gets. It has
  // to be rwx for the grant to be complete.
  EXPECT_EQ(acl_text(path), "user::rw-,user:nobody:rwx,group::---,mask::rwx,other::---");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record"});

  EXPECT_THROW(bedrune::win_atomically_write_file(path, "x", "no-such-user-velto"), LookupError);
  EXPECT_EQ(read_file(path), "new");  // a failed grant leaves the old file
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record"});
  EXPECT_EQ(io_error_of([&] { bedrune::grant_all_access(dir.sub("missing"), "nobody"); }).errnum(),
            ENOENT);
}

TEST(SmartChown, ChangesOnlyWhatIsSet) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  struct Case {
    bedrune::IdOrName owner, group;
    uid_t uid;
    gid_t gid;
  };
  const uid_t me = geteuid();
  const gid_t my_group = getegid();
  const uid_t id = nobody().pw_uid;
  const gid_t gid = nobody().pw_gid;
  // An empty side is left alone, and so is an id of -1, as chown() defines it. The first case
  // expects the primary group of nobody, so it relies on that group being nogroup.
  const std::vector<Case> cases = {
      {{}, "nogroup", me, gid},
      {"nobody", {}, id, my_group},
      {static_cast<long long>(id), static_cast<long long>(gid), id, gid},
      {-1LL, static_cast<long long>(gid), me, gid},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string file = dir.sub("f");
    write_file(file, "");
    // Each case gets a new directory and file, both starting with the ids of this process, so a
    // side that is left alone can be compared with me and my_group.
    for (const std::string& path : {file, dir.path()}) {
      SCOPED_TRACE(path);
      bedrune::smart_chown(path, c.owner, c.group);
      EXPECT_EQ(stat_of(path).st_uid, c.uid);
      EXPECT_EQ(stat_of(path).st_gid, c.gid);
    }
  }
}

TEST(SmartChown, DoesNothingWithoutOwnerOrGroup) {
  static int calls = 0;
  ScopedSyscalls count(
      [](FileSyscalls& s) { s.chown = [](const char*, uid_t, gid_t) { return ++calls, 0; }; });
  // With neither side given, no system call is made, and the path need not exist. An id of -1 does
  // count as given and leads to one call, which changes nothing.
  bedrune::smart_chown("/nonexistent/velto", {}, {});
  EXPECT_EQ(calls, 0);
  bedrune::smart_chown("/nonexistent/velto", -1LL, {});
  EXPECT_EQ(calls, 1);
  // The replaced chown would succeed, so these exceptions can only come from the name lookups.
  EXPECT_THROW(bedrune::smart_chown("/nonexistent/velto", "no-such-user-velto", {}), LookupError);
  EXPECT_THROW(bedrune::smart_chown("/nonexistent/velto", {}, "no-such-group-velto"), LookupError);
}

TEST(Touch, CreatesAMissingFileAndSetsItsTimes) {
  TempDir dir;
  const std::string path = dir.sub("stamp");
  bedrune::touch(path, bedrune::FileTimes{1000, 2000});
  EXPECT_EQ(stat_of(path).st_atime, 1000);  // before reading, which may update it
  EXPECT_EQ(stat_of(path).st_mtime, 2000);
  EXPECT_EQ(read_file(path), "");

  // A touch of an existing file must not truncate it, which the content check after the call
  // confirms.
  write_file(path, "kept");
  const time_t before = time(nullptr);
  bedrune::touch(path);
  EXPECT_EQ(read_file(path), "kept");
  // One second of slack covers a file system clock that runs slightly behind the one time() reads.
  EXPECT_GE(stat_of(path).st_mtime, before - 1);
  EXPECT_GE(stat_of(path).st_atime, before - 1);
}

TEST(Touch, ReportsTheOperatingSystemsError) {
  TempDir dir;
  // A missing parent directory is not created. For a directory the error is the one open() gives
  // when asked to write to it.
  const std::pair<std::string, int> cases[] = {{dir.sub("missing/stamp"), ENOENT},
                                               {dir.path(), EISDIR}};
  for (const auto& [path, errnum] : cases) {
    const IOError error = io_error_of([&] { bedrune::touch(path); });
    EXPECT_EQ(error.errnum(), errnum);
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
}

TEST(Remove, RemovesATreeOrAFile) {
  TempDir dir;
  fs::create_directories(dir.sub("tree/a/b"));
  write_file(dir.sub("tree/a/b/f"), "x");
  write_file(dir.sub("tree/g"), "y");
  write_file(dir.sub("single"), "z");
  bedrune::rm_path(dir.sub("tree"));
  bedrune::rm_file(dir.sub("single"));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Remove, FailsWithTheRemovalMessageAndTheCause) {
  TempDir dir;
  fs::create_directories(dir.sub("dir/inner"));
  write_file(dir.sub("file"), "x");
  // The link leads to a real directory. rm_path has to refuse it with ENOTDIR instead of following
  // it, and the check after the loop confirms that the tree behind it is still there.
  fs::create_directory_symlink(dir.sub("dir"), dir.sub("link"));
  struct Case {
    std::function<void(const std::string&)> remove;
    std::string path;
    int errnum;
  };
  const std::vector<Case> cases = {
      {bedrune::rm_path, dir.sub("missing"), ENOENT},
      {bedrune::rm_path, dir.sub("file"), ENOTDIR},
      {bedrune::rm_path, dir.sub("link"), ENOTDIR},
      {bedrune::rm_file, dir.sub("missing"), ENOENT},
      {bedrune::rm_file, dir.sub("dir"), EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const IOError error = io_error_of([&] { c.remove(c.path); });
    // The outer message names only the path and gives no reason. The errno is available on the
    // error itself, and the original IOError hangs below it as the cause.
    EXPECT_EQ(std::string(error.what()), "Failed to remove " + c.path);
    EXPECT_EQ(error.errnum(), c.errnum);
    const auto* cause = error.cause() ? bedrune::find_cause<IOError>(error) : nullptr;
    EXPECT_NE(cause, nullptr);
  }
  EXPECT_TRUE(fs::exists(dir.sub("dir/inner")));
}

}  // namespace
