/*
 * Reads and updates files of KEY=value lines. Reading and updating share ParseLine, so an update
 * replaces exactly the lines that a reader would take as entries of that key. WriteContext
 * validates first, then reads, rebuilds and replaces the file under one lock, so that writers who
 * take the same lock do not undo each other's changes.
 */
#include "platform/envfile/envfile.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"

namespace qv::envfile {
namespace {

struct Entry {
  std::string_view Key;
  std::string_view Value;
};

std::optional<Entry> ParseLine(std::string_view line) {
  // The line is trimmed but the key is not: "A = v" gives the key "A ", which is invalid, so the
  // line is no entry. The cut is at the first "=", and "A=b=c" has the value "b=c".
  const auto [key, value, found] = Cut(Trim(line), "=");
  if (!found || !IsValidKey(key)) return std::nullopt;
  return Entry{key, Trim(value)};
}

bool IsWrappedIn(std::string_view value, char quote) {
  // A lone quote is both front and back; the length check keeps it as a plain value.
  return value.size() >= 2 && value.front() == quote && value.back() == quote;
}

std::string_view WithoutQuotes(std::string_view value) {
  return IsWrappedIn(value, '"') || IsWrappedIn(value, '\'') ? value.substr(1, value.size() - 2) : value;
}

Status Validate(const Values& updates) {
  for (const auto& [key, value] : updates) {
    if (!IsValidKey(key)) {
      return Errorf("envfile: invalid key {}: it must match [A-Z_][A-Z0-9_]*", Quoted(key));
    }
    // A line break would let one value write further entries: "x\nC=1" would also set C.
    if (ContainsAnyChar(value, "\r\n")) return Errorf("envfile: the value of {} contains a line break", key);
  }
  return {};
}

std::string NewContent(const Values& updates) {
  std::string content;
  for (const auto& [key, value] : updates) content += fmt::format("{}={}\n", key, value);
  return content.empty() ? "\n" : content;
}

std::string UpdatedContent(std::string_view old_content, const Values& updates) {
  std::string content;
  std::set<std::string_view> written;
  // Without the trim, "A=1\n" would split into two lines and gain a blank one with each update. An
  // empty file still counts as one empty line, so its new content starts with "\n".
  for (const std::string_view line : Split(TrimSuffix(old_content, "\n"), "\n")) {
    const auto entry = ParseLine(line);
    // Each duplicate of a key is rewritten, so the last one, which wins, has the new value too.
    if (const auto update = entry ? updates.find(entry->Key) : updates.end(); update != updates.end()) {
      content += FormatLine(update->first, update->second);
      written.insert(update->first);
    } else {
      content.append(line).push_back('\n');
    }
  }
  for (const auto& [key, value] : updates) {
    if (!written.contains(key)) content += FormatLine(key, value);
  }
  return content;
}

}  // namespace

bool IsValidKey(std::string_view key) {
  const auto may_start = [](char c) { return ascii::IsUpper(c) || c == '_'; };
  const auto may_follow = [&](char c) { return may_start(c) || ascii::IsDigit(c); };
  return !key.empty() && may_start(key.front()) && std::ranges::all_of(key, may_follow);
}

std::string FormatLine(std::string_view key, std::string_view value) {
  // A value in single quotes is still wrapped, so that reading strips the outer pair alone and 'x
  // y' comes back with its own quotes.
  const std::string_view quote = value.contains(' ') && !IsWrappedIn(value, '"') ? "\"" : "";
  return fmt::format("{}={}{}{}\n", key, quote, value, quote);
}

Result<Values> Parse(std::string_view path) {
  const Result<std::string> content = os::ReadFile(path);
  if (content.Is(os::kErrNotExist)) return Values();
  if (!content) return content.error();
  return ParseText(*content);
}

Values ParseText(std::string_view content) {
  Values values;
  for (const std::string_view line : Split(content, "\n")) {
    if (const auto entry = ParseLine(line)) values[std::string(entry->Key)] = WithoutQuotes(entry->Value);
  }
  return values;
}

Status WriteContext(const Context& ctx, std::string_view path, const Values& updates) {
  TRY(Validate(updates));
  return atomicfile::WithLock(ctx, path, [&]() -> Status {
    const Result<std::string> old_content = os::ReadFile(path);
    // Only a missing file may count as new. After another read error, going on would replace the
    // existing entries with the updates alone.
    if (!old_content && !old_content.Is(os::kErrNotExist)) return old_content.error();
    const std::string content = old_content ? UpdatedContent(*old_content, updates) : NewContent(updates);
    return atomicfile::Write(path, content, os::kPrivateFile);
  });
}

Status Write(std::string_view path, const Values& updates) {
  return WriteContext(Context::Background(), path, updates);
}

}  // namespace qv::envfile
