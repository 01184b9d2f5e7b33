#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/httpx/address.h"
#include "skills/library/source.h"

// The one way in which a library downloads anything: over HTTPS, from public addresses, and with its
// credential for its own host alone. SKILL_SOURCES_ALLOW_PRIVATE admits private addresses, and plain HTTP to
// loopback.
namespace qv::skills {

// Whether a location may be fetched.
Status ValidFetchURL(std::string_view location);

// Whether an address is one that is not dialled.
bool BlockedIP(const httpx::IPAddr& address);

// The body of an answer with status 200. An error names the URL as RedactURL gives it.
Result<std::string> FetchSourceURL(const Context& ctx, std::string_view location, size_t max_bytes,
                                   const SkillSource& source);

// Whether a text can pin a download: 64 lower-case hexadecimal digits.
bool IsSHA256(std::string_view text);

// The URL without its query and user information.
std::string RedactURL(std::string_view location);

}  // namespace qv::skills
