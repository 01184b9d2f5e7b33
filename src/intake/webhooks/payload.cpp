#include "intake/webhooks/payload.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/injectscan/injectscan.h"

namespace qv::webhooks {
namespace {

constexpr size_t kLeastLimit = 64;
constexpr std::string_view kCutMarker = "…[truncated]";
constexpr std::string_view kTooLarge = "the delivery was too large; this is an excerpt of its JSON text";

size_t LongestString(const json::Value& value);

size_t LongestString(const json::Object& object) {
  size_t longest = 0;
  for (const auto& [key, member] : object) longest = std::max(longest, LongestString(member));
  return longest;
}

// The most characters that a string of the value holds; no shortening above it changes anything.
size_t LongestString(const json::Value& value) {
  switch (value.GetType()) {
    case json::Type::kString:
      return utf8::Count(value.String());
    case json::Type::kArray: {
      size_t longest = 0;
      for (const json::Value& item : value.Items()) longest = std::max(longest, LongestString(item));
      return longest;
    }
    case json::Type::kObject:
      return LongestString(value.Members());
    default:
      return 0;
  }
}

// Whether the guard could change `text`: it removes only HTML comments and characters that begin with
// these two bytes in UTF-8. Most strings of a delivery are short and plain, and this spares them the scan.
bool MaySanitize(std::string_view text) { return text.find_first_of("<\xE2\xEF") != std::string_view::npos; }

bool AnyToSanitize(const json::Value& value);

bool AnyToSanitize(const json::Object& object) {
  return std::ranges::any_of(object, [](const json::Object::Member& member) {
    return MaySanitize(member.first) || AnyToSanitize(member.second);
  });
}

bool AnyToSanitize(const json::Value& value) {
  switch (value.GetType()) {
    case json::Type::kString:
      return MaySanitize(value.String());
    case json::Type::kArray:
      return std::ranges::any_of(value.Items(), [](const json::Value& item) { return AnyToSanitize(item); });
    case json::Type::kObject:
      return AnyToSanitize(value.Members());
    default:
      return false;
  }
}

std::string Sanitized(std::string_view text) {
  return MaySanitize(text) ? injectscan::SanitizeText(text) : std::string(text);
}

json::Value SanitizeValue(const json::Value& value) {
  switch (value.GetType()) {
    case json::Type::kString:
      return Sanitized(value.String());
    case json::Type::kArray: {
      json::Array items;
      items.reserve(value.Items().size());
      for (const json::Value& item : value.Items()) items.push_back(SanitizeValue(item));
      return items;
    }
    case json::Type::kObject: {
      json::Object members;
      for (const auto& [key, member] : value.Members()) members.Set(Sanitized(key), SanitizeValue(member));
      return members;
    }
    default:
      return value;
  }
}

json::Object ShortenMembers(const json::Object& object, size_t limit) {
  json::Object members;
  for (const auto& [key, member] : object) members.Set(key, ShortenStrings(member, limit));
  return members;
}

}  // namespace

json::Value ShortenStrings(const json::Value& value, size_t limit) {
  switch (value.GetType()) {
    case json::Type::kString: {
      const std::string& text = value.String();
      if (text.size() <= limit || utf8::Count(text) <= limit) return value;
      return Cap(text, limit) + std::string(kCutMarker);
    }
    case json::Type::kArray: {
      json::Array items;
      items.reserve(value.Items().size());
      for (const json::Value& item : value.Items()) items.push_back(ShortenStrings(item, limit));
      return items;
    }
    case json::Type::kObject:
      return ShortenMembers(value.Members(), limit);
    default:
      return value;
  }
}

Fitted FitPayload(const json::Object& payload, size_t limit) {
  std::string text = json::Encode(payload);
  if (text.size() <= limit) return {std::move(text), false};

  const size_t longest = LongestString(payload);
  for (size_t n = limit / 4; n >= kLeastLimit; n /= 2) {
    // While no string is longer than n, shortening gives the text that was already too long.
    if (longest <= n) continue;
    text = json::Encode(ShortenMembers(payload, n));
    if (text.size() <= limit) return {std::move(text), true};
  }
  return {json::Encode(json::Object{{"_truncated", kTooLarge}, {"excerpt", Cap(text, limit / 4)}}), true};
}

json::Object SanitizeStrings(json::Object payload) {
  if (!AnyToSanitize(payload)) return payload;
  return SanitizeValue(json::Value(std::move(payload))).Members();
}

std::string UnescapedJSON(const json::Object& payload) {
  return json::Encode(payload, {.EscapeHTML = false}) + '\n';
}

}  // namespace qv::webhooks
