#pragma once
// What the Windows files of the files module share: the access lists and owners that stand for
// POSIX modes and owners (files_security_windows.cpp). Windows only, and for this module only.
#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "system/files.h"

namespace brivane {

// The security a new file is created with: a protected list (nothing inherited from its
// directory, which may let other users write) that lets the current user do everything and, for
// a file everyone reads, everyone read it.
class NewFileSecurity {
 public:
  // False when the current user cannot be told.
  bool Ready(FileAccess access);
  // For creating a file with it.
  SECURITY_ATTRIBUTES* Attributes() {
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
  }
  SECURITY_DESCRIPTOR* Descriptor() { return &descriptor_; }

 private:
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// The failure to give a file its access list, as "chmod" fails on POSIX.
Error AccessNotSet(const std::string& path, int code);

// Gives an open file (opened with WRITE_DAC) the owner-only security.
Result<void> MakeOwnerOnly(HANDLE handle, const std::string& path);

// Whether the file's access list lets anyone but its owner, this user, the system and the
// administrators read it, or write it (its data, its access list or its owner). Entries that deny
// are not weighed: "may" errs on the safe side.
bool OthersCanRead(HANDLE handle);
bool OthersCanWrite(HANDLE handle);

// Whether the file belongs to this user. What an elevated administrator creates belongs to the
// Administrators group, which only an administrator can give a file: it counts as this user's.
// With the system too (root's part on POSIX) when system_counts.
Result<bool> OwnedByThisUser(HANDLE handle, const std::string& path, bool system_counts = false);

}  // namespace brivane
