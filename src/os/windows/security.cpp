#include "os/windows/security.h"

#include <array>
#include <cstddef>

#include <aclapi.h>
#include <sddl.h>

#include "os/error.h"

namespace qv::os {
namespace {

struct TokenUserBuffer {
  TOKEN_USER User;
  std::array<std::byte, SECURITY_MAX_SID_SIZE> Sid;
};

Status QueryTokenUser(TokenUserBuffer& buffer) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return LastError("open the process token");
  const Handle token = Own(raw);
  DWORD size = 0;
  if (!GetTokenInformation(raw, TokenUser, &buffer, sizeof buffer, &size)) {
    return LastError("look up the current user");
  }
  return {};
}

std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  return LocalPtr<wchar_t>(text).get();
}

bool AdmitsOthers(ACL* list, PSID user) {
  for (DWORD index = 0; index < list->AceCount; ++index) {
    void* raw = nullptr;
    if (!GetAce(list, index, &raw)) return true;
    auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (entry->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &entry->SidStart;
    if (!EqualSid(sid, user) && !IsWellKnownSid(sid, WinLocalSystemSid) &&
        !IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<PSID> CurrentUserSid() {
  static TokenUserBuffer buffer;
  static const Status queried = QueryTokenUser(buffer);
  TRY(queried);
  return buffer.User.User.Sid;
}

std::string AccountName(PSID sid) {
  if (sid == nullptr) return "<unknown>";
  std::array<wchar_t, 512> name{};
  std::array<wchar_t, 512> domain{};
  DWORD name_size = name.size();
  DWORD domain_size = domain.size();
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use) ||
      name[0] == 0) {
    return FromWide(SidText(sid));
  }
  return domain[0] == 0 ? FromWide(name.data()) : FromWide(domain.data()) + "\\" + FromWide(name.data());
}

Result<LocalPtr<void>> OwnerOnlyDescriptor() {
  PSID user = TRY(CurrentUserSid());
  const std::wstring text = L"D:P(A;;FA;;;" + SidText(user) + L")(A;;FA;;;SY)(A;;FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return LastError("build an access list");
  }
  return LocalPtr<void>(descriptor);
}

namespace {

// Whether an access list, as the system gives it for a file, admits nobody but this user, the system and
// the administrators. A missing list admits everyone.
bool AdmitsOwnerAlone(ACL* list) {
  const Result<PSID> user = CurrentUserSid();
  return list != nullptr && user && !AdmitsOthers(list, *user);
}

}  // namespace

bool IsOwnerOnly(const std::wstring& native) {
  ACL* list = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &list, nullptr, &raw) != ERROR_SUCCESS) {
    return false;
  }
  const LocalPtr<void> descriptor(raw);
  return AdmitsOwnerAlone(list);
}

bool IsOwnerOnly(const Handle& file) {
  ACL* list = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetSecurityInfo(Raw(file), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                      &raw) != ERROR_SUCCESS) {
    return false;
  }
  const LocalPtr<void> descriptor(raw);
  return AdmitsOwnerAlone(list);
}

Status SetOwnerOnly(std::wstring native, bool owner_only, std::string_view path) {
  const LocalPtr<void> descriptor = TRY(OwnerOnlyDescriptor());
  if (owner_only) {
    if (!SetFileSecurityW(native.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          descriptor.get())) {
      return LastError("chmod", path);
    }
    return {};
  }

  // Only SetNamedSecurityInfoW merges in the folder's entries.
  ACL* list = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &list, &defaulted)) {
    return LastError("chmod", path);
  }
  const DWORD code = SetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, list, nullptr);
  if (code != ERROR_SUCCESS) return SystemError(static_cast<int>(code), "chmod", path);
  return {};
}

}  // namespace qv::os
