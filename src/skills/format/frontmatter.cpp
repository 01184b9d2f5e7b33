/*
 * Reads the header of a SKILL.md line by line, as a small subset of YAML. SplitFrontmatter
 * separates block and body; ParseFrontmatterEntries then walks the lines, giving each first-column
 * key the continuation lines below it. ParseFrontmatter and ParseYAMLList work on those entries,
 * one for scalars by key and one for lists. ParseAgentsYAML does not use them and keeps track of
 * sections itself.
 */
#include "skills/format/frontmatter.h"

#include <span>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "skills/format/scalar.h"

namespace qv::skills {
namespace {

constexpr std::string_view kDelimiter = "---";

bool IsTopLevel(std::string_view line) { return IndentOf(line) == 0 && !IsBlank(line); }
bool IsComment(std::string_view line) { return Trim(line).starts_with('#'); }

// The lines at the front of `rest` that belong to the entry above them. A list written in the first column
// comes back indented, so that it reads like any other.
std::vector<std::string> Continuation(std::span<const std::string> rest, bool may_be_list) {
  std::vector<std::string> lines;
  bool flush_list = false;
  for (const std::string& line : rest) {
    if (IsTopLevel(line)) {
      // A list in the first column can belong only to a key with nothing after its colon; after
      // "k: 1" it ends the entry.
      if (!may_be_list || !IsSeqItem(line)) break;
      // Stays set, so that lines nested under an item move by the same two columns: "- a" and "
      // x: 1" become "  - a" and "    x: 1".
      flush_list = true;
    }
    lines.push_back(flush_list && !IsBlank(line) ? "  " + line : line);
  }
  while (!lines.empty() && IsBlank(lines.back())) lines.pop_back();
  return lines;
}

// The pieces are views into `entry`, which has to outlive them.
std::vector<std::string_view> ListPieces(const FrontmatterEntry& entry) {
  if (const auto flow = CutPrefix(entry.Raw, "[")) return Split(TrimSuffix(*flow, "]"), ",");
  if (!entry.Raw.empty()) return Split(entry.Value, ",");
  std::vector<std::string_view> pieces;
  for (const std::string_view line : Split(entry.Block, "\n")) {
    if (const auto item = CutPrefix(Trim(line), "-")) pieces.push_back(*item);
  }
  return pieces;
}

}  // namespace

FrontmatterSplit SplitFrontmatter(std::string_view text) {
  std::string whole = ReplaceAll(TrimPrefix(text, utf8::kByteOrderMark), "\r\n", "\n");
  // The opening line need only begin with the hyphens, so "---yaml" opens a block, while the
  // closing line must be exactly "---" once trimmed.
  if (whole.starts_with(kDelimiter)) {
    std::vector<std::string> lines;
    // The closing test comes before the loop looks at Found again, so a final "---" without a line
    // end still closes the block. If none closes it, the collected lines are dropped and the whole
    // text becomes the body.
    for (Halves<std::string_view> next = Cut(whole, "\n"); next.Found;) {
      next = Cut(next.After, "\n");
      if (Trim(next.Before) == kDelimiter) return {std::move(lines), std::string(Trim(next.After)), true};
      lines.emplace_back(next.Before);
    }
  }
  return {.Body = std::move(whole)};
}

Frontmatter ParseFrontmatterEntries(std::string_view text) {
  FrontmatterSplit split = SplitFrontmatter(text);
  Frontmatter parsed{.Body = std::move(split.Body)};
  for (std::span<const std::string> rest = split.Lines; !rest.empty();) {
    const std::string& line = rest.front();
    rest = rest.subspan(1);
    const auto [key, after, found] = Cut(line, ":");
    if (!IsTopLevel(line) || IsComment(line) || !found) continue;

    FrontmatterEntry entry{.Key = std::string(Trim(key)), .Raw = std::string(Trim(after))};
    const std::vector<std::string> continuation = Continuation(rest, entry.Raw.empty());
    // Continuation yields one element per line it takes, so its size is the number to skip.
    // Trailing blank lines it gave back are passed over by the next rounds.
    rest = rest.subspan(continuation.size());
    entry.Block = Join(continuation, "\n");
    entry.Value = entry.Raw.empty() ? entry.Block : ContinuedScalar(entry.Raw, continuation);
    parsed.Entries.push_back(std::move(entry));
  }
  return parsed;
}

StringMap<std::string> ParseFrontmatter(std::string_view text) {
  StringMap<std::string> values;
  for (FrontmatterEntry& entry : ParseFrontmatterEntries(text).Entries) {
    values[ToLower(entry.Key)] = std::move(entry.Value);
  }
  return values;
}

bool IsSeqItem(std::string_view line) {
  line = Trim(line);
  return line == "-" || line.starts_with("- ") || line.starts_with("-\t");
}

std::vector<std::string> ParseYAMLList(const FrontmatterEntry& entry) {
  // Scalars are read after splitting, so the quotes in 'b,c' do not hold it together: it gives
  // "'b" and "c'".
  std::vector<std::string> items = Transform(ListPieces(entry), ParseScalar);
  std::erase(items, "");
  return items;
}

std::vector<std::string> SplitList(std::string_view text) {
  const auto is_separator = [](char32_t c) { return c == ' ' || c == '\t' || c == ',' || c == '\n'; };
  std::vector<std::string> items = Transform(
      FieldsFunc(text, is_separator), [](std::string_view piece) { return ToLower(Trim(piece, "\"'[]")); });
  std::erase(items, "");
  return Unique(std::move(items));
}

StringMap<std::string> ParseAgentsYAML(std::string_view text) {
  StringMap<std::string> values;
  std::string section;
  for (const std::string_view line : Lines(text)) {
    const auto [key, rest, found] = Cut(line, ":");
    if (!found || IsComment(line)) continue;
    if (IndentOf(line) > 0) {
      // The depth of the indentation is not compared, so deeper levels all land directly under the
      // section. Before any section the key starts with a dot, as in ".x".
      values[section + "." + TrimLower(key)] = ParseScalar(rest);
    } else {
      // Set even when the line has a value, so "policy: p" can be followed by an indented "deep:
      // y", stored as "policy.deep".
      section = TrimLower(key);
      if (!IsBlank(rest)) values[section] = ParseScalar(rest);
    }
  }
  return values;
}

}  // namespace qv::skills
