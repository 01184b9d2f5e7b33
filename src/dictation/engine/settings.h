#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace qv::dictation::engine {

inline constexpr uint16_t kDefaultPort = 8790;
inline constexpr uint64_t kDefaultIdleUnloadSecs = 600;
inline constexpr std::string_view kUsage =
    "usage: quorvantelisk-stt [--port N] [--home DIR] [--env-file PATH]\n";

struct CommandLine {
  std::optional<uint16_t> Port;
  std::optional<std::string> Home;
  std::optional<std::string> EnvFile;
};
struct ShowUsage {};

// The arguments after the program's name, read left to right; the first bad one is the error.
Result<std::variant<CommandLine, ShowUsage>> ParseCommandLine(const std::vector<std::string>& args);

// An unsigned decimal with at most one leading "+", or why it is not one, in the words of a number
// parser: "cannot parse integer from empty string", "invalid digit found in string", "number too large to
// fit in target type".
Result<uint64_t> ParseDecimal(std::string_view text, uint64_t max);

using EnvValues = std::map<std::string, std::string, std::less<>>;

// The KEY=VALUE lines of a file; a file that cannot be read gives none.
EnvValues ReadEnvFile(std::string_view path);

// Looks a name up in the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// A setting: the process environment's value unless blank, else the file's unless blank, untrimmed.
std::optional<std::string> EngineSetting(std::string_view key, const EnvLookup& env, const EnvValues& file);

struct EngineSettings {
  uint16_t Port = kDefaultPort;
  // The home folder joined with ".quorvantelisk": the root of the models folder.
  std::string StateDir;
  // Never 0.
  uint64_t IdleUnloadSecs = kDefaultIdleUnloadSecs;
  std::optional<std::string> Language;
  std::optional<std::string> ModelBaseUrl;
};

// The idle unload as a period. A count of seconds past what a period holds stands for the longest one,
// which no engine lives to see: it must not wrap round to a period already over.
Duration IdleUnloadPeriod(uint64_t secs);

// Fails with "no home directory; pass --home" when neither --home nor the profile folder (USERPROFILE,
// or HOME outside Windows) gives one.
Result<EngineSettings> ResolveSettings(const CommandLine& line, const EnvLookup& env);

}  // namespace qv::dictation::engine
