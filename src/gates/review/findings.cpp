/*
 * Turns the text written by a reviewer or a fixer into checked records. ParseFindings unwraps the
 * JSON, converts each list item through FindingFrom, sorts the results into accepted and dropped,
 * and numbers the accepted ones last. ParseVerdicts relies on those ids to pair answers with
 * findings, so it has to be given findings that already went through numbering. Field conversion
 * is lenient and falls back to empty or 0, whereas a missing title or an unknown severity rejects
 * the finding. Fingerprint and NormaliseTitle give a finding a name that survives changes of line,
 * digits, case and spacing.
 */
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "gates/review/review.h"
#include "platform/coerce/coerce.h"

namespace qv::review {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kFence = "```";

// A reviewer's word for how bad a finding is, and the severity it becomes.
const std::unordered_map<std::string_view, std::string_view>& SeverityWords() {
  // The keys are lower case, so a word must be lowered before it is looked up. A word that is not
  // listed rejects the finding.
  static const std::unordered_map<std::string_view, std::string_view> words = {
      {"blocking", kSeverityBlocking}, {"critical", kSeverityBlocking}, {"high", kSeverityBlocking},
      {"blocker", kSeverityBlocking},  {"error", kSeverityBlocking},    {"major", kSeverityBlocking},
      {"minor", kSeverityMinor},       {"medium", kSeverityMinor},      {"low", kSeverityMinor},
      {"nit", kSeverityMinor},         {"info", kSeverityMinor},        {"warning", kSeverityMinor},
      {"suggestion", kSeverityMinor},
  };
  return words;
}

// The JSON a reviewer wrote, without the prose or the fence it may sit in.
std::string_view UnwrapJSON(std::string_view text) {
  text = Trim(TrimPrefix(text, kBom));
  // Text that is valid as it stands is returned before the search for wrappers, so a "<json>" or a
  // fence quoted inside a string value does not get cut out of it.
  if (json::Valid(text)) return text;
  if (size_t open = text.find("<json>"); open != std::string_view::npos) {
    // Searching for the closing tag from the end keeps a "</json>" inside a string value from
    // ending the payload early. The 6 is the length of "<json>".
    size_t close = text.rfind("</json>");
    if (close != std::string_view::npos && close > open) {
      text = Trim(text.substr(open + 6, close - open - 6));
    }
  }
  // This runs after the tags are removed, so a fence inside the tags is unwrapped as well. The
  // rest of the opening line, such as "json", goes with the fence, and the last fence is taken as
  // the closing one so that fences within the JSON survive.
  if (text.starts_with(kFence)) {
    text.remove_prefix(kFence.size());
    if (size_t newline = text.find('\n'); newline != std::string_view::npos) text.remove_prefix(newline + 1);
    if (size_t close = text.rfind(kFence); close != std::string_view::npos) text = text.substr(0, close);
    text = Trim(text);
  }
  return text;
}

// The first of `keys` that is present and not null.
const json::Value* Pick(const json::Object& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* value = object.Find(key);
    // A null lets the next alias be tried, but an empty string counts as present: a path of ""
    // beside a file of "b" gives "".
    if (value != nullptr && !value->IsNull()) return value;
  }
  return nullptr;
}

// Numbers become text, so an id of 7 reads "7" and a title of 2.5 reads "2.5". Booleans, lists and
// objects become "", which for a title means rejection.
std::string Str(const json::Value* value) {
  if (value == nullptr) return {};
  if (value->IsString()) return std::string(Trim(value->String()));
  if (value->IsNumber()) {
    if (std::optional<int64_t> whole = value->AsInt()) return std::to_string(*whole);
    return FormatDouble(value->Double());
  }
  return {};
}

struct LineRange {
  int64_t Line = 0;
  int64_t End = 0;
};

LineRange LineRangeOf(const json::Value* value) {
  if (value == nullptr) return {};
  if (value->IsString()) {
    // An en dash is read as a hyphen, so both spellings of "12-15" give 12 and 15. An end that is
    // not a number is dropped while the start is kept: "12-x" gives 12 and 0.
    std::string text = ReplaceAll(value->String(), "\u2013", "-");
    if (auto [before, after, found] = Cut(text, "-"); found) {
      std::optional<int64_t> first = coerce::Int(json::Value(std::string(before)));
      if (!first || *first <= 0) return {};
      return {*first, coerce::Int(json::Value(std::string(after))).value_or(0)};
    }
  }
  std::optional<int64_t> whole = coerce::Int(*value);
  if (!whole || *whole <= 0) return {};
  return {*whole, 0};
}

std::optional<int64_t> ConfidenceOf(const json::Value* value) {
  // Booleans are turned away before coercion, so that true means no confidence given rather than a
  // number.
  if (value == nullptr || value->IsBool()) return std::nullopt;
  std::optional<double> number;
  if (std::string_view text = value->IsString() ? Trim(value->String()) : ""; text.ends_with('%')) {
    number = coerce::Float(json::Value(std::string(text.substr(0, text.size() - 1))));
  } else {
    number = coerce::Float(*value);
    // A plain number above 0 and up to 1 is a fraction: 0.85 becomes 85 and 1 becomes 100, while 2
    // stays 2. The percent branch skips this, so "0.5%" stays 0.5 and rounds to 1.
    if (number && *number > 0 && *number <= 1) *number *= 100;
  }
  // This must come before the cast below, since clamping leaves NaN as it is and converting NaN to
  // an integer is undefined.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return static_cast<int64_t>(std::round(std::clamp(*number, 0.0, 100.0)));
}

// The finding an object describes, and the reason it is rejected ("" when it is accepted).
std::pair<Finding, std::string> FindingFrom(const json::Object& object) {
  Finding finding;
  finding.ID = Str(Pick(object, {"id"}));
  finding.Path = Str(Pick(object, {"path", "file"}));
  finding.Title = Str(Pick(object, {"title", "shortDescription"}));
  finding.Body = Str(Pick(object, {"body", "fullDescription"}));
  finding.Category = Str(Pick(object, {"category"}));
  finding.Evidence = Str(Pick(object, {"evidence"}));
  finding.Suggestion = Str(Pick(object, {"suggestion"}));
  LineRange range = LineRangeOf(Pick(object, {"line", "lineStart"}));
  finding.Line = range.Line;
  finding.LineEnd = range.End;
  if (const json::Value* end = Pick(object, {"line_end", "lineEnd"})) {
    // A separate end field overrides the end from a "12-15" range, but just when it is a positive
    // number.
    if (std::optional<int64_t> value = coerce::Int(*end); value && *value > 0) finding.LineEnd = *value;
  }
  // Afterwards LineEnd is either 0 or greater than Line. "15-12" and a range of 3 to 3 both end up
  // with 0.
  if (finding.Line >= finding.LineEnd) finding.LineEnd = 0;
  finding.Confidence = ConfidenceOf(Pick(object, {"confidence"}));
  finding.Severity = ToLower(Str(Pick(object, {"severity"})));

  // The title is checked first, so a finding with both faults is reported as having no title. A
  // rejected finding keeps the reviewer's own severity word, in lower case.
  if (finding.Title.empty()) return {std::move(finding), std::string(kNoTitle)};
  auto word = SeverityWords().find(finding.Severity);
  if (word == SeverityWords().end()) return {std::move(finding), std::string(kBadSeverity)};
  finding.Severity = word->second;
  return {std::move(finding), ""};
}

// Keeps the first use of each id and numbers the rest "f<position>", skipping ids that are taken.
void AssignIDs(std::vector<Finding>& findings) {
  // All given ids are collected before any number is handed out, so a generated id cannot take one
  // that a later finding brings along: an unnamed finding followed by "f1" becomes "f2" and "f1".
  std::set<std::string, std::less<>> taken;
  for (const Finding& finding : findings) {
    if (!finding.ID.empty()) taken.insert(finding.ID);
  }
  std::set<std::string, std::less<>> used;
  for (size_t i = 0; i < findings.size(); ++i) {
    std::string& id = findings[i].ID;
    if (!id.empty() && !used.contains(id)) {
      used.insert(id);
      continue;
    }
    // Numbering starts at the finding's own position, so the ids "", "a", "a" become "f1", "a",
    // "f3".
    size_t k = i + 1;
    while (taken.contains("f" + std::to_string(k))) ++k;
    id = "f" + std::to_string(k);
    taken.insert(id);
    used.insert(id);
  }
}

struct VerdictsFile {
  std::vector<Verdict> Verdicts;

  static void Fields(auto& self, auto&& field) { field("verdicts", self.Verdicts); }
};

}  // namespace

ParsedFindings ParseFindings(std::string_view bytes) {
  ParsedFindings parsed;
  Result<json::Value> document = json::Parse(UnwrapJSON(bytes));
  if (!document) {
    parsed.Problem = Errorf("findings file is not valid JSON: {}", document.error());
    return parsed;
  }
  const json::Array* list = document->AsArray();
  // The pointer refers into `document`, which has to outlive the loop below.
  if (list == nullptr && document->IsObject()) list = (*document)["findings"].AsArray();
  if (list == nullptr) {
    parsed.Problem = Error("findings file has no \"findings\" array");
    return parsed;
  }

  for (const json::Value& item : *list) {
    const json::Object* object = item.AsObject();
    if (object == nullptr) {
      parsed.Dropped.push_back({.Finding = {}, .Reason = std::string(kNotObject)});
      continue;
    }
    auto [finding, reason] = FindingFrom(*object);
    if (reason.empty()) {
      parsed.Accepted.push_back(std::move(finding));
    } else {
      parsed.Dropped.push_back({.Finding = std::move(finding), .Reason = std::move(reason)});
    }
  }

  // An empty list is a valid answer. A list that lost all its items is an error, because its empty
  // Accepted would otherwise look just like a review that found nothing.
  if (!list->empty() && parsed.Accepted.empty()) {
    std::vector<std::string_view> reasons;
    for (const Rejected& rejected : parsed.Dropped) reasons.push_back(rejected.Reason);
    parsed.Problem =
        Errorf("every finding was rejected ({}): use a severity of blocking or minor and a non-empty title",
               Join(reasons, ", "));
    return parsed;
  }
  // Rejected items are not counted here: the position in a generated id is the one in Accepted,
  // not the one in the file.
  AssignIDs(parsed.Accepted);
  return parsed;
}

Result<std::vector<Verdict>> ParseVerdicts(std::string_view bytes, const std::vector<Finding>& findings) {
  Result<VerdictsFile> file = json::Decode<VerdictsFile>(bytes);
  if (!file) return Errorf("verdicts file is not valid JSON: {}", file.error());

  std::unordered_map<std::string, Verdict> by_id;
  for (Verdict& verdict : file->Verdicts) {
    verdict.FindingID = Trim(verdict.FindingID);
    verdict.Reply = Trim(verdict.Reply);
    verdict.Action = TrimLower(verdict.Action);
    // One bad action fails the whole file, even when its id belongs to none of the findings.
    if (verdict.Action != kVerdictFixed && verdict.Action != kVerdictDeclined) {
      return Errorf("verdict for {} has action {} (want fixed or declined)", Quoted(verdict.FindingID),
                    Quoted(verdict.Action));
    }
    // When an id is answered twice, the later verdict replaces the earlier one.
    by_id.insert_or_assign(verdict.FindingID, verdict);
  }

  std::vector<Verdict> verdicts;
  std::vector<std::string_view> missing;
  // Walking the findings rather than the map gives the result their order and passes over verdicts
  // for unknown ids.
  for (const Finding& finding : findings) {
    auto found = by_id.find(finding.ID);
    if (found == by_id.end()) {
      missing.push_back(finding.ID);
    } else {
      verdicts.push_back(found->second);
    }
  }
  if (!missing.empty()) return Errorf("no verdict for finding(s) {}", Join(missing, ", "));
  return verdicts;
}

std::string NormaliseTitle(std::string_view title) {
  std::vector<std::string> words(1);
  for (char32_t rune : utf8::Runes(title)) {
    if (utf8::IsDigit(rune)) continue;
    if (utf8::IsSpace(rune)) {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    utf8::Append(words.back(), utf8::ToLower(rune));
  }
  if (words.back().empty()) words.pop_back();
  return Join(words, " ");
}

std::string Fingerprint(const Finding& finding) {
  // The path goes in as written, so "./a.go" and "a.go" give different fingerprints even under the
  // same title.
  return crypto::Sha256Hex(finding.Path + "\n" + NormaliseTitle(finding.Title));
}

}  // namespace qv::review
