#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "os/windows/win32.h"

// Accounts and access lists.
namespace qv::os {

// The account of this process, valid for its whole life.
Result<PSID> CurrentUserSid();

// "DOMAIN\name", or the identifier's text form when it has no name.
std::string AccountName(PSID sid);

// A security descriptor that inherits nothing and admits the user, the system and the administrators.
Result<LocalPtr<void>> OwnerOnlyDescriptor();

// Whether the file's access list is of that kind. False on a volume without access lists, and for a handle
// opened without the right to read it.
bool IsOwnerOnly(const std::wstring& native);
bool IsOwnerOnly(const Handle& file);

// Gives the file that access list, alone or with what it inherits from its folder. `path` is for the error.
Status SetOwnerOnly(std::wstring native, bool owner_only, std::string_view path);

}  // namespace qv::os
