// Owners and groups of files: names looked up in the user and group
// databases, and the ownership change.
//
// All operations are safe to call from any thread (they use the re-entrant
// database lookups).
#pragma once

#include <sys/types.h>

#include <string>
#include <variant>

#include "foundation/errors.h"

namespace bedrune {

// A name that the user or group database does not know.
BEDRUNE_DEFINE_ERROR(LookupError, Error);

// The owner, group or access of a file could not be set (errno kept, EPERM
// when refused).
BEDRUNE_DEFINE_ERROR(OwnershipError, IOError);

// An owner or group as smart_chown takes it: unset, a name, or a numeric id.
using IdOrName = std::variant<std::monostate, std::string, long long>;

// The user id of `name`; LookupError "getpwnam(): name not found: '%s'"
// when the user database does not know it, IOError when the lookup fails.
uid_t uid_for_user(const std::string& name);

// The group id of `name`; LookupError "getgrnam(): name not found: '%s'"
// when the group database does not know it, IOError when the lookup fails.
gid_t gid_for_group(const std::string& name);

// Changes the owner and group of `path` in one call; -1 leaves that part
// unchanged. OwnershipError with errno (EPERM when refused) and the path on
// failure.
void change_owner(const std::string& path, uid_t owner, gid_t group);

// Changes the owner and group of a file or directory. Nothing happens when
// both are unset. On POSIX a name is looked up (LookupError as above), a
// number is the id itself, and unset leaves that part unchanged; then one
// change_owner call. On Windows the owner is granted full access
// (grant_all_access) and the group is not used.
void smart_chown(const std::string& path, const IdOrName& owner, const IdOrName& group);

}  // namespace bedrune
