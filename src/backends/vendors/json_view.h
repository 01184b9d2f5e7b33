#pragma once

#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qv::vendors {

// A JSON object whose members are decoded only when asked for, since most of an agent's output is tool
// results that nobody here reads. Its members that are objects are found in the same pass, so that each
// byte is read once. It refers to the text it was parsed from. Keys match exactly, and of a repeated key
// the last one counts.
class JSONView {
 public:
  JSONView() = default;
  // Moved only, since a key may point into the view's own memory.
  JSONView(JSONView&&) = default;
  JSONView& operator=(JSONView&&) = default;

  // Nothing unless the trimmed text is exactly one object.
  static std::optional<JSONView> Parse(std::string_view text);
  // Parse in place, keeping the memory of what the view held before. False, and empty, unless the
  // trimmed text is exactly one object.
  bool Read(std::string_view text);

  // Whether there is such a member, and it is not null.
  bool Has(std::string_view key) const;
  // Null when absent.
  json::Value Get(std::string_view key) const;
  // Empty, or nothing, when absent or of another type.
  std::string Text(std::string_view key) const;
  // Whether the member is a string that stands for `text`, which is ASCII, found without decoding it.
  bool TextIs(std::string_view key, std::string_view text) const;
  // Null when absent or of another type. It lasts as long as this view.
  const JSONView* Object(std::string_view key) const;
  // The member's JSON text as it stands, or nothing when absent.
  std::string_view Source(std::string_view key) const;

  bool empty() const { return members_.empty(); }

 private:
  struct Member {
    std::string_view Key;
    std::string_view Source;
    int Object = -1;  // Its place in objects_, if it is one.
  };

  void Clear();
  void ReadObject(json::Reader& reader, std::string_view text);
  const Member* Find(std::string_view key) const;

  std::vector<Member> members_;
  std::forward_list<std::string> decoded_keys_;  // Keys point into the text, except these.
  std::vector<JSONView> objects_;                // Those after the first objects_in_use_ wait to be reused.
  int objects_in_use_ = 0;
};

// Calls `visit` with each line of `output` that is a JSON object. The view lasts until `visit` returns.
void ForEachJSONLine(std::string_view output, auto&& visit) {
  JSONView object;  // One for all lines, so that they need no memory of their own.
  while (!output.empty()) {
    const std::string_view line = output.substr(0, output.find('\n'));
    if (object.Read(line)) visit(std::as_const(object));
    output.remove_prefix(line.size() == output.size() ? line.size() : line.size() + 1);
  }
}

}  // namespace qv::vendors
