#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::httpx {

// The header fields of a request or a response, in order. Names ignore case and may repeat.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Set replaces every earlier value; Add keeps them.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  // Refuses a name that is no token, and a value with a line break or another control character. The error
  // never quotes a value.
  Status Validate() const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// The form of dates in headers, for FormatTime and ParseTime.
inline constexpr std::string_view kDatePattern = "%a, %d %b %Y %H:%M:%S GMT";

// Whether `text` may be a method or a header name.
bool IsToken(std::string_view text);

// The type and subtype of a Content-Type value, in lower case and without parameters.
std::string MediaType(std::string_view content_type);

// Values for the Authorization header.
std::string Bearer(std::string_view token);
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace qv::httpx
