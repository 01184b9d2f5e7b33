#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The front matter of step documents: a subset of YAML in which every value is text, a list or a map.
// Internal to the package.
namespace qv::artifactgate {

struct YamlEntry;

struct YamlValue {
  enum class Kind { kText, kList, kMap };
  Kind Type = Kind::kText;
  std::string Text;
  std::vector<YamlValue> Items;
  std::vector<YamlEntry> Entries;  // Each key once.

  static YamlValue OfText(std::string text);
  // A missing value, blank text, an empty list or an empty map.
  bool IsEmpty() const;
  // A list's non-blank texts, or the one non-blank text; nothing otherwise.
  std::vector<std::string> AsStrings() const;
};

using YamlMap = std::vector<YamlEntry>;

struct YamlEntry {
  std::string Key;
  YamlValue Value;
};

// The value under `key`, or null.
const YamlValue* Lookup(const YamlMap& map, std::string_view key);

// Reads the text between the front matter's dashes. Lines it cannot read are passed over.
YamlMap ParseYaml(std::string_view text);

}  // namespace qv::artifactgate
