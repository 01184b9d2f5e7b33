// Base64 (RFC 4648) and hexadecimal. Bytes travel in `std::string`.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

enum class Base64 {
  kStandard,     // "+" and "/", padded with "=".
  kRawStandard,  // The same without padding.
  kURL,          // "-" and "_", padded with "=".
  kRawURL,       // The same without padding.
};

std::string Base64Encode(std::string_view bytes, Base64 variant = Base64::kStandard);

// Takes exactly the variant's alphabet and padding, but skips carriage returns and line feeds.
Result<std::string> Base64Decode(std::string_view text, Base64 variant = Base64::kStandard);

// Writes lower-case digits; reads either case.
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

}  // namespace qv
