#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/result.h"

namespace qv::mcpreg {

// Makes an owner-only temporary folder that mirrors `home` by symbolic links, except that the paths in `hide`
// are absent and `files` are written in place of the user's. All these paths are relative to the home. The
// caller removes the folder with os::RemoveAll; a failure leaves nothing behind.
Result<std::string> BuildHome(std::string_view home, const std::vector<std::string>& hide,
                              const StringMap<std::string>& files);

}  // namespace qv::mcpreg
