#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "os/file.h"

// The two ends through which archives are read and written, so that layers can be stacked.
namespace qv::archive {

inline constexpr size_t kBlockSize = 64 << 10;

// Fills the front of the buffer and returns how much of it; 0 means the end.
using Source = std::function<Result<size_t>(std::span<char>)>;

// Takes all of the bytes, or fails.
using Sink = std::function<Status(std::string_view)>;

// What these are given must outlive what they return.
Source FromBytes(std::string_view bytes);
Source FromFile(os::File& file);
Sink ToString(std::string& bytes);
Sink ToFile(os::File& file);

// Passes on all that is left of `from`.
Status Copy(const Source& from, const Sink& to);

}  // namespace qv::archive
