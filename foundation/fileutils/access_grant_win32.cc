/*
 * Grants access by rebuilding the file's DACL. The account name is resolved to a SID, the current
 * descriptor is read, its entries are copied into a larger list and the new entry is added at the
 * end. The file itself is touched only by the final SetFileSecurityA(), so a failure before that
 * leaves its list unchanged.
 */
#ifdef _WIN32

#include <fmt/printf.h>
#include <windows.h>

#include <vector>

#include "foundation/errors.h"
#include "foundation/fileutils/access_grant.h"

namespace bedrune {

namespace {

[[noreturn]] void security_call_failed(const char* call, const std::string& path) {
  // The code is fetched first, because later calls made while formatting could overwrite it.
  const DWORD code = GetLastError();
  throw IOError(fmt::sprintf("%s %s: Windows error %u", call, path, code));
}

}  // namespace

void grant_all_access(const std::string& path, const std::string& user) {
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use;
  // This call, given no buffers, is expected to fail and only reports the sizes needed. An unknown
  // account shows up in the second, checked call.
  LookupAccountNameA("", user.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  std::vector<char> sid(sid_size);
  std::vector<char> domain(domain_size);
  if (!LookupAccountNameA("", user.c_str(), sid.data(), &sid_size, domain.data(), &domain_size,
                          &use)) {
    security_call_failed("LookupAccountName", user);
  }

  DWORD descriptor_size = 0;
  GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &descriptor_size);
  std::vector<char> descriptor(descriptor_size);
  if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), descriptor_size,
                        &descriptor_size)) {
    security_call_failed("GetFileSecurity", path);
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL old_dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.data(), &present, &old_dacl, &defaulted)) {
    security_call_failed("GetSecurityDescriptorDacl", path);
  }

  // A copy of the list with room for one more access-allowed entry.
  ACL_SIZE_INFORMATION old_info{};
  old_info.AclBytesInUse = sizeof(ACL);
  if (present && old_dacl != nullptr &&
      !GetAclInformation(old_dacl, &old_info, sizeof(old_info), AclSizeInformation)) {
    security_call_failed("GetAclInformation", path);
  }
  // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, so that is subtracted. With a
  // 28-byte SID the new entry takes 12 + 28 - 4 = 36 bytes.
  const DWORD new_size = old_info.AclBytesInUse + sizeof(ACCESS_ALLOWED_ACE) +
                         GetLengthSid(sid.data()) - sizeof(DWORD);
  std::vector<char> dacl_bytes(new_size);
  PACL dacl = reinterpret_cast<PACL>(dacl_bytes.data());
  if (!InitializeAcl(dacl, new_size, ACL_REVISION)) security_call_failed("InitializeAcl", path);
  for (DWORD i = 0; present && old_dacl != nullptr && i < old_info.AceCount; ++i) {
    void* ace = nullptr;
    // MAXDWORD appends, so the copied entries keep their order, which matters because Windows
    // evaluates them in sequence.
    if (!GetAce(old_dacl, i, &ace) ||
        !AddAce(dacl, ACL_REVISION, MAXDWORD, ace, static_cast<PACE_HEADER>(ace)->AceSize)) {
      security_call_failed("AddAce", path);
    }
  }
  if (!AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, sid.data())) {
    security_call_failed("AddAccessAllowedAce", path);
  }

  SECURITY_DESCRIPTOR updated;
  // The descriptor merely points to dacl, so dacl_bytes must live until SetFileSecurityA()
  // returns.
  if (!InitializeSecurityDescriptor(&updated, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&updated, TRUE, dacl, FALSE)) {
    security_call_failed("SetSecurityDescriptorDacl", path);
  }
  if (!SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, &updated)) {
    security_call_failed("SetFileSecurity", path);
  }
}

}  // namespace bedrune

#endif  // _WIN32
