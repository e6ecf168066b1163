#include "foundation/fileutils/ownership.h"

#include <fmt/printf.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "foundation/fileutils/access_grant.h"
#include "foundation/fileutils/os_failure.h"
#include "foundation/fileutils/syscalls.h"

namespace bedrune {

using fileutils_detail::os_failure;

namespace {

// The id of `name` from a re-entrant database lookup (getpwnam_r,
// getgrnam_r), growing the buffer as needed. LookupError when the database
// does not know the name.
template <typename Entry, typename Id>
Id lookup_id(int (*lookup)(const char*, Entry*, char*, size_t, Entry**), Id Entry::*id_field,
             const char* call, const std::string& name) {
  Entry entry;
  std::vector<char> buffer(1024);
  for (;;) {
    Entry* found = nullptr;
    const int rc = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1U << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found != nullptr) return found->*id_field;
    // These mean "not found" (getpwnam_r(3)).
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      throw LookupError(fmt::sprintf("%s(): name not found: '%s'", call, name));
    }
    throw os_failure(call, name, rc);
  }
}

#ifndef _WIN32
// The id that chown takes for an owner or group: looked up by name, the
// number itself, or -1 ("unchanged") when unset.
template <typename Id>
Id resolve_id(const IdOrName& id, Id (*by_name)(const std::string&), const char* what) {
  if (const auto* name = std::get_if<std::string>(&id)) return by_name(*name);
  const auto* number = std::get_if<long long>(&id);
  if (number == nullptr || *number == -1) return static_cast<Id>(-1);
  if (*number < 0 || *number >= std::numeric_limits<Id>::max()) {
    throw ValueError(fmt::sprintf("Invalid %s id: %d", what, *number));
  }
  return static_cast<Id>(*number);
}
#endif

}  // namespace

uid_t uid_for_user(const std::string& name) {
  return lookup_id(&getpwnam_r, &passwd::pw_uid, "getpwnam", name);
}

gid_t gid_for_group(const std::string& name) {
  return lookup_id(&getgrnam_r, &group::gr_gid, "getgrnam", name);
}

void change_owner(const std::string& path, uid_t owner, gid_t group) {
  if (file_syscalls().chown(path.c_str(), owner, group) != 0) {
    const IOError failure = os_failure("chown", path, errno);
    throw OwnershipError(failure.what(), failure.errnum());
  }
}

void smart_chown(const std::string& path, const IdOrName& owner, const IdOrName& group) {
  const auto unset = [](const IdOrName& id) { return std::holds_alternative<std::monostate>(id); };
  if (unset(owner) && unset(group)) return;
#ifdef _WIN32
  // Windows has no owning group to set: the owner is granted full access.
  if (const auto* name = std::get_if<std::string>(&owner)) {
    grant_all_access(path, *name);
  } else if (!unset(owner)) {
    throw ValueError(fmt::sprintf("A numeric owner cannot be granted access to %s", path));
  }
#else
  change_owner(path, resolve_id<uid_t>(owner, &uid_for_user, "user"),
               resolve_id<gid_t>(group, &gid_for_group, "group"));
#endif
}

}  // namespace bedrune
