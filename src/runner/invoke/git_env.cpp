/*
 * Adds git settings to an environment through the numbered GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n
 * pairs that git reads up to GIT_CONFIG_COUNT. New pairs go behind those already there, so
 * repeated calls add up.
 */
#include "runner/invoke/git_env.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"

namespace qv::runner {
namespace {

constexpr std::string_view kCountVariable = "GIT_CONFIG_COUNT";
constexpr int64_t kMaxInheritedEntries = 10000;

void AppendEntries(proc::Env& env, std::string_view key, const std::vector<std::string>& values) {
  // No count yet means 0, so the first pair gets number 0.
  std::optional<int64_t> count = ParseInt(Or(env.Get(kCountVariable), "0"));
  if (!count || *count < 0 || *count > kMaxInheritedEntries) return;
  for (const std::string& value : values) {
    // With a count of 2, the pair becomes KEY_2 and VALUE_2 and the count 3.
    env.Set(fmt::format("GIT_CONFIG_KEY_{}", *count), key);
    env.Set(fmt::format("GIT_CONFIG_VALUE_{}", *count), value);
    env.Set(kCountVariable, std::to_string(++*count));
  }
}

}  // namespace

void AppendGitConfig(proc::Env& env, std::string_view key, std::string_view value) {
  AppendEntries(env, key, {std::string(value)});
}

void AppendGitSafeDirectories(proc::Env& env, std::span<const std::string> folders) {
  std::vector<std::string> safe;
  for (const std::string& folder : folders) {
    // Cleaned before Unique compares them, so /a/b and /a/./b make one entry. Git writes Windows
    // paths with forward slashes.
    if (path::IsAbs(folder)) safe.push_back(ReplaceAll(path::Clean(folder), "\\", "/"));
  }
  AppendEntries(env, "safe.directory", Unique(safe));
}

}  // namespace qv::runner
