#include "platform/httpx/headers.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/text.h"

namespace qv::httpx {
namespace {

auto Named(std::string_view name) {
  return [name](const Headers::Field& field) { return EqualFold(field.first, name); };
}

bool IsForbiddenInValue(unsigned char c) { return (c < ' ' && c != '\t') || c == 0x7f; }

}  // namespace

std::string Headers::Get(std::string_view name) const {
  const auto found = std::ranges::find_if(fields_, Named(name));
  return found == fields_.end() ? std::string() : found->second;
}

std::vector<std::string> Headers::GetAll(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [field, value] : fields_) {
    if (EqualFold(field, name)) values.push_back(value);
  }
  return values;
}

bool Headers::Has(std::string_view name) const { return std::ranges::any_of(fields_, Named(name)); }

void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Remove(std::string_view name) { std::erase_if(fields_, Named(name)); }

Status Headers::Validate() const {
  for (const auto& [name, value] : fields_) {
    if (!IsToken(name)) return Errorf("invalid header field name {}", Quoted(name));
    if (std::ranges::any_of(value, IsForbiddenInValue)) {
      return Errorf("invalid header field value for {}", Quoted(name));
    }
  }
  return {};
}

bool IsToken(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() &&
         std::ranges::all_of(text, [&](char c) { return ascii::IsAlnum(c) || kMarks.contains(c); });
}

std::string MediaType(std::string_view content_type) { return TrimLower(Cut(content_type, ";").Before); }

std::string Bearer(std::string_view token) { return fmt::format("Bearer {}", token); }

std::string BasicAuth(std::string_view user, std::string_view password) {
  return "Basic " + Base64Encode(fmt::format("{}:{}", user, password));
}

}  // namespace qv::httpx
