#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

// What an agent wrote below a git folder is put back, or taken out, through no link that it made there.
namespace qv::gitops {

// Calls `take_out` with each folder on the way from `folder` to its file `name` ("/"-separated) that is no
// folder now, such as an "info" folder turned into a link, nearest first, so that what is written or removed
// at `name` afterwards goes through none. Each is looked at only once the one before it has been taken out;
// the walk stops at the first failure, which it gives.
Status TakeOutOnTheWay(std::string_view folder, std::string_view name,
                       const std::function<Status(const std::string& at)>& take_out);

}  // namespace qv::gitops
