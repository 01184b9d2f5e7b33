/*
 * Counts the paths under each top-level folder and returns the leading folder's name, capped in
 * length.
 */
#include "runner/coding/topic.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/collections.h"
#include "base/text.h"

namespace qv::runner {
namespace {

constexpr size_t kMaxTopic = 120;

}  // namespace

std::optional<std::string> DeriveTopic(std::span<const std::string> paths) {
  std::vector<std::string> folders;
  StringMap<int64_t> votes;
  for (const std::string& path : paths) {
    const auto [folder, rest, nested] = Cut(TrimLeft(ReplaceAll(Trim(path), "\\", "/"), "./"), "/");
    // The first vote records the folder, so `folders` keeps the order of appearance and
    // max_element returns the earliest on a tie.
    if (nested && votes[folder]++ == 0) folders.push_back(folder);
  }
  if (folders.empty()) return std::nullopt;
  return Cap(
      *std::ranges::max_element(folders, {}, [&](const std::string& folder) { return votes.at(folder); }),
      kMaxTopic);
}

}  // namespace qv::runner
