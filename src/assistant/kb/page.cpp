/*
 * Renders the prompt section that tells the assistant which page the user is on and which item is
 * open there. RenderPageContext settles the address and the screen title, then has EntityPairs
 * turn the item's JSON text into name=value pairs. Bad or absent input raises no error: it only
 * leaves lines out, and without an address the whole section is empty.
 */
#include <string>
#include <vector>

#include "assistant/kb/kb.h"
#include "base/text.h"

namespace qv::kb {
namespace {

// A string as it is, an integral number without a fraction, and anything else as compact JSON.
std::string Stringify(const json::Value& value) {
  if (const std::optional<std::string> text = value.AsString()) return *text;
  if (value.IsNumber()) {
    if (const std::optional<int64_t> whole = value.AsInt()) return std::to_string(*whole);
  }
  return json::Encode(value);
}

// Zero, false and an empty object are not skipped; they are printed as values.
bool Skipped(const json::Value& value) {
  return value.IsNull() || (value.IsString() && value.String().empty()) ||
         (value.IsArray() && value.Items().empty());
}

}  // namespace

// Both out parameters are set before the early returns, so text that is no object leaves "item",
// false and no pairs.
std::vector<std::string> EntityPairs(std::string_view entity, std::string& kind, bool& has_members) {
  kind = "item";
  has_members = false;
  const std::string_view text = Trim(entity);
  if (!text.starts_with('{')) return {};
  // Member by member, so that a fault part way keeps what was read before it.
  json::Reader reader(text);
  if (!reader.EnterObject()) return {};
  std::vector<std::string> pairs;
  while (const std::optional<std::string_view> key = reader.NextKey()) {
    const std::string name(*key);
    const json::Value value = reader.ReadValue(json::Spelling::kNormalize);
    // Checked before the value is used: in {"id": 42, "note": "cut the broken note is dropped
    // whole and id=42 stays.
    if (!reader.Outcome()) break;
    // Set ahead of the kind and skip tests, so an object with nothing to list still counts as an
    // item on view.
    has_members = true;
    if (name == "kind") {
      if (value.IsString() && !value.String().empty()) kind = value.String();
      continue;
    }
    if (Skipped(value)) continue;
    pairs.push_back(name + "=" + Stringify(value));
  }
  return pairs;
}

std::string RenderPageContext(const std::optional<PageContext>& page, std::string_view route, Pack& pack) {
  std::string where = page ? FirstNonEmpty(page->Path, page->Route) : std::string();
  if (where.empty()) where = std::string(route);
  if (where.empty()) return "";
  std::vector<std::string> lines{"## Where the user is right now", "- Page: `" + where + "`"};
  std::string title = page ? page->Title : std::string();
  // Only the lookup uses the normalised route; the page line above keeps the address as given.
  if (title.empty()) title = pack.ScreenTitle(NormalizeRoute(where));
  if (!title.empty()) lines.push_back("- Screen: " + title);
  if (page) {
    std::string kind;
    bool has_members = false;
    const std::vector<std::string> pairs = EntityPairs(page->Entity.Text, kind, has_members);
    if (has_members) lines.push_back("- Viewing " + kind + (pairs.empty() ? "" : ": " + Join(pairs, ", ")));
  }
  lines.emplace_back(
      "A question asked here is usually about this screen — and, when one is named above, about that "
      "specific "
      "item. Answer in that context unless the user clearly means something else.");
  return Join(lines, "\n");
}

}  // namespace qv::kb
