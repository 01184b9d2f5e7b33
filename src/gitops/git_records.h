#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

// What the git folders that an agent may write hold of where a repository lies, for the pieces that note
// those records and put them back.
namespace qv::gitops {

// The files of a common folder that name other repositories' object stores, whose objects git then reads,
// commits on and pushes as the repository's own.
inline constexpr std::string_view kAlternates[] = {"objects/info/alternates", "objects/info/http-alternates"};

// Calls `take_out` with each folder on the way from `folder` to its file `name` ("/"-separated) that is no
// folder now, such as an "info" folder turned into a link, nearest first, so that what is written or removed
// at `name` afterwards goes through none. Each is looked at only once the one before it has been taken out;
// the walk stops at the first failure, which it gives.
Status TakeOutOnTheWay(std::string_view folder, std::string_view name,
                       const std::function<Status(const std::string& at)>& take_out);

}  // namespace qv::gitops
