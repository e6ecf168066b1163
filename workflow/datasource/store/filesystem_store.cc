/*
 * Keeps workflows, jobspecs, leases and raw data as files in one directory and uses the file names
 * as the index. A jobspec's name holds its own and its workflow's guid, and a lease's name holds
 * the jobspec and lease guids, so lookups list the directory and split names. A lease's expiry is
 * the modification time of its file. Lease operations hold one static mutex from reading the
 * current lease to changing it, which orders threads of this process only; other operations do not
 * take it. WindowsStore defines its own write step.
 */
#include "workflow/datasource/store/filesystem_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "foundation/errors.h"
#include "foundation/fileutils/fileutils.h"
#include "foundation/fileutils/syscalls.h"
#include "foundation/log/logger.h"
#include "foundation/uuid.h"
#include "workflow/utils/record_schema.h"

namespace tessik {
namespace {

using bedrune::IOError;
using bedrune::ValueError;

bedrune::log::Logger& logger() {
  return bedrune::log::getLogger("tessik.datasource.store.filesystem");
}

// Names look like "jobspec-j1-w1-ext", "lease-jobspec-j1-l1-ext" and "workflow-w1-ext", and must
// agree with jobspec_format, lease_format and workflow_format. A lease name does not start with
// "jobspec-", so it is not taken for a jobspec.
constexpr std::string_view kJobspecPrefix = "jobspec-";
constexpr std::string_view kLeasePrefix = "lease-jobspec-";
constexpr std::string_view kWorkflowPrefix = "workflow-";
constexpr std::string_view kSuffix = "-ext";

// A guid that can be part of a file name in the store directory.
void check_guid(const std::string& guid) {
  // The explicit length 3 keeps the NUL character in the set; without it the view would end before
  // the NUL. A slash would let the name point into another directory.
  if (guid.empty() || guid.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw ValueError(fmt::sprintf("Not a valid guid for a file store: %s", guid));
  }
}

// A jobspec or lease guid, which the file names hold as one "-" part.
void check_part_guid(const std::string& guid) {
  check_guid(guid);
  // A "-" would shift the parts: jobspec "a-b" under workflow "w" would be read back as jobspec
  // "a" under workflow "b-w".
  if (guid.find_first_of("-*?[") != std::string::npos) {
    throw ValueError(fmt::sprintf("Not a valid guid for a file store: %s", guid));
  }
}

// The two "-"-separated fields between `prefix` and "-ext" of `name`, the
// first without "-"; nullopt when `name` has another form.
std::optional<std::pair<std::string_view, std::string_view>> split_name(std::string_view name,
                                                                        std::string_view prefix) {
  // The size test stops prefix and suffix from sharing a character. "jobspec-ext" has 11
  // characters and matches both ends, yet 8 + 4 = 12 are needed; without the test the length below
  // would wrap round.
  if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  // Cutting at the first "-" lets the second field contain dashes: "jobspec-j1-w-2-ext" gives "j1"
  // and "w-2". The second field may also be empty, as in "jobspec-j1--ext", a jobspec without a
  // workflow.
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return std::pair{rest.substr(0, dash), rest.substr(dash + 1)};
}

// The names in `dir`, in listing order; none when it does not exist.
std::vector<std::string> list_names(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.c_str()), closedir);
  if (!handle) {
    if (errno == ENOENT) return {};
    throw bedrune::os_error("Failed to list " + dir, errno);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, so only a cleared errno tells the two
  // apart. The names include "." and "..", which callers drop by their prefix tests.
  errno = 0;
  while (const dirent* entry = readdir(handle.get())) names.emplace_back(entry->d_name);
  if (errno != 0) throw bedrune::os_error("Failed to list " + dir, errno);
  return names;
}

// The text of a file; nullopt when it does not exist. IOError "Failed to
// read path %s (%s)" for any other failure.
std::optional<std::string> read_text(const std::string& path) {
  auto failed = [&](int errnum) {
    return IOError(fmt::sprintf("Failed to read path %s (%s)", path, std::strerror(errnum)),
                   errnum);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw failed(errno);
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved first because close may overwrite it.
      int errnum = errno;
      ::close(fd);
      throw failed(errnum);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

bool exists(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return true;
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
  // Other failures throw, so that "unknown" is not reported as "missing".
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw bedrune::os_error("Failed to look at " + path, errno);
}

std::string names_text(const std::vector<std::string>& paths) {
  Json names = Json::array();
  // Without a slash, rfind gives npos and npos + 1 is 0, so the whole text is kept.
  for (const std::string& path : paths) names.push_back(path.substr(path.rfind('/') + 1));
  return bedrune::dumps(names);
}

// Runs a step whose IOError becomes StorageFailure carrying it.
template <typename F>
void saving(F&& step) {
  // Only IOError is translated; a ValueError thrown by the step passes through unchanged.
  try {
    step();
  } catch (const IOError& e) {
    throw StorageFailure(e.what(), std::current_exception());
  }
}

// The lease in `lease_file` has expired; ValueError "No lease file found %s"
// when the file is missing.
bool lease_is_expired(const std::string& lease_file) {
  struct stat info;
  if (::stat(lease_file.c_str(), &info) != 0) {
    if (errno == ENOENT) throw ValueError(fmt::sprintf("No lease file found %s", lease_file));
    throw bedrune::os_error("Failed to look at " + lease_file, errno);
  }
  // The modification time is the expiry, read in whole seconds, which is also how set_lease_expiry
  // writes it. A lease whose expiry equals the current time still counts as held.
  Timestamp expiry{std::chrono::seconds(info.st_mtime)};
  return bedrune::utcnow() > expiry;
}

void set_lease_expiry(const std::string& lease_file, Timestamp expiry) {
  int64_t seconds = bedrune::datetime_to_epoch_seconds(expiry);
  bedrune::touch(lease_file, bedrune::FileTimes{seconds, seconds});
}

// Part `index` (from 0) of the "-"-separated last path component of `name`.
std::string name_part(std::string_view name, int index) {
  // For "lease-jobspec-j1-l1-ext", index 3 removes "lease-", "jobspec-" and "j1-" and returns
  // "l1". A name with too few parts gives an empty string.
  name = name.substr(name.rfind('/') + 1);
  for (int part = 0; part < index; ++part) {
    std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return {};
    name.remove_prefix(dash + 1);
  }
  return std::string(name.substr(0, name.find('-')));
}

bedrune::IdOrName id_or_name(const std::optional<std::string>& name) {
  // An empty name is treated like an absent one, so it is not passed on as a user or group name.
  if (!name || name->empty()) return std::monostate{};
  return *name;
}

}  // namespace

// Shared by every file store in the process, so two store objects on the same directory exclude
// each other too, as do stores on unrelated directories.
std::mutex PosixFilesystemStore::FS_LOCK;

// internal_path_ is built from path_prefix_, and members are initialised in declaration order, so
// the class must declare path_prefix_ first. The prefix directory has to exist already; only the
// internal directory below it is created.
PosixFilesystemStore::PosixFilesystemStore(std::string base_name, std::string path_prefix,
                                           bool safe_to_reconnect_to_path,
                                           std::optional<std::string> file_owner,
                                           std::optional<std::string> file_group)
    : Store(std::move(base_name)),
      path_prefix_(std::move(path_prefix)),
      internal_path_(path_prefix_ + "/" + internal_path_prefix),
      file_owner_(std::move(file_owner)),
      file_group_(std::move(file_group)) {
  if (!exists(path_prefix_)) {
    throw ValueError(fmt::sprintf("Cannot set up a store on %s, path doesn't exist", path_prefix_));
  }
  bool existed = exists(internal_path_);
  // Reconnecting returns before the chown, so the ownership of an existing directory is kept.
  // Without the flag an existing directory is still used with its contents, but its owner and
  // group are applied again.
  if (existed && safe_to_reconnect_to_path) {
    logger().debug("Re-connecting to existing store at %s", internal_path_);
    return;
  }
  // EEXIST is accepted because another process may create the directory between the check and this
  // call.
  if (!existed && ::mkdir(internal_path_.c_str(), 0750) != 0 && errno != EEXIST) {
    throw ValueError(fmt::sprintf("Can't create %s (%s)", path_prefix_, std::strerror(errno)));
  }
  bedrune::smart_chown(internal_path_, id_or_name(file_owner_), id_or_name(file_group_));
}

// Modification time is the one sort offered, as do_get_workflows compares nothing else.
const ValidSorts& PosixFilesystemStore::valid_sorts() const {
  static const ValidSorts kSorts{{"workflows", {"modified", "-modified"}}};
  return kSorts;
}

std::string PosixFilesystemStore::get_jobspec_guid_from_filename(std::string_view name) {
  return name_part(name, 1);
}

std::string PosixFilesystemStore::get_lease_guid_from_filename(std::string_view name) {
  return name_part(name, 3);
}

void PosixFilesystemStore::atomically_write_file(const std::string& filename,
                                                 const std::string& data) {
  bedrune::atomically_write_file(filename, data, file_owner_, file_group_);
}

std::string PosixFilesystemStore::path(const std::string& name) const {
  return internal_path_ + "/" + name;
}

// Returns a list because one jobspec guid can match several files that differ in their workflow
// part. Callers decide what none or several means.
std::vector<std::string> PosixFilesystemStore::jobspec_files(
    const std::string& jobspec_guid) const {
  std::vector<std::string> files;
  for (const std::string& name : list_names(internal_path_)) {
    auto parts = split_name(name, kJobspecPrefix);
    if (parts && parts->first == jobspec_guid) files.push_back(path(name));
  }
  return files;
}

std::vector<std::string> PosixFilesystemStore::lease_files(const std::string& jobspec_guid) const {
  std::vector<std::string> files;
  for (const std::string& name : list_names(internal_path_)) {
    auto parts = split_name(name, kLeasePrefix);
    // The lease guid must be a single part, since get_lease_guid_from_filename reads only up to
    // the next "-".
    if (parts && parts->first == jobspec_guid && parts->second.find('-') == std::string::npos) {
      files.push_back(path(name));
    }
  }
  return files;
}

std::string PosixFilesystemStore::require_jobspec_file(const std::string& jobspec_guid) const {
  check_guid(jobspec_guid);
  std::vector<std::string> files = jobspec_files(jobspec_guid);
  // Several files are refused like none at all, because nothing here tells which one is current.
  if (files.size() != 1) throw ValueError(fmt::sprintf("No jobspec found for %s", jobspec_guid));
  return files.front();
}

// Returns nullopt when there is no lease and throws when there are several, rather than choosing
// one. The lease operations call it, directly or through held_lease_file, with FS_LOCK held, so
// the answer holds against other threads until they act on it.
std::optional<std::string> PosixFilesystemStore::single_lease_file(
    const std::string& jobspec_guid) const {
  std::vector<std::string> files = lease_files(jobspec_guid);
  if (files.size() > 1) {
    throw ValueError(fmt::sprintf(
        "Multiple leases for jobspec %s; invalid state, something failed, bailing (%s)",
        jobspec_guid, names_text(files)));
  }
  if (files.empty()) return std::nullopt;
  return files.front();
}

// `action` only fills the error message. Unlike single_lease_file, this treats the absence of a
// lease as an error.
std::string PosixFilesystemStore::held_lease_file(const std::string& jobspec_guid,
                                                  const char* action) const {
  std::optional<std::string> current = single_lease_file(jobspec_guid);
  if (!current) {
    throw IOError(fmt::sprintf("jobspec %s found to have no previous lease; %s is invalid",
                               jobspec_guid, action));
  }
  return *current;
}

void PosixFilesystemStore::store_file(const std::string& filename, const std::string& data) {
  saving([&] { atomically_write_file(filename, data); });
}

Json PosixFilesystemStore::do_get_workflow(const std::string& workflow_guid) {
  check_guid(workflow_guid);
  std::string file = path(fmt::sprintf(workflow_format, workflow_guid));
  std::optional<std::string> text = read_text(file);
  if (!text) {
    throw ValueError(fmt::sprintf("Workflow item not found %s (%s)", workflow_guid, file));
  }
  return bedrune::loads(*text);
}

WorkflowPage PosixFilesystemStore::do_get_workflows(const std::vector<std::string>& sort,
                                                    std::optional<std::size_t> limit,
                                                    std::size_t offset, const Json& filter) {
  struct Entry {
    std::string file;
    std::chrono::nanoseconds modified;
  };
  std::vector<Entry> entries;
  for (const std::string& name : list_names(internal_path_)) {
    // The strict comparison leaves out "workflow--ext", whose guid part would be empty: 9 + 4 = 13
    // characters is not enough.
    if (name.size() > kWorkflowPrefix.size() + kSuffix.size() &&
        name.starts_with(kWorkflowPrefix) && name.ends_with(kSuffix)) {
      entries.push_back({path(name), {}});
    }
  }
  // Times are read once before sorting, so a file rewritten meanwhile cannot make the comparisons
  // inconsistent. Without a sort the stat calls are skipped and the listing order stands.
  if (!sort.empty()) {
    for (Entry& entry : entries) {
      struct stat info;
      if (::stat(entry.file.c_str(), &info) != 0) {
        throw bedrune::os_error("Failed to look at " + entry.file, errno);
      }
      entry.modified = std::chrono::seconds(info.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    }
  }
  // Each stable sort runs over the result of the one before, so the last field decides and earlier
  // ones only break ties. Of the field's text only a leading "-" is looked at: "modified" followed
  // by "-modified" ends newest first.
  for (const std::string& field : sort) {
    bool newest_first = field.starts_with("-");
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      return newest_first ? a.modified > b.modified : a.modified < b.modified;
    });
  }
  WorkflowWindow window(filter, limit, offset);
  // Every file is read and offered, even beyond the limit, so the cost grows with the number of
  // stored workflows and not with the page size.
  for (const Entry& entry : entries) {
    std::optional<std::string> text = read_text(entry.file);
    // A file that vanished after the listing fails the whole call instead of silently shortening
    // the result.
    if (!text) {
      throw IOError(fmt::sprintf("Failed to read path %s (%s)", entry.file, std::strerror(ENOENT)),
                    ENOENT);
    }
    window.offer(bedrune::loads(*text));
  }
  return window.take();
}

Json PosixFilesystemStore::do_get_jobspec(const std::string& jobspec_guid) {
  check_guid(jobspec_guid);
  std::vector<std::string> files = jobspec_files(jobspec_guid);
  std::optional<std::string> text;
  // `text` stays empty when there is no file, when there are several, and when the file disappears
  // between listing and reading; all three are reported as not found. The "*" in the message
  // stands in for the workflow part, which the caller did not give.
  if (files.size() == 1) text = read_text(files.front());
  if (!text) {
    throw ValueError(fmt::sprintf("Jobspec item not found %s (%s)", jobspec_guid,
                                  path(fmt::sprintf(jobspec_format, jobspec_guid, "*"))));
  }
  return bedrune::loads(*text);
}

void PosixFilesystemStore::do_update_workflow(const std::string& workflow_guid, Json& data) {
  check_guid(workflow_guid);
  std::string file = path(fmt::sprintf(workflow_format, workflow_guid));
  if (!exists(file)) {
    throw ValueError(
        fmt::sprintf("Failed to update workflow %s, doesn't exist (%s)", workflow_guid, file));
  }
  stamp_and_check_workflow_update(data);
  store_file(file, bedrune::pretty_json_str(data));
}

void PosixFilesystemStore::do_update_jobspec(const std::string& jobspec_guid, const Json& data) {
  check_guid(jobspec_guid);
  std::vector<std::string> files = jobspec_files(jobspec_guid);
  if (files.size() != 1) {
    throw ValueError(fmt::sprintf("Failed to update jobspec %s, doesn't exist (%s)", jobspec_guid,
                                  names_text(files)));
  }
  // The check comes before the write, so refused data leaves the stored file as it was.
  if (auto failure = JOBSPEC_SCHEMA.check(data)) {
    throw ValueError(fmt::sprintf("Invalid jobspec data: %s (%s)", bedrune::dumps(data), *failure));
  }
  // The file keeps its name, so the workflow part in it stays the same even if `data` names
  // another workflow; listings by workflow go by the file name.
  store_file(files.front(), bedrune::pretty_json_str(data));
}

std::string PosixFilesystemStore::do_create_new_workflow_from_data(
    const Json& data, const std::optional<std::string>& guid) {
  if (guid) check_guid(*guid);
  Json record = _create_workflow_dict(data, guid);
  // The guid is taken from the finished record, which also covers the case where the caller gave
  // none.
  std::string new_guid = record["guid"].get<std::string>();
  store_file(path(fmt::sprintf(workflow_format, new_guid)), bedrune::pretty_json_str(record));
  return new_guid;
}

std::string PosixFilesystemStore::do_create_new_jobspec_from_data(
    const std::optional<std::string>& workflow_guid, const Json& data,
    const std::optional<std::string>& guid) {
  // The jobspec guid comes first in the file name and may hold no "-", while the workflow guid is
  // the rest of the name and may.
  if (guid) check_part_guid(*guid);
  if (workflow_guid) check_guid(*workflow_guid);
  Json record = _create_jobspec_dict(workflow_guid, data, guid);
  std::string new_guid = record["guid"].get<std::string>();
  std::string text = bedrune::pretty_json_str(record);
  // Without a workflow the second part is empty, as in "jobspec-j1--ext", and split_name reads it
  // back that way.
  std::string target = path(fmt::sprintf(jobspec_format, new_guid, workflow_guid.value_or("")));
  std::vector<std::string> existing = jobspec_files(new_guid);
  saving([&] {
    // Writing under the old name and then renaming keeps exactly one file for the jobspec. Writing
    // the target first would briefly leave two, and lookups that need exactly one would fail. If
    // the rename fails, the old name already holds the new text.
    if (existing.size() == 1 && existing.front() != target) {
      // Re-created under another workflow: the one file moves to its new name.
      atomically_write_file(existing.front(), text);
      if (bedrune::file_syscalls().rename(existing.front().c_str(), target.c_str()) != 0) {
        throw bedrune::os_error("Failed to rename " + existing.front(), errno);
      }
      return;
    }
    atomically_write_file(target, text);
    // The other files go only after the target is written, so a failed write loses nothing. Until
    // they are gone, lookups find several files and report no jobspec.
    for (const std::string& other : existing) {
      if (other != target) bedrune::rm_file(other);
    }
  });
  return new_guid;
}

std::string PosixFilesystemStore::do_lease_jobspec(const std::string& jobspec_guid,
                                                   Timestamp expiration_to_set) {
  require_jobspec_file(jobspec_guid);
  // The lock must span the lookup, the expiry test and the replacement. Otherwise two threads
  // could both see the same expired lease and each hand out a new one.
  std::lock_guard lock(FS_LOCK);
  std::optional<std::string> current = single_lease_file(jobspec_guid);
  if (current && !lease_is_expired(*current)) {
    throw IOError(fmt::sprintf("jobspec %s is validly leased (%s)", jobspec_guid, *current));
  }
  std::string lease_guid = bedrune::uuid1_hex();
  saving([&] {
    // The expired lease goes before the new file is written, because two lease files at once make
    // single_lease_file throw. A failure in between leaves the jobspec unleased.
    if (current && exists(*current)) bedrune::rm_file(*current);
    std::string lease_file = path(fmt::sprintf(lease_format, jobspec_guid, lease_guid));
    if (!exists(lease_file)) atomically_write_file(lease_file, "1");
    // This must follow the write, which gives the file the current time; until then the lease
    // would look expired almost at once. The content "1" is not read by the lease operations.
    set_lease_expiry(lease_file, expiration_to_set);
  });
  return lease_guid;
}

void PosixFilesystemStore::do_renew_lease_jobspec(const std::string& jobspec_guid,
                                                  const std::string& lease_guid,
                                                  Timestamp expiration_to_set) {
  require_jobspec_file(jobspec_guid);
  std::lock_guard lock(FS_LOCK);
  std::string current = held_lease_file(jobspec_guid, "re-leasing");
  std::string current_guid = get_lease_guid_from_filename(current);
  // Only the guid is compared, not the expiry, so a holder can still renew an expired lease as
  // long as nobody has replaced it.
  if (current_guid != lease_guid) {
    throw ValueError(fmt::sprintf("jobspec %s lease guids don't match: %s, %s", jobspec_guid,
                                  lease_guid, current_guid));
  }
  saving([&] { set_lease_expiry(current, expiration_to_set); });
}

Json PosixFilesystemStore::do_unlease_jobspec(const std::string& jobspec_guid,
                                              const std::string& lease_guid) {
  require_jobspec_file(jobspec_guid);
  std::lock_guard lock(FS_LOCK);
  std::string current = held_lease_file(jobspec_guid, "unleaseing");
  std::string current_guid = get_lease_guid_from_filename(current);
  // The holder may release at any time; anyone else only once the lease has expired. For a
  // matching guid the expiry is not looked at.
  if (current_guid != lease_guid && !lease_is_expired(current)) {
    throw ValueError(fmt::sprintf("Fail to unlease jobspec %s owned by someone else (%s, %s)",
                                  jobspec_guid, lease_guid, current_guid));
  }
  saving([&] { bedrune::rm_file(current); });
  return nullptr;
}

std::vector<std::string> PosixFilesystemStore::do_get_jobspec_ids_for_workflow(
    const std::string& workflow_guid) {
  check_guid(workflow_guid);
  // Without this check an unknown workflow would look the same as one that has no jobspecs.
  if (!exists(path(fmt::sprintf(workflow_format, workflow_guid)))) {
    throw ValueError(fmt::sprintf("No such workflow %s", workflow_guid));
  }
  std::vector<std::string> ids;
  for (const std::string& name : list_names(internal_path_)) {
    auto parts = split_name(name, kJobspecPrefix);
    // The match uses file names alone, so no jobspec file is opened.
    if (parts && parts->second == workflow_guid) ids.emplace_back(parts->first);
  }
  return ids;
}

std::string PosixFilesystemStore::do_set_raw_data(const std::string& data) {
  std::string guid = bedrune::uuid1_hex();
  store_file(path(fmt::sprintf(raw_format, guid)), data);
  return guid;
}

void PosixFilesystemStore::do_set_raw_data_by_guid(const std::string& guid, const std::string& data,
                                                   bool force) {
  check_guid(guid);
  std::string file = path(fmt::sprintf(raw_format, guid));
  // With `force` a missing element is created under the given guid; without it only an existing
  // one may be replaced.
  if (!force && !exists(file)) throw ValueError(fmt::sprintf("No such raw guid %s", guid));
  store_file(file, data);
}

std::string PosixFilesystemStore::do_get_raw_data(const std::string& guid) {
  check_guid(guid);
  std::string file = path(fmt::sprintf(raw_format, guid));
  std::optional<std::string> text = read_text(file);
  if (!text) throw ValueError(fmt::sprintf("No such raw data element: %s", file));
  return *text;
}

void PosixFilesystemStore::do_destroy() {
  // Only the internal directory is passed on; the path prefix the store was set up on remains.
  saving([&] { bedrune::rm_path(internal_path_); });
}

// No file owner or group is handed to the base; access is governed by `all_access_user`, which the
// write step below passes on.
WindowsStore::WindowsStore(std::string base_name, std::string path_prefix,
                           bool safe_to_reconnect_to_path,
                           std::optional<std::string> all_access_user)
    : PosixFilesystemStore(std::move(base_name), std::move(path_prefix), safe_to_reconnect_to_path),
      all_access_user_(std::move(all_access_user)) {}

void WindowsStore::atomically_write_file(const std::string& filename, const std::string& data) {
  bedrune::win_atomically_write_file(filename, data, all_access_user_);
}

}  // namespace tessik
