/*
 * Reads a block list of parameters by the columns in which its lines start. SplitItems opens an
 * item at each outer hyphen and passes the lines below to Item::AddLine, which decides between a
 * new key and more text for the last one. ToParam then folds each key's text into a scalar and
 * picks the fields it knows.
 */
#include "skills/format/param_list.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "skills/format/frontmatter.h"
#include "skills/format/scalar.h"

namespace qv::skills {
namespace {

struct ItemKey {
  std::string Name;
  // A view into the block given to ParseParamList, so an item must not outlive that text.
  std::string_view Raw;
  std::vector<std::string> Continuation;
};

struct Item {
  size_t DashColumn = 0;
  std::optional<size_t> KeyColumn;
  std::vector<ItemKey> Keys;

  void AddKey(std::string_view text, size_t column) {
    const auto [name, raw, found] = Cut(text, ":");
    if (!found) return;
    Keys.push_back({.Name = TrimLower(name), .Raw = raw});
    if (!KeyColumn) KeyColumn = column;
  }

  void AddLine(std::string_view line) {
    // Keys being non-empty implies that KeyColumn is set, which makes the dereference valid. With
    // keys in column 2, a line indented by 4 continues the last key and one indented by 2 starts
    // another.
    if (!Keys.empty() && (IsBlank(line) || IndentOf(line) > *KeyColumn)) {
      Keys.back().Continuation.emplace_back(IsBlank(line) ? "" : line);
    } else {
      AddKey(line, IndentOf(line));
    }
  }
};

Item StartItem(std::string_view line) {
  Item item{.DashColumn = IndentOf(line)};
  const std::string_view text = TrimLeft(Cut(line, "-").After, " \t");
  if (!IsBlank(text)) {
    // For "- name: x" this is 9 - 7 = 2, the column of "name".
    item.KeyColumn = line.size() - text.size();
    item.AddKey(text, *item.KeyColumn);
  }
  return item;
}

std::vector<Item> SplitItems(std::string_view block) {
  std::vector<Item> items;
  for (const std::string_view line : Split(block, "\n")) {
    // A hyphen deeper than the item's own belongs to a value inside it and does not start a
    // parameter.
    if (IsSeqItem(line) && (items.empty() || IndentOf(line) <= items.back().DashColumn)) {
      items.push_back(StartItem(line));
    } else if (!items.empty()) {
      items.back().AddLine(line);
    }
  }
  return items;
}

SkillParam ToParam(const Item& item) {
  SkillParam param;
  for (const ItemKey& key : item.Keys) {
    std::string value = ContinuedScalar(key.Raw, key.Continuation);
    if (key.Name == "name") {
      param.Name = std::move(value);
    } else if (key.Name == "description" || key.Name == "desc") {
      param.Description = std::move(value);
    } else if (key.Name == "default") {
      param.Default = std::move(value);
    } else if (key.Name == "required") {
      param.Required = Truthy(value);
    }
  }
  return param;
}

}  // namespace

std::vector<SkillParam> ParseParamList(std::string_view block) {
  std::vector<SkillParam> params = Transform(SplitItems(block), ToParam);
  // An item without a name, or with an empty one, is dropped without an error.
  std::erase_if(params, [](const SkillParam& param) { return param.Name.empty(); });
  return params;
}

}  // namespace qv::skills
