#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace qv::httpapi {

// Connects to a numeric IPv4 or IPv6 address, writes `request` and reads until the peer closes, all within
// `limit`. For the plain exchanges of programs that talk HTTP/1.1 with `Connection: close`.
Result<std::string> ExchangeOnce(std::string_view address, uint16_t port, std::string_view request,
                                 Duration limit);

}  // namespace qv::httpapi
