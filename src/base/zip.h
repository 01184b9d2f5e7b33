#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

// ZIP archives held in memory.
namespace qv::zip {

inline constexpr ErrorKind kErrNoMember{"zip: no such member"};
inline constexpr ErrorKind kErrTooLarge{"zip: member too large"};

// The content of the first member of exactly this name. `max_size` holds whatever size the archive declares.
Result<std::string> ReadMember(std::string_view archive_bytes, std::string_view name, size_t max_size);

}  // namespace qv::zip
