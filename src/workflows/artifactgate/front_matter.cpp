/*
 * Reads the front matter line by line, with indentation deciding what belongs to what. ParseYaml
 * first drops blank and comment lines and turns tabs into spaces; the other functions count only
 * spaces and rely on that. ParseBlock takes a key, gathers the lines that belong to it, and reads
 * them as joined text, as a list through ParseList, or as a nested map by calling itself.
 * ParseList in turn hands items that are maps back to ParseBlock.
 */
#include "workflows/artifactgate/front_matter.h"

#include <algorithm>
#include <cstddef>

#include "base/regex.h"
#include "base/text.h"

namespace qv::artifactgate {
namespace {

using Lines = std::vector<std::string>;

const Regex& KeyLine() {
  // The colon needs a blank or the end of the line after it. So key:value is no key, and a list
  // item such as std::string stays text.
  static const Regex kKeyLine(R"(^([A-Za-z0-9_.-]+):(?:\s+(.*))?$)");
  return kKeyLine;
}

size_t IndentOf(std::string_view line) {
  size_t blanks = 0;
  while (blanks < line.size() && line[blanks] == ' ') ++blanks;
  return blanks;
}

bool IsItem(std::string_view line) {
  const std::string_view trimmed = Trim(line);
  // The dash must stand alone or be followed by a blank, so -x is not an item.
  return trimmed == "-" || trimmed.starts_with("- ");
}

Lines Dedent(const Lines& lines) {
  // The smallest indent is taken off every line, which keeps the depth between them: 2, 4, 2
  // becomes 0, 2, 0.
  size_t least = std::string::npos;
  for (const std::string& line : lines) least = std::min(least, IndentOf(line));
  Lines out;
  out.reserve(lines.size());
  for (const std::string& line : lines) out.push_back(line.substr(std::min(least, line.size())));
  return out;
}

std::string UnquoteScalar(std::string_view text) {
  // The length test keeps a lone quote character as it is. Escapes inside the quotes are not
  // resolved.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

YamlValue Scalar(std::string_view raw) {
  const std::string_view text = Trim(raw);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    YamlValue list{.Type = YamlValue::Kind::kList};
    const std::string_view inside = Trim(text.substr(1, text.size() - 2));
    // Without this, [] would become a list of one blank text and no longer count as empty.
    if (inside.empty()) return list;
    for (std::string_view piece : Split(inside, ","))
      list.Items.push_back(YamlValue::OfText(UnquoteScalar(Trim(piece))));
    return list;
  }
  return YamlValue::OfText(UnquoteScalar(text));
}

void Put(YamlMap& map, std::string key, YamlValue value) {
  // A repeated key takes the later value but keeps its first place, which holds each key to one
  // entry.
  for (YamlEntry& entry : map) {
    if (entry.Key == key) {
      entry.Value = std::move(value);
      return;
    }
  }
  map.push_back({std::move(key), std::move(value)});
}

YamlMap ParseBlock(const Lines& lines);

YamlValue ParseList(const Lines& lines) {
  // The first line sets the column of the items, so the caller must not pass an empty list. Dashes
  // further in belong to the item above them.
  const size_t base = IndentOf(lines.front());
  std::vector<Lines> items;
  for (const std::string& line : lines) {
    if (IndentOf(line) == base && IsItem(line)) {
      std::string_view first = Trim(line);
      first.remove_prefix(1);
      if (first.starts_with(' ')) first.remove_prefix(1);
      items.push_back({std::string(first)});
    } else if (!items.empty()) {
      // The width of the dash and its blank, so that later keys line up with the first. With a
      // base of 2, the line mode: y indented by 4 ends at column 0, beside name: x. A line with a
      // smaller indent just loses its own blanks.
      const size_t margin = base + 2;
      const bool blank_margin = line.size() >= margin && std::all_of(line.begin(), line.begin() + margin,
                                                                     [](char c) { return c == ' '; });
      items.back().push_back(blank_margin ? line.substr(margin) : line.substr(IndentOf(line)));
    }
  }
  YamlValue list{.Type = YamlValue::Kind::kList};
  for (const Lines& item : items) {
    // A single line without a key is a plain value; an item of several lines is read as a map.
    if (item.size() == 1 && !KeyLine().Matches(item.front())) {
      list.Items.push_back(Scalar(item.front()));
    } else {
      list.Items.push_back({.Type = YamlValue::Kind::kMap, .Entries = ParseBlock(item)});
    }
  }
  return list;
}

YamlMap ParseBlock(const Lines& lines) {
  YamlMap map;
  for (size_t i = 0; i < lines.size();) {
    const std::string& line = lines[i++];
    const auto match = KeyLine().Find(Trim(line));
    if (!match) continue;
    const std::string_view rest = Trim((*match)[2]);
    if (!rest.empty() && rest != "|" && rest != ">") {
      Put(map, match->Str(1), Scalar(rest));
      continue;
    }
    const size_t indent = IndentOf(line);
    Lines value_lines;
    while (i < lines.size() &&
           (IndentOf(lines[i]) > indent || (IndentOf(lines[i]) == indent && IsItem(lines[i])))) {
      value_lines.push_back(lines[i++]);
    }
    YamlValue value;
    if (value_lines.empty()) {
      // A key with nothing below it gets blank text, which IsEmpty reports as empty.
      value = YamlValue::OfText("");
    } else if (rest == "|" || rest == ">") {
      // Each line loses its own indent here, and the sign after the key picks the line feed or the
      // blank that joins them.
      std::vector<std::string_view> trimmed;
      for (const std::string& value_line : value_lines) trimmed.push_back(Trim(value_line));
      value = YamlValue::OfText(Join(trimmed, rest == "|" ? "\n" : " "));
    } else if (IsItem(value_lines.front())) {
      value = ParseList(value_lines);
    } else {
      value = {.Type = YamlValue::Kind::kMap, .Entries = ParseBlock(Dedent(value_lines))};
    }
    Put(map, match->Str(1), std::move(value));
  }
  return map;
}

}  // namespace

YamlValue YamlValue::OfText(std::string text) { return {.Type = Kind::kText, .Text = std::move(text)}; }

bool YamlValue::IsEmpty() const {
  switch (Type) {
    case Kind::kText:
      return IsBlank(Text);
    case Kind::kList:
      // Only the number of items matters: a list holding one blank text is not empty, although
      // AsStrings returns nothing for it.
      return Items.empty();
    case Kind::kMap:
      return Entries.empty();
  }
  return true;
}

std::vector<std::string> YamlValue::AsStrings() const {
  std::vector<std::string> texts;
  if (Type == Kind::kText) {
    if (!IsBlank(Text)) texts.push_back(Text);
  } else if (Type == Kind::kList) {
    for (const YamlValue& item : Items) {
      if (item.Type == Kind::kText && !IsBlank(item.Text)) texts.push_back(item.Text);
    }
  }
  return texts;
}

// The pointer leads into the map and is valid only while the map is unchanged.
const YamlValue* Lookup(const YamlMap& map, std::string_view key) {
  for (const YamlEntry& entry : map) {
    if (entry.Key == key) return &entry.Value;
  }
  return nullptr;
}

YamlMap ParseYaml(std::string_view text) {
  Lines lines;
  for (std::string_view line : Split(text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = Trim(line);
    // Only whole lines are comments. A hash after a value stays part of the value.
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    lines.push_back(ReplaceAll(line, "\t", "  "));
  }
  return ParseBlock(lines);
}

}  // namespace qv::artifactgate
