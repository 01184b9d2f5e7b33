#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace qv::httpx {

inline constexpr ErrorKind kErrNonPublic{"httpx: refusing to connect to a non-public address"};

// An IP address in network order. IPv4 is held in its mapped form, ::ffff:a.b.c.d.
struct IPAddr {
  std::array<uint8_t, 16> Bytes{};

  // Reads a numeric address without brackets. A zone is dropped.
  static std::optional<IPAddr> Parse(std::string_view text);
  static IPAddr FromV4(std::span<const uint8_t, 4> octets);

  bool IsV4() const;
  bool IsLoopback() const;

  // Whether it lies in a network such as "10.0.0.0/8" or "fc00::/7". A malformed network is a crash.
  bool In(std::string_view network) const;

  // The IPv4 address that stands in the four bytes from `offset` on.
  IPAddr EmbeddedV4(size_t offset) const;

  bool operator==(const IPAddr&) const = default;
};

// Whether the public-only client must not connect to the address. Text that is no address is blocked.
bool BlockedAddr(const IPAddr& address);
bool BlockedAddr(std::string_view address);

// Whether a host name, without port and brackets, is "localhost", a name below it, or a loopback address.
bool IsLoopbackHost(std::string_view host);

}  // namespace qv::httpx
