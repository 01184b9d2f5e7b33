/*
 * Turns the command line, the process environment and an optional env file into one
 * EngineSettings. ParseCommandLine comes first and is strict: a bad argument ends it with an
 * error. ResolveSettings then takes its CommandLine, prefers what that says to the environment and
 * the environment to the file, and falls back to the default for a malformed number in either of
 * those two.
 */
#include "dictation/engine/settings.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/fs.h"
#include "os/system.h"

namespace qv::dictation::engine {
namespace {

// The user's profile folder, as the system names it.
constexpr std::string_view kHomeVariable = os::kWindows ? "USERPROFILE" : "HOME";

std::string_view DropQuotes(std::string_view value) {
  // A lone quote has size 1 and stays, since one character cannot be both ends of a pair. One
  // matching pair is removed, not nested ones.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

Result<uint64_t> ParseDecimal(std::string_view text, uint64_t max) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !ascii::IsDigits(text)) return Error("invalid digit found in string");
  uint64_t value = 0;
  for (const char digit : text) {
    const auto next = static_cast<uint64_t>(digit - '0');
    // Tests before multiplying, so that value cannot wrap. With max 65535 and value 6553, a next
    // digit of 5 passes, as (65535 - 5) / 10 is 6553, and 6 fails, as the quotient drops to 6552.
    // Needs max to be at least 9, or max - next would wrap.
    if (value > (max - next) / 10) return Error("number too large to fit in target type");
    value = value * 10 + next;
  }
  return value;
}

Result<std::variant<CommandLine, ShowUsage>> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves i on to the argument it returns, so the loop does not read that one as an option:
    // "--port --help" takes "--help" as the port's text.
    const auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Errorf("{} needs a value", arg);
      return args[++i];
    };
    if (arg == "--env-file") {
      line.EnvFile = TRY(value());
    } else if (arg == "-h" || arg == "--help") {
      return ShowUsage{};
    } else if (arg == "--port") {
      const std::string text = TRY(value());
      const auto port = ParseDecimal(text, std::numeric_limits<uint16_t>::max());
      if (!port) return Errorf("--port: {}", port.error().Message());
      line.Port = static_cast<uint16_t>(*port);
    } else if (arg == "--home") {
      line.Home = TRY(value());
    } else {
      return Errorf("unknown argument {}", arg);
    }
  }
  return line;
}

EnvValues ReadEnvFile(std::string_view path) {
  EnvValues values;
  const auto text = os::ReadFile(path).Optional();
  if (!text || !utf8::IsValid(*text)) return values;
  for (std::string_view line : Split(*text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = Trim(line);
    const size_t equals = line.find('=');
    // Trimming came first, so an indented # still marks a comment. Only the first = splits: A=b=c
    // gives A the value b=c.
    if (equals == std::string_view::npos || line.starts_with('#')) continue;
    std::string_view key = Trim(line.substr(0, equals));
    while (key.starts_with("export ")) key.remove_prefix(7);
    // A later line replaces an earlier one with the same key. Trimming comes before the quotes go,
    // so spaces inside them survive.
    values.insert_or_assign(std::string(key), std::string(DropQuotes(Trim(line.substr(equals + 1)))));
  }
  return values;
}

std::optional<std::string> EngineSetting(std::string_view key, const EnvLookup& env, const EnvValues& file) {
  // A value that is not UTF-8 counts as missing and lets the file's through; ReadEnvFile has
  // already put the file's text to the same test.
  if (auto value = env(key); value && utf8::IsValid(*value) && !IsBlank(*value)) return value;
  if (const auto found = file.find(key); found != file.end() && !IsBlank(found->second)) return found->second;
  return std::nullopt;
}

Duration IdleUnloadPeriod(uint64_t secs) {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(Duration::max());
  // The clamp has to come before the conversion to Duration, which could overflow on a larger
  // count.
  return std::chrono::seconds(std::min(secs, static_cast<uint64_t>(kLongest.count())));
}

Result<EngineSettings> ResolveSettings(const CommandLine& line, const EnvLookup& env) {
  const EnvValues file = line.EnvFile ? ReadEnvFile(*line.EnvFile) : EnvValues{};
  EngineSettings settings;
  // Tests presence, not value, so --port 0 is kept and DICTATION_LOCAL_PORT is not consulted.
  if (line.Port) {
    settings.Port = *line.Port;
  } else if (const auto port = EngineSetting("DICTATION_LOCAL_PORT", env, file)) {
    settings.Port = static_cast<uint16_t>(
        ParseDecimal(Trim(*port), std::numeric_limits<uint16_t>::max()).Optional().value_or(kDefaultPort));
  }
  std::string home;
  if (line.Home) {
    home = *line.Home;
  } else if (auto profile = env(kHomeVariable); profile && !profile->empty()) {
    home = std::move(*profile);
  } else {
    return Error("no home directory; pass --home");
  }
  settings.StateDir = path::Join(home, ".quorvantelisk");
  if (const auto idle = EngineSetting("DICTATION_IDLE_UNLOAD_SECS", env, file)) {
    const uint64_t secs = ParseDecimal(Trim(*idle), std::numeric_limits<uint64_t>::max())
                              .Optional()
                              .value_or(kDefaultIdleUnloadSecs);
    // Text that does not parse has already become the default, so only a written zero turns into 1
    // here.
    settings.IdleUnloadSecs = secs == 0 ? 1 : secs;
  }
  settings.Language = EngineSetting("DICTATION_LANGUAGE", env, file);
  settings.ModelBaseUrl = EngineSetting("DICTATION_MODEL_BASE_URL", env, file);
  return settings;
}

}  // namespace qv::dictation::engine
