#pragma once

#include <string>
#include <string_view>

// What PostgreSQL refuses to store becomes U+FFFD, so that the rest of the value is not lost with it.
namespace qv::db {

// Replaces NUL and invalid UTF-8.
std::string StorableText(std::string_view text);

// Replaces the JSON escapes of NUL and of lone surrogates.
std::string StorableJSON(std::string json);
bool HasUnstorableEscape(std::string_view json);

}  // namespace qv::db
