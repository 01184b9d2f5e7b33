#pragma once

#include <string>
#include <string_view>

#include "platform/httpapi/request.h"
#include "platform/httpapi/response.h"
#include "platform/logging/logger.h"

namespace qv::httpapi {

inline constexpr std::string_view kTokenHeader = "X-Internal-Token";

// Whether `token` is not empty and the request carries it. Compares in constant time.
bool HasToken(const Request& request, std::string_view token);

// Refuses with 401 unless `token` is empty or the request carries it.
Status InternalAuth(const Request& request, std::string_view token);

// As InternalAuth, but refuses everybody with 403 when `token` is empty.
Status RequireInternalAuth(const Request& request, std::string_view token);

// Logs each answer at DEBUG, once it is complete. An answer made while the database could not be reached
// becomes 503 "database unavailable", whatever the handler wrote, and the failure behind it is logged at
// WARN.
Handler RequestLog(logging::Logger log, Handler next);

// Logs a crash of `next` and answers 500; a stream that has begun gets the text appended instead.
Handler Recovery(logging::Logger log, Handler next);

}  // namespace qv::httpapi
