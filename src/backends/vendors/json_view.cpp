/*
 * Scans a JSON object once, noting for each member the slice of text that holds its value, and
 * decodes a value only when an accessor asks for it. `Read` empties the view and lets `ReadObject`
 * recurse into members that are objects, whose views sit in `objects_` and are named by index. The
 * text must outlive the use of the view.
 */
#include "backends/vendors/json_view.h"

#include <algorithm>
#include <functional>

#include "base/text.h"

namespace qv::vendors {

std::optional<JSONView> JSONView::Parse(std::string_view text) {
  JSONView view;
  if (!view.Read(text)) return std::nullopt;
  return view;
}

bool JSONView::Read(std::string_view text) {
  Clear();
  text = Trim(text);
  if (!text.starts_with('{')) return false;
  json::Reader reader(text);
  ReadObject(reader, text);
  // `ReadObject` reports no errors itself. `Finish` tells whether the text was well formed and
  // ended with the object, so `{"a":1} {}` fails here, after the view was already filled.
  if (reader.Finish()) return true;
  Clear();
  return false;
}

// `objects_` keeps its elements and only the count goes back to 0, so the next `Read` reuses the
// nested views with their memory.
void JSONView::Clear() {
  members_.clear();
  decoded_keys_.clear();
  objects_in_use_ = 0;
}

// Reads the object that comes next in `text`. The reader bounds the depth.
void JSONView::ReadObject(json::Reader& reader, std::string_view text) {
  constexpr size_t kUsualMembers = 8;
  members_.reserve(kUsualMembers);
  reader.EnterObject();
  while (const auto key = reader.NextKey()) {
    // A key that needed decoding is in the reader's memory, which reading on reuses.
    const std::less_equal<const char*> not_after;
    // std::less_equal orders pointers into unrelated memory too, which the built-in operator does
    // not promise.
    const bool in_text =
        not_after(text.data(), key->data()) && not_after(key->data(), text.data() + text.size());
    // A forward_list holds each string in its own node, so earlier keys stay valid as more are
    // added or the view is moved.
    Member& member =
        members_.emplace_back(in_text ? *key : std::string_view(decoded_keys_.emplace_front(*key)));
    if (reader.PeekType() != json::Type::kObject) {
      member.Source = reader.Skip();
      continue;
    }
    if (objects_in_use_ == std::ssize(objects_)) objects_.emplace_back();
    // An index, since growing `objects_` moves its elements. `member` and `object` stay valid
    // during the recursion, which adds only to the vectors of `object`.
    member.Object = objects_in_use_++;
    JSONView& object = objects_[member.Object];
    object.Clear();
    const char* start = reader.Position();
    object.ReadObject(reader, text);
    member.Source = {start, reader.Position()};
  }
}

const JSONView::Member* JSONView::Find(std::string_view key) const {
  const auto member = std::ranges::find(members_.rbegin(), members_.rend(), key, &Member::Key);
  return member != members_.rend() ? &*member : nullptr;
}

std::string_view JSONView::Source(std::string_view key) const {
  const Member* member = Find(key);
  return member != nullptr ? member->Source : std::string_view();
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
  return source.starts_with('"') ? json::Unquote(source) : std::string();
}

bool JSONView::TextIs(std::string_view key, std::string_view text) const {
  const std::string_view source = Source(key);
  if (!source.starts_with('"')) return false;
  const std::string_view inside = source.substr(1, source.size() - 2);
  // Without escapes, decoding changes only bytes that ASCII has not.
  if (!inside.contains('\\')) return inside == text;
  return json::Unquote(source) == text;
}

const JSONView* JSONView::Object(std::string_view key) const {
  const Member* member = Find(key);
  return member != nullptr && member->Object >= 0 ? &objects_[member->Object] : nullptr;
}

}  // namespace qv::vendors
