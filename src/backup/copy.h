#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "os/file_info.h"

// Putting restored files in place, each through a temporary file beside it.
namespace qv::backup {

// Takes a path relative to the source, "/"-separated, and says whether to pass it over.
using SkipFilter = std::function<bool(std::string_view relative)>;

// Copies the regular files below `from` to the same places below `to`, replacing files there and leaving
// the others; gives the number copied.
Result<int64_t> CopyTree(std::string_view from, std::string_view to, const SkipFilter& skip = {});

// Replaces each library folder of `to` by that of `from`, except those that are git checkouts here.
Result<int64_t> ReplaceLibraries(std::string_view from, std::string_view to);

Status StreamFile(std::string_view from, std::string_view to, os::Mode mode);

}  // namespace qv::backup
