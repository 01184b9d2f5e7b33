#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/config/settings.h"  // IWYU pragma: export

// Configuration in three layers: the process environment, read live; the .env file as of the last Load; and
// what the vault publishes. The first layer with a non-empty value wins. Any thread may call anything here.
// Tests use ScopedConfig of platform/config/testing.h.
namespace qv::config {

using Values = std::map<std::string, std::string, std::less<>>;

// Reads the .env file again, then builds and publishes a new record. A malformed integer or boolean fails
// and leaves the previous record current, though lookups already see the new file.
Result<std::shared_ptr<const Settings>> Load();

// The record last published, after a first Load if need be. Never null: while no Load has succeeded,
// malformed keys have their defaults. Keep the pointer for as long as you refer to a field.
std::shared_ptr<const Settings> Current();

// The layered value, which is never empty. Defaults are not consulted.
std::optional<std::string> Lookup(std::string_view key);
// Lookup, with "" for a key that is not set.
std::string Get(std::string_view key);

inline constexpr std::string_view kSourceEnvironment = "environment";
inline constexpr std::string_view kSourceEnvFile = ".env file";
inline constexpr std::string_view kSourceSecretsStore = "secrets store";
inline constexpr std::string_view kSourceDefault = "default";
inline constexpr std::string_view kSourceAbsent = "absent";

struct Resolved {
  std::string Value;
  std::string_view Source;  // One of the constants above.
};

// The names set in the .env file or by the vault that begin with one of the prefixes, in order. The
// process environment is not searched.
std::vector<std::string> StoredNamesWithPrefix(std::span<const std::string_view> prefixes);

// What the .env file, else the vault, holds for `key`; the process environment is not searched. "" when
// neither holds a value.
std::string Stored(std::string_view key);

// Lookup that falls back on the built-in defaults and says where the value came from.
Resolved Resolve(std::string_view key);

// Replaces the vault's layer. The record follows at the next Load.
void SetVaultLayer(Values values);
size_t VaultLayerSize();

// The state root: QUORVANTELISK_ROOT of the process environment as it stands, else the working directory.
std::string RootDir();
// QUORVANTELISK_ENV_FILE of the process environment, else ".env" in RootDir.
std::string EnvFilePath();

// Expands $NAME, ${NAME} and a leading "~", puts a relative path under RootDir and cleans it. Blank gives "".
std::string ResolvePath(std::string_view value);

// LISTEN_HOST, else `key`, trimmed; "" when both are blank.
std::string ListenHost(std::string_view key);
// The same from the process environment and `values` alone.
std::string ListenHostFrom(const Values& values, std::string_view key);

// Reads 1, true, yes, on and 0, false, no, off in any case. Does not trim.
std::optional<bool> ParseSwitch(std::string_view text);

// Only the environment and the .env file can switch this on, not the vault.
bool AdminTasksEnabled();
bool MCPWriteToolsEnabled();

// Turns the scheme "postgresql+asyncpg" into "postgresql".
std::string NormalizeDatabaseURL(std::string_view url);

}  // namespace qv::config
