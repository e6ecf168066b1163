/*
 * Grants access by reading the path's ACL, editing it in memory and writing it back whole. The
 * user's entry is found or created, its permissions are replaced and the mask is recomputed. The
 * file changes only at acl_set_file(), so an earlier failure leaves it as it was.
 */
#ifndef _WIN32

#include <sys/acl.h>

#include <cerrno>
#include <memory>

#include "foundation/fileutils/access_grant.h"
#include "foundation/fileutils/os_failure.h"
#include "foundation/fileutils/ownership.h"

namespace bedrune {

using fileutils_detail::os_failure;

namespace {

struct AclFree {
  void operator()(void* object) const { acl_free(object); }
};

// The ACL_USER entry of `uid` in `acl`, created when there is none.
acl_entry_t user_entry(acl_t& acl, uid_t uid, const std::string& path) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) throw os_failure("acl_get_tag_type", path, errno);
    // Owner, mask and other entries carry no qualifier, so asking them for one would fail.
    if (tag != ACL_USER) continue;
    std::unique_ptr<void, AclFree> qualifier(acl_get_qualifier(entry));
    if (!qualifier) throw os_failure("acl_get_qualifier", path, errno);
    if (*static_cast<uid_t*>(qualifier.get()) == uid) return entry;
  }
  if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, ACL_USER) != 0 ||
      acl_set_qualifier(entry, &uid) != 0) {
    throw os_failure("acl_create_entry", path, errno);
  }
  return entry;
}

}  // namespace

void grant_all_access(const std::string& path, const std::string& user) {
  const uid_t uid = uid_for_user(user);
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) throw os_failure("acl_get_file", path, errno);
  const auto release = [](acl_t* held) { acl_free(*held); };
  // The guard holds the address of acl, not its value: acl_create_entry() and acl_calc_mask() may
  // reallocate the list and update the handle, and the current one has to be freed.
  std::unique_ptr<acl_t, decltype(release)> held(&acl, release);

  acl_entry_t entry = user_entry(acl, uid, path);
  acl_permset_t permissions;
  if (acl_get_permset(entry, &permissions) != 0 || acl_clear_perms(permissions) != 0 ||
      acl_add_perm(permissions, ACL_READ) != 0 || acl_add_perm(permissions, ACL_WRITE) != 0 ||
      acl_add_perm(permissions, ACL_EXECUTE) != 0 || acl_set_permset(entry, permissions) != 0) {
    throw os_failure("acl_set_permset", path, errno);
  }
  // The mask caps what a named user entry grants; a stale one could cancel the permissions just
  // added.
  if (acl_calc_mask(&acl) != 0) throw os_failure("acl_calc_mask", path, errno);
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) != 0) {
    throw os_failure("acl_set_file", path, errno);
  }
}

}  // namespace bedrune

#endif  // _WIN32
