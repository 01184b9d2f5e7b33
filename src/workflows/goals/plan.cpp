/*
 * Turns a model's free-text answer into a checked list of items, and cuts a long document into
 * parts small enough to plan one at a time. ParseExpandPlanMin reads an answer through
 * ParseJSONBlock and tidies its items, MergePlans joins the plans of several parts into one list,
 * and RenderItemContent writes an item out as markdown. Item numbers are 1-based places in the
 * list and DependsOn refers to them, so MergePlans shifts both together.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "workflows/goals/goals.h"
#include "workflows/goals/limits.h"

namespace qv::goals {
namespace {

constexpr std::string_view kCouldNotSplit = "the model could not split this into two or more atomic tasks";

// Keeps the dependencies that name another item among the first `count`.
std::vector<int64_t> KeptDependencies(const std::vector<int64_t>& depends_on, int64_t own, int64_t count) {
  std::vector<int64_t> kept;
  for (const int64_t d : depends_on) {
    // With own 2 and count 3, {0, 2, 3, 5} becomes {3}. Order and repeats stay as given.
    if (d >= 1 && d <= count && d != own) kept.push_back(d);
  }
  return kept;
}

}  // namespace

std::optional<json::Object> ParseJSONBlock(std::string_view text) {
  // The greedy match runs to the last closing brace before a fence, so nested objects stay whole;
  // (?s) lets it cross line breaks.
  static const Regex kFenced(R"((?s)```(?:json)?\s*(\{.*\})\s*```)");
  static const Regex kBare(R"((?s)\{.*\})");
  if (text.empty()) return std::nullopt;
  const std::string_view trimmed = Trim(text);
  std::string candidate(trimmed);
  if (const auto fenced = kFenced.Find(trimmed)) {
    candidate = fenced->Str(1);
  } else if (const auto bare = kBare.Find(trimmed)) {
    candidate = bare->Str();
  }
  Result<json::Value> parsed = json::Parse(candidate);
  if (!parsed) return std::nullopt;
  const json::Object* object = parsed->AsObject();
  if (object == nullptr) return std::nullopt;
  // Returns a copy, since the object belongs to the local parse result.
  return *object;
}

std::optional<ExpandPlan> ParseExpandPlanMin(std::string_view answer, size_t min_items) {
  const std::optional<json::Object> object = ParseJSONBlock(answer);
  if (!object) return std::nullopt;
  Result<ExpandPlan> decoded = json::Decode<ExpandPlan>(json::Encode(*object));
  if (!decoded) return std::nullopt;
  ExpandPlan plan{.Leaf = decoded->Leaf, .Reason = std::string(Trim(decoded->Reason))};
  // A leaf carries no items, so those sent along with it are dropped here.
  if (plan.Leaf) return plan;

  for (ExpandChild& item : decoded->Items) {
    if (plan.Items.size() == kMaxItems) break;
    item.Title = std::string(Trim(item.Title));
    item.Description = std::string(Trim(item.Description));
    item.Acceptance = std::string(Trim(item.Acceptance));
    if (item.Title.empty() && item.Description.empty()) continue;
    // The number is the place among the kept items: after two of them, an untitled one becomes "3.
    // Step".
    if (item.Title.empty()) item.Title = fmt::format("{}. Step", plan.Items.size() + 1);
    item.Title = Cap(item.Title, kMaxTitle);
    item.Reality = std::clamp<int64_t>(item.Reality, 0, 100);
    plan.Items.push_back(std::move(item));
  }
  // Waits until the list is complete, because its final length is the upper bound for a
  // dependency.
  const auto count = static_cast<int64_t>(plan.Items.size());
  for (int64_t i = 0; i < count; ++i) {
    ExpandChild& item = plan.Items[static_cast<size_t>(i)];
    item.DependsOn = KeptDependencies(item.DependsOn, i + 1, count);
  }
  if (plan.Items.size() < min_items) {
    return ExpandPlan{.Leaf = true,
                      .Reason = plan.Reason.empty() ? std::string(kCouldNotSplit) : plan.Reason};
  }
  return plan;
}

ExpandPlan MergePlans(const std::vector<ExpandPlan>& parts) {
  static const Regex kNumberLabel(R"(^\s*\d+\s*[.)]\s*)");
  ExpandPlan merged;
  int64_t offset = 0;
  for (const ExpandPlan& part : parts) {
    const auto part_count = static_cast<int64_t>(part.Items.size());
    for (const ExpandChild& item : part.Items) {
      if (merged.Items.size() == kMaxItems) break;
      const auto number = static_cast<int64_t>(merged.Items.size()) + 1;
      ExpandChild renumbered = item;
      renumbered.DependsOn.clear();
      for (const int64_t d : item.DependsOn) {
        // Shifts a part's own number to its place in the whole list: after a first part of 3
        // items, a dependency on 1 in the second part becomes 4.
        const int64_t global = offset + d;
        if (global > offset && global <= offset + part_count && global != number) {
          renumbered.DependsOn.push_back(global);
        }
      }
      const std::string bare = kNumberLabel.ReplaceAllLiteral(item.Title, "");
      // The old label goes before the new one is added, so "2) Add route" as fifth item reads "5.
      // Add route". Capping comes last and cuts the end, not the number.
      renumbered.Title = Cap(fmt::format("{}. {}", number, bare), kMaxTitle);
      merged.Items.push_back(std::move(renumbered));
    }
    offset += part_count;
  }
  merged.Reason = fmt::format("read in {} passes over a long document; {} atomic items", parts.size(),
                              merged.Items.size());
  if (merged.Items.size() < kMinItems) return ExpandPlan{.Leaf = true, .Reason = std::string(kCouldNotSplit)};
  return merged;
}

// Packs whole lines into parts of at most `limit` characters, which must be above 0. Text that
// fits comes back untouched; otherwise each part is trimmed.
std::vector<std::string> SplitDocument(std::string_view text, size_t limit) {
  if (utf8::Count(text) <= limit) return {std::string(text)};
  std::vector<std::string> parts;
  std::string buffer;
  size_t buffered = 0;
  const auto flush = [&] {
    const std::string_view part = Trim(buffer);
    if (!part.empty()) parts.emplace_back(part);
    buffer.clear();
    buffered = 0;
  };
  size_t start = 0;
  while (start < text.size()) {
    const size_t newline = text.find('\n', start);
    const size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    size_t chars = utf8::Count(line);
    if (chars > limit) {
      // Earlier lines go out first, to keep the parts in document order. With a limit of 10, a
      // line of 25 characters then gives two pieces of 10, and the last 5 start the next buffer.
      flush();
      while (chars > limit) {
        const size_t cut = utf8::Offset(line, limit);
        if (const std::string_view piece = Trim(line.substr(0, cut)); !piece.empty())
          parts.emplace_back(piece);
        line.remove_prefix(cut);
        chars -= limit;
      }
    }
    if (buffered + chars > limit) flush();
    buffer += line;
    buffered += chars;
  }
  flush();
  // Text of nothing but whitespace leaves no parts; returning it whole means the result is never
  // empty.
  if (parts.empty()) return {std::string(text)};
  return parts;
}

std::string RenderItemContent(const ExpandChild& item) {
  std::string content = item.Description;
  if (!item.Acceptance.empty()) {
    if (!content.empty()) content += "\n\n";
    content += "**Acceptance:** " + item.Acceptance;
  }
  if (!item.DependsOn.empty()) {
    content += "\n\n**Depends on:** " + fmt::format("{}", fmt::join(item.DependsOn, ", "));
  }
  return content;
}

}  // namespace qv::goals
