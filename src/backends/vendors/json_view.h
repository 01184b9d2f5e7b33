#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qv::vendors {

// A JSON object whose members are decoded only when asked for, since most of an agent's output is tool
// results that nobody here reads. It refers to the text it was parsed from. Keys match exactly, and of a
// repeated key the last one counts.
class JSONView {
 public:
  // Nothing unless the trimmed text is exactly one object.
  static std::optional<JSONView> Parse(std::string_view text);

  // Whether there is such a member, and it is not null.
  bool Has(std::string_view key) const;
  // Null when absent.
  json::Value Get(std::string_view key) const;
  // Empty, or nothing, when absent or of another type.
  std::string Text(std::string_view key) const;
  std::optional<JSONView> Object(std::string_view key) const { return ParseTrimmed(Source(key)); }

  bool empty() const { return members_.empty(); }

 private:
  static std::optional<JSONView> ParseTrimmed(std::string_view text);
  std::string_view Source(std::string_view key) const;

  std::vector<std::pair<std::string, std::string_view>> members_;
};

// Calls `visit` with each line of `output` that is a JSON object.
void ForEachJSONLine(std::string_view output, auto&& visit) {
  while (!output.empty()) {
    const std::string_view line = output.substr(0, output.find('\n'));
    if (const auto object = JSONView::Parse(line)) visit(*object);
    output.remove_prefix(line.size() == output.size() ? line.size() : line.size() + 1);
  }
}

}  // namespace qv::vendors
