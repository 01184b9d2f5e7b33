#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The shared .env file of KEY=value lines as the shell reads it. Nothing here fails: every problem is a
// warning in the result, and the rest of the file still applies.
namespace qv::startup {

// Keys in byte order, one value each.
using EnvValues = std::map<std::string, std::string, std::less<>>;

struct EnvFile {
  EnvValues Values;
  // Full sentences that name the file, in the order found.
  std::vector<std::string> Warnings;
};

struct ParsedEnv {
  EnvValues Values;
  // Each begins with the word "line" and does not name the file.
  std::vector<std::string> Warnings;
};

// The lines of a text split at line feeds, each without the carriage return before its feed; no empty line
// follows a final feed.
std::vector<std::string_view> SplitEnvLines(std::string_view text);

// One line of the grammar: blank or a comment, a line without "=", or an assignment whose key and value are
// trimmed (the value still in its quotes), with "export " taken off.
struct EnvLine {
  enum class Form { kNothing, kNoAssignment, kAssignment };
  Form Kind = Form::kNothing;
  std::string_view Key;
  std::string_view Value;
};
EnvLine ReadEnvLine(std::string_view line);

// The line grammar alone: comments, "export ", one pair of matching quotes; the last line of a key wins.
ParsedEnv ParseEnvText(std::string_view text);

// A missing file is empty and gives no warning; one that cannot be read gives one warning.
EnvFile ReadEnvFile(const std::string& path);
EnvValues ReadEnvValues(const std::string& path);

// The values of the private cluster's connection file, only when they set PGPORT (even to "").
std::optional<EnvValues> ReadClusterEnv(const std::string& path);

// The value of `key`, or nothing when absent.
std::optional<std::string_view> Lookup(const EnvValues& values, std::string_view key);

struct PortSetting {
  uint16_t Port = 0;
  std::optional<std::string> Warning;
};

// A port from 1 to 65535 with an optional "+"; a blank or absent value takes the default silently.
PortSetting EnvPort(const EnvValues& values, std::string_view key, uint16_t fallback);

inline constexpr uint16_t kDefaultWebPort = 3200;
inline constexpr uint16_t kDefaultWorkerPort = 8000;

struct ServicePorts {
  uint16_t WebPort = kDefaultWebPort;
  uint16_t WorkerPort = kDefaultWorkerPort;
  std::vector<std::string> Warnings;
};

// WEB_PORT and WORKER_PORT; two equal ports move the worker's, so the two always differ.
ServicePorts ReadServicePorts(const EnvValues& values);

// DATABASE_URL of `fallback` when `primary` has none or an empty one, and `fallback`'s is not empty.
std::optional<std::string> FallbackDatabaseUrl(const EnvValues& primary, const EnvValues& fallback);

// At most `limit` characters: a longer text keeps `limit` - 1 and ends in "…".
std::string ShortenText(std::string_view text, size_t limit);

}  // namespace qv::startup
