#include "gitops/local_settings.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/bounded_cache.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/git.h"
#include "gitops/run_boundary/run_boundary.h"
#include "os/error.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using ValuesByKey = StringMap<std::vector<std::string>>;

// A configuration past this is read by git each time.
constexpr size_t kMaxKeptFile = size_t{64} << 10;

// The variables by which `git config --local` would read another repository's configuration, or fail.
constexpr auto kElsewhere = std::to_array<std::string_view>({"GIT_DIR", "GIT_COMMON_DIR", "GIT_CONFIG"});

// The bytes that `git config --local` reads in `mirror`, where they alone decide what it finds: no ".git" or
// "commondir" there makes git take another repository's file, the file is a plain one, read through no link
// and never from a pipe, and it includes no other. Any spelling of an include section counts, and so does a
// value that merely holds the word.
std::optional<std::string> PlainConfiguration(std::string_view mirror) {
  for (const std::string_view name : {kDotGit, kCommonDirRecord}) {
    const auto info = os::Lstat(path::Join(mirror, name));
    if (info || !info.error().Is(os::kErrNotExist)) return std::nullopt;
  }
  auto content = os::ReadFileBeneath(mirror, "config", kMaxKeptFile);
  if (!content || ContainsFold(*content, "include")) return std::nullopt;
  return std::move(*content);
}

// What a reading of a mirror found, and of which keys, with the digest of the file's bytes that it stands
// for.
struct KeptReading {
  std::string Keys;
  std::string Digest;
  ValuesByKey Found;
};

BoundedCache<KeptReading>& Kept() {
  static BoundedCache<KeptReading> kept(256);
  return kept;
}

// Git's reading, nullopt where it failed. Git exits with 1 for a file that sets none of the keys.
std::optional<ValuesByKey> ReadWithGit(const Context& ctx, const Ops& ops, std::string_view checkout,
                                       std::string_view keys) {
  const GitResult read =
      ops.RunAt(ctx, checkout, {"config", "--local", "-z", "--get-regexp", fmt::format("^({})$", keys)});
  if (read.ExitCode == 1 && !read.Err) return ValuesByKey();
  if (!read.OK()) return std::nullopt;
  ValuesByKey values;
  for (const std::string& entry : SplitNul(read.Stdout)) {
    const auto [key, value, found] = Cut(entry, "\n");
    values[std::string(key)].emplace_back(value);
  }
  return values;
}

}  // namespace

LocalSettings LocalSettings::Read(const Context& ctx, const Ops& ops, std::string_view checkout,
                                  std::string_view keys) {
  LocalSettings settings;
  if (auto values = ReadWithGit(ctx, ops, checkout, keys)) settings.values_ = std::move(*values);
  return settings;
}

LocalSettings LocalSettings::ReadKept(const Context& ctx, const Ops& ops, std::string_view mirror,
                                      std::string_view keys) {
  const proc::Env env = ops.GitEnv();
  const bool plain_env =
      std::ranges::none_of(kElsewhere, [&](std::string_view name) { return env.Has(name); });
  const std::optional<std::string> before = plain_env ? PlainConfiguration(mirror) : std::nullopt;
  const std::string digest = before ? crypto::Sha256(*before) : std::string();
  LocalSettings settings;
  std::optional<ValuesByKey> found;
  if (before) {
    found = Kept().Find(mirror, [&](const KeptReading& kept) -> std::optional<ValuesByKey> {
      if (kept.Keys != keys || kept.Digest != digest) return std::nullopt;
      return kept.Found;
    });
  }
  if (!found) {
    found = ReadWithGit(ctx, ops, mirror, keys);
    // Git read the file while it held these bytes, before its reading and after.
    if (!found || !before || PlainConfiguration(mirror) != before) {
      Kept().Forget(mirror);
      if (found) settings.values_ = std::move(*found);
      return settings;
    }
    Kept().Keep(std::string(mirror), {std::string(keys), digest, *found});
  }
  settings.values_ = std::move(*found);
  settings.kept_in_ = mirror;
  return settings;
}

std::span<const std::string> LocalSettings::Values(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return {};
  return found->second;
}

std::string_view LocalSettings::Value(std::string_view key) const {
  const std::span<const std::string> values = Values(key);
  return values.empty() ? std::string_view() : std::string_view(values.back());
}

void LocalSettings::Wrote(std::string_view key, std::string value, const GitResult& written) {
  if (written.OK()) values_[std::string(key)] = {std::move(value)};
  // Another process may write the file right after the worker, a run that is not sandboxed or another worker
  // on the same state, and its write would then pass for the worker's: the next reading there is git's.
  if (kept_in_.empty()) return;
  Kept().Forget(kept_in_);
  kept_in_.clear();
}

}  // namespace qv::gitops
