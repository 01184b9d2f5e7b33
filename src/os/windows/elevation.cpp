/*
 * Tells whether the process runs elevated and whether a path belongs to someone other than its
 * user. A failed query reads as not elevated or as no foreign owner, so callers cannot tell
 * failure from a plain no.
 */
#include "os/elevation.h"

#include "os/windows/security.h"
#include "os/windows/win32.h"

// The system's headers need <windows.h> first.
#include <aclapi.h>

namespace qv::os {

bool IsElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  const Handle token = Own(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(raw, TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

std::optional<ForeignOwner> FindForeignOwner(std::string_view path) {
  const Result<PSID> user = CurrentUserSid();
  const Result<std::wstring> native = NativePath("owner of", path);
  if (!user || !native) return std::nullopt;

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetNamedSecurityInfoW(native->c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &raw) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The owner SID points into this descriptor, which must therefore outlive the last use of it
  // below.
  const LocalPtr<void> descriptor(raw);
  if (owner == nullptr || EqualSid(owner, *user)) return std::nullopt;
  // An owner that is a group enabled in the caller's token, such as Administrators when elevated,
  // does not count as foreign.
  if (BOOL member = FALSE; CheckTokenMembership(nullptr, owner, &member) && member) return std::nullopt;
  return ForeignOwner{.Owner = AccountName(owner), .User = AccountName(*user)};
}

bool OwnedByProcessUser(std::string_view /*path*/) { return true; }

}  // namespace qv::os
