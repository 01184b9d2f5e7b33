/*
 * Builds complete reads and the checked opening of a nested path on top of calls that may deliver
 * less than was asked for. Reads into a string share one growing loop, and a read into the
 * caller's buffer has a loop of its own. OpenBeneath checks every name before the system's half
 * opens anything.
 */
#include "os/file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "os/system.h"

namespace qv::os {
namespace {

constexpr size_t kFirstChunk = 4096;

// Calls `read(filled, buffer)` until the end or the limit. `expected` is only a hint: files grow, and
// pipes have no size.
Result<std::string> ReadUpTo(size_t limit, size_t expected, auto&& read) {
  std::string data;
  size_t filled = 0;
  while (filled < limit) {
    if (filled == data.size()) {
      // The spare byte lets an accurate hint end without growing: for 10000 bytes the buffer holds
      // 10001, and the read into the last byte finds the end. Without a hint it starts at 4096 and
      // doubles.
      data.resize(std::min(limit, std::max({expected + 1, filled * 2, kFirstChunk})));
    }
    const size_t count = TRY(read(filled, std::span(data).subspan(filled)));
    if (count == 0) break;
    filled += count;
  }
  data.resize(filled);
  return data;
}

// A failed Stat or an offset at or past the end gives 0, which merely loses the hint.
size_t SizeAfter(const File& file, int64_t offset) {
  const auto info = file.Stat();
  return info && offset >= 0 && info->Size > offset ? static_cast<size_t>(info->Size - offset) : 0;
}

}  // namespace

Result<std::string> File::ReadAll(size_t limit) {
  return ReadUpTo(limit, SizeAfter(*this, 0),
                  [this](size_t, std::span<char> buffer) { return Read(buffer); });
}

Result<std::string> File::ReadAt(int64_t offset, size_t length) const {
  return ReadUpTo(length, SizeAfter(*this, offset), [&](size_t filled, std::span<char> buffer) {
    return ReadSomeAt(offset + static_cast<int64_t>(filled), buffer);
  });
}

Result<size_t> File::ReadAt(int64_t offset, std::span<char> buffer) const {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const size_t count = TRY(ReadSomeAt(offset + static_cast<int64_t>(filled), buffer.subspan(filled)));
    // A short read is continued; only an empty one means the end.
    if (count == 0) break;
    filled += count;
  }
  return filled;
}

Result<File> File::OpenBeneath(std::string_view root, std::string_view relative) {
  std::string joined = path::Join(root, relative);
  std::vector<std::string_view> names;
  for (const std::string_view name : Split(relative, "/")) {
    // Windows also separates at a backslash, so `sub\..\x` would pass as one name and hide its
    // "..".
    const bool separated = kWindows && name.find('\\') != std::string_view::npos;
    if (name.empty() || name == "." || name == ".." || separated) {
      return Errorf("open {}: {} is not a name below the folder: {}", joined, Quoted(name), kErrInvalid);
    }
    names.push_back(name);
  }
  return OpenNamesBeneath(root, names, std::move(joined));
}

Status File::Close() { return handle_.Close().Wrap("{}", path_); }

}  // namespace qv::os
