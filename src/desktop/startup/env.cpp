/*
 * Reads .env files into key/value maps and interprets a few of their settings. ReadEnvFile loads
 * and repairs the text, ParseEnvText walks it through SplitEnvLines and ReadEnvLine, and the
 * helpers below look up ports and addresses in the result. Bad input does not stop the reading: a
 * faulty line or port becomes a warning and the rest still applies. The line functions return
 * views into the caller's text, which must outlive them; ParseEnvText copies what it keeps.
 */
#include "desktop/startup/env.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/error.h"
#include "os/fs.h"

namespace qv::startup {
namespace {

// The ranges are spelled out so that the locale has no say. A leading digit is accepted.
bool IsKey(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ascii_word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ascii_word) return false;
  }
  return true;
}

// Removes one pair of equal quotes and reads no escapes. The size check keeps a value that is a
// single quote character from being taken for a pair.
std::string_view UnquoteValue(std::string_view value) {
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

// Empty lines are kept so that the caller's line numbers stay right, but a final line feed adds no
// further line. A carriage return is dropped only before a line feed: "a\r\nb\r" gives "a" and
// "b\r".
std::vector<std::string_view> SplitEnvLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// Splits at the first equals sign, so "export A = b=c" gives the key "A" and the value "b=c". A #
// counts as a comment only at the start of a line; later it is part of the value.
EnvLine ReadEnvLine(std::string_view raw) {
  std::string_view line = Trim(raw);
  if (line.empty() || line.front() == '#') return {};
  if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return {.Kind = EnvLine::Form::kNoAssignment};
  return {.Kind = EnvLine::Form::kAssignment,
          .Key = Trim(line.substr(0, equals)),
          .Value = Trim(line.substr(equals + 1))};
}

ParsedEnv ParseEnvText(std::string_view text) {
  ParsedEnv parsed;
  // Left in place, the mark would become part of the first key, which IsKey would then reject.
  if (text.starts_with(utf8::kByteOrderMark)) text.remove_prefix(utf8::kByteOrderMark.size());
  size_t number = 0;
  for (const std::string_view raw : SplitEnvLines(text)) {
    ++number;
    const EnvLine line = ReadEnvLine(raw);
    if (line.Kind == EnvLine::Form::kNothing) continue;
    if (line.Kind == EnvLine::Form::kNoAssignment) {
      parsed.Warnings.push_back(fmt::format("line {} is not KEY=value; ignored", number));
      continue;
    }
    if (!IsKey(line.Key)) {
      parsed.Warnings.push_back(
          fmt::format("line {}: the name before = may use only letters, digits and _; ignored", number));
      continue;
    }
    // The last of several lines with the same key wins. Quotes come off after the trimming, so
    // blanks inside them survive.
    parsed.Values.insert_or_assign(std::string(line.Key), std::string(UnquoteValue(line.Value)));
  }
  return parsed;
}

EnvFile ReadEnvFile(const std::string& path) {
  EnvFile file;
  auto bytes = os::ReadFile(path);
  if (!bytes) {
    // A file that does not exist is a normal case and gives no values and no warning; any other
    // failure is reported.
    if (bytes.error().Is(os::kErrNotExist)) return file;
    file.Warnings.push_back(
        fmt::format("{} cannot be read ({}); its settings are not applied", path, bytes.error().Message()));
    return file;
  }
  // Checked before the next line, which may move the bytes away.
  const bool valid = utf8::IsValid(*bytes);
  const std::string text = valid ? std::move(*bytes) : utf8::Repair(*bytes);
  ParsedEnv parsed = ParseEnvText(text);
  file.Values = std::move(parsed.Values);
  if (!valid) {
    file.Warnings.push_back(fmt::format(
        "{} is not saved as UTF-8; characters outside ASCII may be wrong — save it as UTF-8", path));
  }
  for (const std::string& warning : parsed.Warnings)
    file.Warnings.push_back(fmt::format("{} {}", path, warning));
  return file;
}

// Drops the warnings, so it suits callers that have no place to show them.
EnvValues ReadEnvValues(const std::string& path) { return ReadEnvFile(path).Values; }

std::optional<EnvValues> ReadClusterEnv(const std::string& path) {
  EnvValues values = ReadEnvValues(path);
  // PGPORT being present is what marks the file as usable; its value is not checked here.
  if (!values.contains("PGPORT")) return std::nullopt;
  return values;
}

// The view points into the map's own string and ends with that entry.
std::optional<std::string_view> Lookup(const EnvValues& values, std::string_view key) {
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return std::string_view(found->second);
}

// A missing or blank value gives the fallback silently; anything else that is no port gives it
// with a warning. "+08080" is read as 8080, while "0" and "70000" are refused.
PortSetting EnvPort(const EnvValues& values, std::string_view key, uint16_t fallback) {
  const auto value = Lookup(values, key);
  if (!value) return {.Port = fallback};
  const std::string_view trimmed = Trim(*value);
  if (trimmed.empty()) return {.Port = fallback};
  const std::string_view digits = trimmed.starts_with('+') ? trimmed.substr(1) : trimmed;
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits) {
    // Leading zeros are allowed, so the digits may be more than five.
    const std::string_view significant = TrimLeft(digits, "0");
    // All zeros leave nothing here. The limit of five digits keeps a very long number from
    // reaching ParseUint.
    if (!significant.empty() && significant.size() <= 5) {
      const auto number = ParseUint(significant);
      if (number && *number >= 1 && *number <= 65535) return {.Port = static_cast<uint16_t>(*number)};
    }
  }
  return {.Port = fallback,
          .Warning = fmt::format("{}={} in .env is not a port (1-65535); using {}", key,
                                 ShortenText(trimmed, 60), fallback)};
}

ServicePorts ReadServicePorts(const EnvValues& values) {
  ServicePorts ports;
  PortSetting web = EnvPort(values, "WEB_PORT", kDefaultWebPort);
  PortSetting worker = EnvPort(values, "WORKER_PORT", kDefaultWorkerPort);
  ports.WebPort = web.Port;
  ports.WorkerPort = worker.Port;
  if (web.Warning) ports.Warnings.push_back(std::move(*web.Warning));
  if (worker.Warning) ports.Warnings.push_back(std::move(*worker.Warning));
  // The dashboard keeps the shared port and the worker moves: to its own default, or to the
  // dashboard's default when the shared port is the worker's.
  if (ports.WebPort == ports.WorkerPort) {
    const uint16_t shared = ports.WebPort;
    ports.WorkerPort = shared == kDefaultWorkerPort ? kDefaultWebPort : kDefaultWorkerPort;
    ports.Warnings.push_back(fmt::format("WEB_PORT and WORKER_PORT in .env are both {}; the worker uses {}",
                                         shared, ports.WorkerPort));
  }
  return ports;
}

std::optional<std::string> FallbackDatabaseUrl(const EnvValues& primary, const EnvValues& fallback) {
  const auto own = Lookup(primary, "DATABASE_URL");
  // An empty value counts as not set, but one of blanks only counts as set, as nothing is trimmed
  // here.
  if (own && !own->empty()) return std::nullopt;
  const auto other = Lookup(fallback, "DATABASE_URL");
  if (!other || other->empty()) return std::nullopt;
  return std::string(*other);
}

// The limit counts characters, not bytes, and includes the ellipsis: "abcdefg" with a limit of 5
// becomes "abcd…". Cutting at utf8::Offset keeps a multi-byte character whole.
std::string ShortenText(std::string_view text, size_t limit) {
  // Without this, limit - 1 below would wrap around to a huge number.
  if (limit == 0) return {};
  if (utf8::Count(text) <= limit) return std::string(text);
  std::string shortened(text.substr(0, utf8::Offset(text, limit - 1)));
  shortened += "…";
  return shortened;
}

}  // namespace qv::startup
