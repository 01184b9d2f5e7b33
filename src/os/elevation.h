#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::os {

// Whether the process runs as root or with an elevated token. A failed query counts as no.
bool IsElevated();

struct ForeignOwner {
  std::string Owner;
  std::string User;  // The account of this process.
};

// The owner of `path` when that is neither this process's user nor one of its groups, so that the process
// may not rewrite the access list. Nothing when it cannot be told, and always nothing outside Windows.
std::optional<ForeignOwner> FindForeignOwner(std::string_view path);

// Whether the effective user of this process owns `path` itself; a link is not followed. A failed query
// counts as no. Always yes on Windows, where a folder's access list says who may use it.
bool OwnedByProcessUser(std::string_view path);

}  // namespace qv::os
