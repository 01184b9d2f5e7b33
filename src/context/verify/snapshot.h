#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace qv::verify {

// Exactly what a check ran on. Empty as far as git cannot tell.
struct Snapshot {
  std::string Revision;
  std::string Fingerprint;                // Of the diff, and of the untracked files with their names.
  std::vector<std::string> ChangedFiles;  // In byte order.
};

// With a base the diff is that of the commits since; with a blank one, that of the uncommitted changes.
Snapshot TakeSnapshot(const Context& ctx, std::string_view worktree, std::string_view base_revision);

// A snapshot read ahead of its check, and when its reading began: the check counts from then.
struct EarlySnapshot {
  Snapshot Read;
  Time StartedAt;
  Instant Began;
};

}  // namespace qv::verify
