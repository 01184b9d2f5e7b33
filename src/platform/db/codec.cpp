#include "platform/db/codec.h"

#include <chrono>

#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/db/storable.h"

namespace qv::db::internal {
namespace {

// The value stays out of the message: it may be a secret.
Error NotA(std::string_view what) { return Errorf("the value is not {}", what); }

// "-04:05:06.7", in seconds.
std::optional<double> ParseClock(std::string_view text) {
  double seconds = 0;
  for (const std::string_view part : Split(TrimLeft(text, "+-"), ":")) {
    const std::optional<double> number = ParseDouble(part);
    if (!number) return std::nullopt;
    seconds = seconds * 60 + *number;
  }
  return text.starts_with('-') ? -seconds : seconds;
}

// "3 days", in seconds, with the lengths of a month and a year that the server's own conversion takes.
std::optional<double> ParseCalendarSpan(std::string_view count, std::string_view unit) {
  const double days = unit.starts_with("day")    ? 1
                      : unit.starts_with("mon")  ? 30
                      : unit.starts_with("year") ? 365.25
                                                 : 0;
  const std::optional<double> number = ParseDouble(count);
  if (!number || days == 0) return std::nullopt;
  return *number * days * 24 * 60 * 60;
}

// Removes one item from the front of an array's text, up to the comma or the closing brace.
std::optional<std::string> TakeItem(std::string_view& rest) {
  std::string item;
  const bool was_quoted = rest.starts_with('"');
  for (bool quoted = false; rest.size() > 1 && (quoted || rest.front() != ','); rest.remove_prefix(1)) {
    if (rest.front() == '"') {
      quoted = !quoted;
      continue;
    }
    if (rest.front() == '\\' && rest.size() > 2) rest.remove_prefix(1);
    item += rest.front();
  }
  if (!was_quoted && item == "NULL") return std::nullopt;
  return item;
}

}  // namespace

std::string Format(std::string_view text) { return StorableText(text); }
std::string Format(float number) { return fmt::format("{}", number); }
std::string Format(double number) { return fmt::format("{}", number); }
std::string Format(Time time) { return FormatISOMicro(time); }
std::string Format(Duration duration) { return fmt::format("{} microseconds", duration / 1us); }
std::string Format(const Decimal& number) { return number.String(); }
std::string Format(const Bytes& bytes) { return "\\x" + HexEncode(bytes.Data); }
std::string Format(Vector vector) { return json::Encode(vector.Values); }

std::string FormatArray(std::span<const Param> items) {
  std::string text = "{";
  for (const Param& item : items) {
    if (text.size() > 1) text += ',';
    text += item.Text ? '"' + ReplaceEach(*item.Text, {{"\\", "\\\\"}, {"\"", "\\\""}}) + '"' : "NULL";
  }
  return text + '}';
}

Status Parse(const Cell& cell, bool& out) {
  const std::optional<bool> value = ParseBool(cell.Text);
  if (!value) return NotA("a boolean");
  out = *value;
  return {};
}

Status Parse(const Cell& cell, double& out) {
  const std::optional<double> value = ParseDouble(cell.Text);
  if (!value) return NotA("a number");
  out = *value;
  return {};
}

Status Parse(const Cell& cell, float& out) {
  double value = 0;
  TRY(Parse(cell, value));
  out = static_cast<float>(value);
  return {};
}

Status Parse(const Cell& cell, std::string& out) {
  out = cell.Text;
  return {};
}

Status Parse(const Cell& cell, Time& out) {
  if (cell.Text.ends_with("infinity")) {
    out = cell.Text.starts_with('-') ? Time::min() : Time::max();
    return {};
  }
  const std::string_view pattern = cell.Type == TypeID::kDate        ? "%Y-%m-%d"
                                   : cell.Type == TypeID::kTimestamp ? "%Y-%m-%d %H:%M:%E*S"
                                                                     : "%Y-%m-%d %H:%M:%E*S%E*z";
  const Result<Time> time = ParseTime(cell.Text, pattern);
  if (!time) return NotA("a time");
  out = *time;
  return {};
}

// "1 year 2 mons -3 days +04:05:06.7"
Status Parse(const Cell& cell, Duration& out) {
  const std::vector<std::string_view> words = Fields(cell.Text);
  double seconds = 0;
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::optional<double> part = i + 1 < words.size()     ? ParseCalendarSpan(words[i], words[i + 1])
                                       : words[i].contains(':') ? ParseClock(words[i])
                                                                : std::nullopt;
    if (!part) return NotA("an interval");
    seconds += *part;
  }
  out = Round(FromSeconds(seconds), 1us);
  return {};
}

Status Parse(const Cell& cell, Decimal& out) {
  Result<Decimal> number = Decimal::Parse(cell.Text);
  if (!number) return NotA("a decimal number");
  out = std::move(*number);
  return {};
}

Status Parse(const Cell& cell, Bytes& out) {
  if (IsJSON(cell.Type) || cell.Null) return Parse(cell, out.Data);
  const std::optional<std::string_view> hex = CutPrefix(cell.Text, "\\x");
  if (!hex) return NotA("a bytea in hex form");
  out.Data = TRY(HexDecode(*hex));
  return {};
}

// A numeric such as a sum may carry a fraction of zeros.
Result<int64_t> ParseInteger(const Cell& cell, int64_t min, uint64_t max) {
  if (cell.Null) return kErrNull;
  const auto [whole, fraction, has_fraction] = Cut(cell.Text, ".");
  const std::optional<int64_t> value = ParseInt(whole);
  if (!value || fraction.find_first_not_of('0') != fraction.npos) return NotA("an integer");
  if (*value < min || std::cmp_greater(*value, max)) return Errorf("{} is out of range", *value);
  return *value;
}

Result<std::vector<std::optional<std::string>>> SplitArray(const Cell& cell) {
  std::vector<std::optional<std::string>> items;
  if (cell.Null || cell.Text == "{}") return items;
  std::string_view rest = cell.Text;
  if (!rest.starts_with('{') || !rest.ends_with('}') || rest.starts_with("{{")) {
    return NotA("an array of one dimension");
  }
  while (rest.size() > 1) {
    rest.remove_prefix(1);
    items.push_back(TakeItem(rest));
  }
  return items;
}

}  // namespace qv::db::internal
