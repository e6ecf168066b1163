// PosixFilesystemStore: the store contract over one flat directory of files,
// "store" under a path prefix, shared with other processes (the API process
// writes job records there). LinuxExt4Store is the same store under the type
// name "linux_ext4"; WindowsStore writes its files the Windows way and grants
// a service user access instead of setting owner and group.
//
// Files, all directly in the store directory:
//   "workflow-%s-ext"          workflow guid; the record as compact sorted JSON
//   "jobspec-%s-%s-ext"        jobspec guid, the workflow guid given at
//                              creation (empty for none, which is no workflow
//                              guid: such jobspecs belong to no workflow
//                              listing); the record, same encoding
//   "lease-jobspec-%s-%s-ext"  jobspec guid, lease guid; the text "1", the
//                              expiry being the file's modification (and
//                              access) time in whole seconds since the epoch
//   "raw-%s"                   raw data guid; the element's text, unchanged
// A record file is read with the plain JSON reader; its timestamps stay text.
// There is one jobspec file per jobspec guid: creating a jobspec again under
// another workflow guid moves its file to the new name. Lease expiries have a
// resolution of one second: a requested expiry of 12:00:00.700 is stored as
// 12:00:00, and the lease has expired from the first instant after that.
//
// Guids become parts of file names. Every guid must be non-empty and hold no
// "/", "\" or NUL; the guid of a new jobspec also no "-", "*", "?" or "[".
// Other guids fail with ValueError before anything is touched.
//
// Every file is written whole to a temporary file in the store directory and
// renamed into place, so readers in any process see a complete file. A write
// that fails with IOError fails with StorageFailure carrying it; other
// failures of the writer (an unknown owner name) pass through. Missing items
// are ValueError, lease conflicts and missing leases IOError.
//
// Thread safety: any number of threads and store objects. FS_LOCK, one mutex
// for the whole process, serialises lease, renew and unlease; nothing else is
// locked, and nothing serialises processes (two processes can lease the same
// jobspec at once). update_jobspec_status is an unlocked read-modify-write.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "workflow/datasource/store/store.h"

namespace tessik {

class PosixFilesystemStore : public Store {
 public:
  // Uses the directory `path_prefix`/store, creating it (mode 750, one level)
  // when missing. Owner and group are applied to it unless it existed and
  // `safe_to_reconnect_to_path` is true. ValueError "Cannot set up a store on
  // %s, path doesn't exist" when `path_prefix` is missing (nothing created);
  // ValueError "Can't create %s (%s)" when the directory cannot be made;
  // the failures of smart_chown pass through.
  PosixFilesystemStore(std::string base_name, std::string path_prefix,
                       bool safe_to_reconnect_to_path = false,
                       std::optional<std::string> file_owner = std::nullopt,
                       std::optional<std::string> file_group = std::nullopt);

  static constexpr const char* internal_path_prefix = "store";
  static constexpr const char* workflow_format = "workflow-%s-ext";
  static constexpr const char* jobspec_format = "jobspec-%s-%s-ext";
  static constexpr const char* raw_format = "raw-%s";
  static constexpr const char* lease_format = "lease-jobspec-%s-%s-ext";

  // Held by lease, renew and unlease of every file store of the process.
  static std::mutex FS_LOCK;

  const ValidSorts& valid_sorts() const override;
  std::string_view store_type() const override { return "posix"; }

  const std::string& path_prefix() const { return path_prefix_; }
  // The store directory.
  const std::string& internal_path() const { return internal_path_; }
  const std::optional<std::string>& file_owner() const { return file_owner_; }
  const std::optional<std::string>& file_group() const { return file_group_; }

  // The second "-"-separated part of the last path component of `name`,
  // and the fourth; empty when there is no such part.
  static std::string get_jobspec_guid_from_filename(std::string_view name);
  static std::string get_lease_guid_from_filename(std::string_view name);

  // Replaces `filename` by `data` atomically, with the store's owner and
  // group. IOError on failure (see atomic_write.h).
  virtual void atomically_write_file(const std::string& filename, const std::string& data);

 protected:
  Json do_get_workflow(const std::string& workflow_guid) override;
  WorkflowPage do_get_workflows(const std::vector<std::string>& sort,
                                std::optional<std::size_t> limit, std::size_t offset,
                                const Json& filter) override;
  Json do_get_jobspec(const std::string& jobspec_guid) override;
  void do_update_workflow(const std::string& workflow_guid, Json& data) override;
  void do_update_jobspec(const std::string& jobspec_guid, const Json& data) override;
  std::string do_create_new_workflow_from_data(const Json& data,
                                               const std::optional<std::string>& guid) override;
  std::string do_create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                              const Json& data,
                                              const std::optional<std::string>& guid) override;
  std::string do_lease_jobspec(const std::string& jobspec_guid,
                               Timestamp expiration_to_set) override;
  void do_renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                              Timestamp expiration_to_set) override;
  Json do_unlease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid) override;
  std::vector<std::string> do_get_jobspec_ids_for_workflow(
      const std::string& workflow_guid) override;
  std::string do_set_raw_data(const std::string& data) override;
  void do_set_raw_data_by_guid(const std::string& guid, const std::string& data,
                               bool force) override;
  std::string do_get_raw_data(const std::string& guid) override;
  void do_destroy() override;

 private:
  std::string path(const std::string& name) const;
  // The full paths of the jobspec files of a jobspec guid, and of its leases.
  std::vector<std::string> jobspec_files(const std::string& jobspec_guid) const;
  std::vector<std::string> lease_files(const std::string& jobspec_guid) const;
  // The one jobspec file of the guid; ValueError "No jobspec found for %s".
  std::string require_jobspec_file(const std::string& jobspec_guid) const;
  // The one lease file of the jobspec, null when it has none; ValueError
  // when it has several.
  std::optional<std::string> single_lease_file(const std::string& jobspec_guid) const;
  // The one lease file of the jobspec; IOError "jobspec %s found to have no
  // previous lease; %s is invalid" (`action`) when it has none.
  std::string held_lease_file(const std::string& jobspec_guid, const char* action) const;
  // The store's atomic write; IOError becomes StorageFailure.
  void store_file(const std::string& filename, const std::string& data);

  std::string path_prefix_;
  std::string internal_path_;
  std::optional<std::string> file_owner_;
  std::optional<std::string> file_group_;
};

class LinuxExt4Store : public PosixFilesystemStore {
 public:
  using PosixFilesystemStore::PosixFilesystemStore;
  std::string_view store_type() const override { return "linux_ext4"; }
};

class WindowsStore : public PosixFilesystemStore {
 public:
  // As PosixFilesystemStore, with no owner or group; every file written is
  // granted full access for `all_access_user` when it is given.
  WindowsStore(std::string base_name, std::string path_prefix,
               bool safe_to_reconnect_to_path = false,
               std::optional<std::string> all_access_user = std::nullopt);

  std::string_view store_type() const override { return "windows"; }
  const std::optional<std::string>& all_access_user() const { return all_access_user_; }

  // win_atomically_write_file: an existing target is removed first, so a
  // reader may briefly find no file.
  void atomically_write_file(const std::string& filename, const std::string& data) override;

 private:
  std::optional<std::string> all_access_user_;
};

}  // namespace tessik
