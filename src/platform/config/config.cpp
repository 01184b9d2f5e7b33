#include "platform/config/config.h"

#include <algorithm>
#include <utility>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "platform/config/state.h"
#include "platform/endpoints.h"

namespace qv::config {
namespace {

constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
    {"LISTEN_HOST", "127.0.0.1"},
    {"WORKER_PORT", "8000"},
    {"WEB_PORT", "3200"},
    {"MIGRATE_ON_START", "true"},
    {"TELEGRAM_API_BASE", endpoints::kTelegramAPI},
    {"TELEGRAM_POLLING_ENABLED", "true"},
    {"SCHEDULER_ENABLED", "true"},
    {"QUEUE_CONSUMER_ENABLED", "true"},
    {"WORKER_CONCURRENCY", "2"},
    {"GO_LIGHT_TASKS", "true"},
    {"GO_CODING_TASKS", "true"},
    {"CLAUDE_BIN", "claude"},
    {"CODEX_BIN", "codex"},
    {"PI_BIN", "pi"},
    {"PI_VERSION", "1.11.0"},
    {"GEMINI_BIN", "agy"},
    {"AGENT_CLI_AUTO_INSTALL", "true"},
    {"GIT_SSL_NO_VERIFY", "false"},
    {"PGHOST", "127.0.0.1"},
    {"PGPORT", "5432"},
    {"PGUSER", "quorvantelisk"},
    {"PGDATABASE", "quorvantelisk"},
};

Resolved FromLayers(std::string_view key) {
  const State& state = ProcessState();
  if (std::string value = os::Getenv(key); !value.empty()) return {std::move(value), kSourceEnvironment};
  if (std::string value = FindOr(*state.FileLayer.Load(), key); !value.empty()) {
    return {std::move(value), kSourceEnvFile};
  }
  if (std::string value = FindOr(*state.VaultLayer.Load(), key); !value.empty()) {
    return {std::move(value), kSourceSecretsStore};
  }
  return {"", kSourceAbsent};
}

bool IsOn(std::string_view text) { return ParseSwitch(Trim(text)).value_or(false); }

}  // namespace

State& ProcessState() {
  static State state;
  return state;
}

std::optional<std::string> Lookup(std::string_view key) { return NilIfEmpty(Get(key)); }

std::string Get(std::string_view key) { return FromLayers(key).Value; }

std::vector<std::string> StoredNamesWithPrefix(std::span<const std::string_view> prefixes) {
  const State& state = ProcessState();
  std::vector<std::string> names;
  for (const auto& layer : {state.FileLayer.Load(), state.VaultLayer.Load()}) {
    for (const auto& [name, value] : *layer) {
      if (std::ranges::any_of(prefixes, [&](std::string_view prefix) { return name.starts_with(prefix); })) {
        names.push_back(name);
      }
    }
  }
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string Stored(std::string_view key) {
  const State& state = ProcessState();
  std::string value = FindOr(*state.FileLayer.Load(), key);
  return value.empty() ? FindOr(*state.VaultLayer.Load(), key) : value;
}

Resolved Resolve(std::string_view key) {
  Resolved found = FromLayers(key);
  if (found.Source != kSourceAbsent) return found;
  for (const auto& [name, value] : kDefaults) {
    if (name == key) return {std::string(value), kSourceDefault};
  }
  return found;
}

void SetVaultLayer(Values values) { ProcessState().VaultLayer.Store(std::move(values)); }

size_t VaultLayerSize() { return ProcessState().VaultLayer.Load()->size(); }

std::string RootDir() {
  const std::string root = os::Getenv("QUORVANTELISK_ROOT");
  return root.empty() ? os::Getwd().value_or("") : root;
}

std::string EnvFilePath() {
  const std::string file = os::Getenv("QUORVANTELISK_ENV_FILE");
  return file.empty() ? path::Join(RootDir(), ".env") : file;
}

std::string ListenHost(std::string_view key) {
  return FirstNonBlank(Get("LISTEN_HOST"), key.empty() ? "" : Get(key));
}

std::string ListenHostFrom(const Values& values, std::string_view key) {
  const auto read = [&values](std::string_view name) {
    return name.empty() ? "" : FirstNonBlank(os::Getenv(name), FindOr(values, name));
  };
  return FirstNonEmpty(read("LISTEN_HOST"), read(key));
}

std::optional<bool> ParseSwitch(std::string_view text) {
  const std::string word = ToLower(text);
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::nullopt;
}

bool AdminTasksEnabled() {
  const Resolved found = FromLayers("ADMIN_TASKS_ENABLED");
  return found.Source != kSourceSecretsStore && IsOn(found.Value);
}

bool MCPWriteToolsEnabled() { return IsOn(Get("MCP_WRITE_TOOLS_ENABLED")); }

std::string NormalizeDatabaseURL(std::string_view url) {
  return ReplaceFirst(url, "postgresql+asyncpg://", "postgresql://");
}

}  // namespace qv::config
