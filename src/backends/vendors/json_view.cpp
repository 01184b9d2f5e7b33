#include "backends/vendors/json_view.h"

#include <algorithm>

#include "base/text.h"

namespace qv::vendors {

std::optional<JSONView> JSONView::Parse(std::string_view text) { return ParseTrimmed(Trim(text)); }

std::optional<JSONView> JSONView::ParseTrimmed(std::string_view text) {
  if (!text.starts_with('{')) return std::nullopt;

  constexpr size_t kUsualMembers = 8;
  JSONView view;
  view.members_.reserve(kUsualMembers);
  json::Reader reader(text);
  reader.EnterObject();
  while (const auto key = reader.NextKey()) {
    auto& member = view.members_.emplace_back(*key, std::string_view());  // Reading on invalidates the key.
    member.second = reader.Skip();
  }
  if (!reader.Finish()) return std::nullopt;
  return view;
}

std::string_view JSONView::Source(std::string_view key) const {
  for (auto member = members_.rbegin(); member != members_.rend(); ++member) {
    if (member->first == key) return member->second;
  }
  return {};
}

bool JSONView::Has(std::string_view key) const {
  const std::string_view source = Source(key);
  return !source.empty() && source != "null";
}

json::Value JSONView::Get(std::string_view key) const {
  const std::string_view source = Source(key);
  return source.empty() ? json::Value() : json::Reader(source).ReadValue(json::Spelling::kNormalize);
}

std::string JSONView::Text(std::string_view key) const {
  const std::string_view source = Source(key);
  if (!source.starts_with('"')) return {};
  const auto is_plain = [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; };
  if (std::ranges::all_of(source, is_plain)) return std::string(source.substr(1, source.size() - 2));
  json::Reader reader(source);
  return std::string(reader.ReadString().value_or(""));
}

}  // namespace qv::vendors
