/*
 * Builds the variables handed to the child processes, and the text that logs them. BuildChildEnv
 * applies its rules in a fixed order to one map, where a later rule replaces an earlier one, so
 * moving a block changes which source wins. ChildEnvLogText prints such a map with the values of
 * secret-looking keys hidden.
 */
#include "desktop/startup/childenv.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "os/system.h"

namespace qv::startup {
namespace {

constexpr std::string_view kPathSeparator = os::kWindows ? ";" : ":";

// Puts the runtime's own directories first, so that its programs are found before the system's.
// Empty entries are dropped, since on Linux they mean the current directory, and of duplicates the
// first stays: "/usr/bin::/usr/bin" adds "/usr/bin" once.
std::string JoinedPath(std::string_view runtime, std::string_view own) {
  std::vector<std::string> entries{path::Join(runtime, "node"), path::Join(runtime, "bin")};
  for (const std::string_view entry : Split(own, kPathSeparator)) {
    if (!entry.empty() && std::ranges::find(entries, entry) == entries.end()) entries.emplace_back(entry);
  }
  return Join(entries, kPathSeparator);
}

// Matches anywhere in the name and in any case, so it hides rather too much than too little:
// VAULT_KEY_FILE is redacted too, for its "KEY".
bool IsSecretKey(std::string_view key) {
  const std::string upper = ToUpper(key);
  return ContainsAnyOf(upper, {"PASSWORD", "TOKEN", "SECRET", "KEY", "DATABASE_URL", "PGPASSWORD"});
}

}  // namespace

std::string LocalSttUrl(uint16_t port) { return fmt::format("http://127.0.0.1:{}/v1", port); }

std::vector<std::pair<std::string, std::string>> ConsoleDictationEnv(uint16_t port) {
  return {{"DICTATION_ENABLED", "true"},
          {"DICTATION_STT_PROVIDER", "openai"},
          {"DICTATION_STT_URL", LocalSttUrl(port)}};
}

EnvValues BuildChildEnv(const ChildEnvInputs& in) {
  const ShellPaths& paths = in.Paths;
  EnvValues env;
  const auto set = [&](std::string_view key, std::string value) {
    env.insert_or_assign(std::string(key), std::move(value));
  };
  // A key that is present with an empty value counts as set, and its default is then not applied.
  const auto unset_in_values = [&](std::string_view key) { return !in.Values.contains(key); };
  set("QUORVANTELISK_ROOT", paths.Root);
  set("QUORVANTELISK_ENV_FILE", paths.EnvFile);
  set("NODE_ENV", "production");
  set("NEXT_TELEMETRY_DISABLED", "1");
  // Placed so that the release may replace the four values above but not the ports or anything set
  // below.
  for (const auto& [key, value] : in.Release) set(key, value);
  set("WEB_PORT", std::to_string(in.WebPort));
  set("WORKER_PORT", std::to_string(in.WorkerPort));
  const std::pair<std::string_view, std::string> defaults[] = {
      {"WORKTREE_DIR", path::Join(paths.Root, "worktrees")},
      {"LOG_DIR", path::Join(paths.Root, "logs", "tasks")},
      {"SKILL_WORK_DIR", path::Join(paths.Root, "docs", "skill-work")},
      {"AGENT_CLI_DIR", path::Join(paths.Root, "agents")},
      {"PRESET_SKILLS_DIR", path::Join(paths.Runtime, "share", "skills", "presets")},
      {"VAULT_KEY_FILE", path::Join(paths.Home, "vault.key")},
      {"VAULT_FILE", path::Join(paths.Home, "vault.json.enc")},
  };
  // A key found in Values is skipped, not copied: its value is not put into this map.
  for (const auto& [key, value] : defaults) {
    if (unset_in_values(key)) set(key, value);
  }
  const auto trimmed = [&](std::string_view key) -> std::string {
    return std::string(Trim(Lookup(in.Values, key).value_or("")));
  };
  // One non-blank LISTEN_HOST stands for both services, and the two separate hosts are then not
  // set here. Otherwise each falls back to loopback when missing or blank.
  if (const std::string listen = trimmed("LISTEN_HOST"); !listen.empty()) {
    set("LISTEN_HOST", listen);
  } else {
    set("WEB_HOST", Or(trimmed("WEB_HOST"), "127.0.0.1"));
    set("WORKER_HOST", Or(trimmed("WORKER_HOST"), "127.0.0.1"));
  }
  set("QUORVANTELISK_DESKTOP", "1");
  set("QUORVANTELISK_WORKER_BIN", WorkerExePath(paths.Runtime));
  set("QUORVANTELISK_WORKER_HANDOVER", path::Join(paths.RunDir, "worker_handover"));
  set("MIGRATE_ON_START", "true");
  // Gives the private cluster's address only when the shared values have no DATABASE_URL or an
  // empty one.
  if (paths.Pg && in.Cluster) {
    if (auto url = FallbackDatabaseUrl(in.Values, *in.Cluster)) set("DATABASE_URL", std::move(*url));
  }
  // Comes late so that the shell's own speech service replaces dictation settings from the
  // release.
  if (in.LocalSttPort) {
    for (auto& [key, value] : ConsoleDictationEnv(*in.LocalSttPort)) set(key, std::move(value));
  }
  set("PATH", JoinedPath(paths.Runtime, in.Path));
  return env;
}

std::string ChildEnvLogText(const EnvValues& env) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : env) {
    entries.push_back(IsSecretKey(key) ? fmt::format("{}=[redacted]", key)
                                       : fmt::format("{}={}", key, value));
  }
  return Join(entries, " ");
}

}  // namespace qv::startup
