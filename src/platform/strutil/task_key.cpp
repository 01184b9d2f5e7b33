#include "platform/strutil/task_key.h"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"

namespace qv::strutil {
namespace {

constexpr size_t kMaxKeyLength = 64;
constexpr size_t kMaxSafeKeyBytes = 128;
constexpr size_t kMaxRepoCodeLength = 4;
constexpr size_t kAbbreviatedLength = 3;
constexpr size_t kMaxNameWords = 4;
constexpr size_t kMaxNameLength = 36;

constexpr std::string_view kOwnRepoCode = "QVK";
constexpr std::string_view kFallbackName = "TASK";

constexpr std::string_view kStopWords[] = {"a",    "an", "the", "to", "of",   "for",  "and",   "or",
                                           "in",   "on", "at",  "by", "with", "from", "into",  "that",
                                           "this", "it", "is",  "be", "as",   "we",   "should"};

// The characters of `text` that `keep` accepts.
std::string Only(std::string_view text, bool (*keep)(char32_t)) {
  std::string kept;
  for (char32_t rune : utf8::Runes(text)) {
    if (keep(rune)) utf8::Append(kept, rune);
  }
  return kept;
}

std::string Initials(std::string_view name) {
  const auto separates = [](char32_t rune) {
    return rune == '-' || rune == '.' || rune == '_' || utf8::IsSpace(rune);
  };
  std::string initials;
  for (std::string_view part : FieldsFunc(name, separates)) {
    initials += Only(Cap(part, 1), utf8::IsLetterOrDigit);
  }
  return ToUpper(initials);
}

std::string CamelCaseCapitals(std::string_view name) {
  return std::ranges::any_of(utf8::Runes(name), utf8::IsLower) ? Only(name, utf8::IsUpper) : "";
}

std::string Shorten(std::string_view name, size_t limit) { return TrimRight(Cap(name, limit), "-"); }

// A title that was copied from a key must not repeat the codes.
std::string_view WithoutLeadingCodes(std::string_view name, const std::string& repo,
                                     const std::string& type) {
  while (true) {
    const std::string_view stripped = TrimPrefix(TrimPrefix(name, repo + "-"), type + "-");
    if (stripped == name) return name;
    name = stripped;
  }
}

}  // namespace

std::string FormatTaskKey(std::string_view repo_name, std::string_view task_type, std::string_view title,
                          int64_t number) {
  const std::string repo = RepoAbbreviation(repo_name);
  const std::string type = TaskTypeAbbreviation(task_type);
  const std::string prefix = fmt::format("{}-{}-", repo, type);
  const std::string suffix = fmt::format("-{}", std::max<int64_t>(number, 1));
  const std::string name = Or(WithoutLeadingCodes(CleanTaskName(title), repo, type), kFallbackName);
  return prefix + Shorten(name, kMaxKeyLength - utf8::Count(prefix) - suffix.size()) + suffix;
}

std::string FormatWorkflowKey(std::string_view repo_name, int64_t workflow_id) {
  return fmt::format("WF-{}-{}", RepoAbbreviation(repo_name), workflow_id);
}

std::string RepoAbbreviation(std::string_view repo_name) {
  const std::string_view name = Trim(repo_name);
  if (IsOneOf(ToLower(name), {"qvk", "quorvan", "quorvantelisk"})) return std::string(kOwnRepoCode);

  const std::string letters = ToUpper(Only(name, utf8::IsLetterOrDigit));
  const bool short_enough = utf8::Count(letters) <= kMaxRepoCodeLength;
  if (short_enough && letters == name) return Or(letters, kOwnRepoCode);

  for (const std::string& code : {Initials(name), CamelCaseCapitals(name)}) {
    if (utf8::Count(code) >= 2) return Cap(code, kMaxRepoCodeLength);
  }
  return short_enough ? Or(letters, kOwnRepoCode) : Cap(letters, kAbbreviatedLength);
}

std::string TaskTypeAbbreviation(std::string_view task_type) {
  static const StringMap<std::string> kCodes = {
      {"c", "C"},        {"code", "C"},     {"coding", "C"}, {"r", "R"},
      {"research", "R"}, {"s", "S"},        {"skill", "S"},  {"t", "T"},
      {"test", "T"},     {"a", "A"},        {"admin", "A"},  {"sc", "SCR"},
      {"scr", "SCR"},    {"script", "SCR"}, {"wf", "WF"},    {"workflow", "WF"},
  };
  if (const std::string* code = FindOrNull(kCodes, TrimLower(task_type))) return *code;
  return Or(Cap(ToUpper(Trim(task_type)), kAbbreviatedLength), "C");
}

std::string CleanTaskName(std::string_view title) {
  const auto separates = [](char32_t rune) {
    return rune >= 0x80 || !ascii::IsAlnum(static_cast<char>(rune));
  };
  std::vector<std::string> words;
  for (std::string_view word : FieldsFunc(title, separates)) {
    if (words.empty() || !Contains(kStopWords, ToLower(word))) words.push_back(ToUpper(word));
    if (words.size() == kMaxNameWords) break;
  }
  return Or(Shorten(Join(words, "-"), kMaxNameLength), kFallbackName);
}

bool SafeLogKey(std::string_view task_key) {
  // Windows' rules on every system, so that a drive prefix is refused everywhere.
  return !task_key.empty() && task_key.size() <= kMaxSafeKeyBytes && !ContainsAnyChar(task_key, "/\\") &&
         !task_key.contains('\0') && !task_key.contains("..") && path::kWindows.Base(task_key) == task_key;
}

std::string SafeTaskDir(std::string_view task_key) {
  std::string name;
  for (const char32_t rune : utf8::Runes(task_key)) {
    const char c = rune < 0x80 ? static_cast<char>(rune) : '-';
    name += ascii::IsAlnum(c) || c == '.' || c == '_' ? c : '-';
  }
  return Or(Trim(name, "-._"), "task");
}

std::string TaskDiskName(std::string_view task_key) {
  // "." makes a harmless log file, but its result folder would be the one that holds all the others.
  return SafeLogKey(task_key) && task_key != "." ? std::string(task_key) : SafeTaskDir(task_key);
}

}  // namespace qv::strutil
