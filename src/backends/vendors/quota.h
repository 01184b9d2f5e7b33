#pragma once

#include <optional>
#include <string_view>

#include "backends/vendors/json_view.h"
#include "backends/vendors/result.h"
#include "base/regex.h"

// What the backends share in telling a rate limit, which asks to slow down, and an exhausted quota, which
// lasts until a reset.
namespace qv::vendors {

// The wordings common to all vendors, or one of the vendor's `own`, in any case.
Regex RateLimitPattern(std::string_view own);
Regex QuotaPattern(std::string_view own);

// Whether an event's type speaks of an error or a failure.
bool IsErrorKind(std::string_view type);

// A line that is a JSON object counts only if `reports_error` holds for it.
std::optional<QuotaExhausted> MatchQuota(std::string_view line, const Regex& pattern,
                                         bool (*reports_error)(const JSONView& event), Time now);

// The moment after `now` at which the text says the quota returns. A time of day is read in the zone that
// the text names in parentheses, else in this machine's.
std::optional<Time> ParseQuotaReset(std::string_view text, Time now);

}  // namespace qv::vendors
