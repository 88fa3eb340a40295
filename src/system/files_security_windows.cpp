// Access lists in place of POSIX modes, and owners, for the files module on Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <cerrno>

#include "base/scope_exit.h"
#include "system/files_windows.h"
#include "system/windows_api.h"

namespace brivane {
namespace {

// The SID of the user the process runs as, from its token; empty when it cannot be read.
const std::vector<BYTE>& currentUser() {
  static const std::vector<BYTE> user = [] {
    std::vector<BYTE> sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
      PSID found = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
      const BYTE* bytes = static_cast<const BYTE*>(found);
      sid.assign(bytes, bytes + GetLengthSid(found));
    }
    CloseHandle(token);
    return sid;
  }();
  return user;
}

PSID currentUserSid() {
  const std::vector<BYTE>& sid = currentUser();
  return sid.empty() ? nullptr : const_cast<BYTE*>(sid.data());
}

// The access list of a new file: every right for the current user and, for a file everyone
// reads, reading for everyone. Empty when the user cannot be told.
std::vector<BYTE> newFileAcl(FileAccess access) {
  PSID user = currentUserSid();
  if (user == nullptr) return {};
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD everyone_size = sizeof everyone;
  const bool readable = access == FileAccess::EveryoneReads;
  if (readable && !CreateWellKnownSid(WinWorldSid, nullptr, everyone, &everyone_size)) return {};
  constexpr DWORD kEntry = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
  const DWORD size =
      sizeof(ACL) + kEntry + GetLengthSid(user) + (readable ? kEntry + GetLengthSid(everyone) : 0);
  std::vector<BYTE> acl(size);
  auto* list = reinterpret_cast<PACL>(acl.data());
  if (!InitializeAcl(list, size, ACL_REVISION) ||
      !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user) ||
      (readable && !AddAccessAllowedAce(list, ACL_REVISION, FILE_GENERIC_READ, everyone)))
    return {};
  return acl;
}

bool isAdministrators(PSID sid) { return IsWellKnownSid(sid, WinBuiltinAdministratorsSid); }

// Users whose access to a file does not count as others' access.
bool trustedUser(PSID sid, PSID owner) {
  PSID user = currentUserSid();
  return (owner != nullptr && EqualSid(sid, owner)) || (user != nullptr && EqualSid(sid, user)) ||
         IsWellKnownSid(sid, WinLocalSystemSid) || isAdministrators(sid) ||
         IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

// Whether an entry of the file's access list gives anyone untrusted a right of mask.
bool othersMay(HANDLE handle, ACCESS_MASK mask) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  AtReturn free_descriptor([descriptor] { LocalFree(descriptor); });
  if (dacl == nullptr) return true;  // no list at all lets everyone in
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // An inherit-only entry is for the files a directory will hold, not for this one.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & mask) != 0 && !trustedUser(&allowed->SidStart, owner)) return true;
  }
  return false;
}

}  // namespace

bool NewFileSecurity::Ready(FileAccess access) {
  acl_ = newFileAcl(access);
  return !acl_.empty() && InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<PACL>(acl_.data()), FALSE) &&
         SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

Error AccessNotSet(const std::string& path, int code) { return SystemError("set the access of", path, code); }

// Set on the handle itself rather than through SetSecurityInfo: a file has nothing to pass
// inheritance on to, and Wine applies only this one.
Result<void> MakeOwnerOnly(HANDLE handle, const std::string& path) {
  NewFileSecurity owner_only;
  if (!owner_only.Ready(FileAccess::OwnerOnly)) return Fail(AccessNotSet(path, EACCES));
  if (!SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               owner_only.Descriptor()))
    return Fail(AccessNotSet(path, ErrnoFromWindowsError(GetLastError())));
  return {};
}

bool OthersCanRead(HANDLE handle) {
  return othersMay(handle, FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED);
}

bool OthersCanWrite(HANDLE handle) {
  return othersMay(handle, FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL |
                               MAXIMUM_ALLOWED | WRITE_DAC | WRITE_OWNER);
}

Result<bool> OwnedByThisUser(HANDLE handle, const std::string& path, bool system_counts) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                             nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return Fail(SystemError("stat", path, ErrnoFromWindowsError(rc)));
  AtReturn free_descriptor([descriptor] { LocalFree(descriptor); });
  PSID user = currentUserSid();
  return owner != nullptr && ((user != nullptr && EqualSid(owner, user)) || isAdministrators(owner) ||
                              (system_counts && IsWellKnownSid(owner, WinLocalSystemSid)));
}

}  // namespace brivane
