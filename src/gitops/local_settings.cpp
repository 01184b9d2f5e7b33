#include "gitops/local_settings.h"

#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/bounded_cache.h"
#include "base/clock.h"
#include "base/collections.h"
#include "base/text.h"
#include "gitops/config_sources.h"
#include "gitops/git.h"

namespace qv::gitops {
namespace {

using ValuesByKey = StringMap<std::vector<std::string>>;

// What a reading of a mirror found, and of which keys, with the files that git read as they were then.
struct KeptReading {
  std::string Keys;
  ConfigSources Sources;
  ValuesByKey Found;
};

BoundedCache<KeptReading>& Kept() {
  static BoundedCache<KeptReading> kept(256);
  return kept;
}

// Git's reading, nullopt where it failed. Git exits with 1 for a file that sets none of the keys.
std::optional<ValuesByKey> ValuesRead(const GitResult& read) {
  if (read.ExitCode == 1 && !read.Err) return ValuesByKey();
  if (!read.OK()) return std::nullopt;
  ValuesByKey values;
  for (const std::string& entry : SplitNul(read.Stdout)) {
    const auto [key, value, found] = Cut(entry, "\n");
    values[std::string(key)].emplace_back(value);
  }
  return values;
}

Args ReadingArgs(std::string_view keys) {
  return {"config", "--local", "-z", "--get-regexp", fmt::format("^({})$", keys)};
}

}  // namespace

LocalSettings LocalSettings::Read(const Context& ctx, const Ops& ops, std::string_view checkout,
                                  std::string_view keys) {
  LocalSettings settings;
  if (auto values = ValuesRead(ops.RunAt(ctx, checkout, ReadingArgs(keys))))
    settings.values_ = std::move(*values);
  return settings;
}

LocalSettings LocalSettings::ReadKept(const Context& ctx, const Ops& ops, std::string_view mirror,
                                      std::string_view keys) {
  proc::Env env = ops.GitEnv();
  const Time start = Clock::System().Now();
  // Where git takes the folder for a bare repository, as the look does, "config --local" reads the mirror's
  // own file alone and follows no include in it.
  std::optional<ConfigSources> before = ConfigSources::Look(mirror, env);
  if (before && !before->Bare()) before.reset();
  LocalSettings settings;
  if (before) {
    auto kept = Kept().Find(mirror, [&](const KeptReading& reading) -> std::optional<ValuesByKey> {
      if (reading.Keys != keys || !reading.Sources.Unchanged(*before)) return std::nullopt;
      return reading.Found;
    });
    if (kept) {
      settings.values_ = std::move(*kept);
      settings.kept_in_ = mirror;
      return settings;
    }
    env.Set("GIT_TRACE_SETUP", ConfigSources::kSetupTrace);
  }
  Args args{"-C", Verbatim(mirror)};
  AppendAll(args, ReadingArgs(keys));
  const GitResult read = RunGit(ctx, args, {.Env = std::move(env)});
  std::optional<ValuesByKey> found = ValuesRead(read);
  // Kept only where git found the mirror as the look did, each file had settled before git started, so that
  // any later change shows in its times, and none changed while git read it.
  std::optional<ConfigSources> after;
  if (found && before && before->FoundBy(read.Stderr) && before->SettledBefore(start))
    after = before->Again();
  if (!after || !before->Untouched(*after)) {
    Kept().Forget(mirror);
    if (found) settings.values_ = std::move(*found);
    return settings;
  }
  Kept().Keep(std::string(mirror), {std::string(keys), std::move(*after).WithoutContents(), *found});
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
