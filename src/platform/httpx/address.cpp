/*
 * Turns numeric addresses into one 16-byte form and matches them bit by bit against network
 * prefixes, so that IPv4 and IPv6 share a single comparison. The text form of BlockedAddr parses
 * first and treats a failure as blocked; the other form unwraps an IPv4 address carried inside
 * IPv6 before it searches the table.
 */
#include "platform/httpx/address.h"

#include <algorithm>
#include <string>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "base/text.h"

namespace qv::httpx {
namespace {

constexpr size_t kV4Offset = 12;

// The IPv4 entries match only mapped addresses, because In() compares the ::ffff: prefix as well;
// other embeddings have to be unwrapped first.
constexpr std::string_view kBlockedNetworks[] = {
    "0.0.0.0/8",      "10.0.0.0/8",    "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
    "192.168.0.0/16", "100.64.0.0/10", "224.0.0.0/3", "fe80::/10",      "fc00::/7",
    "ff00::/8",       "2001:db8::/32", "2001::/32",   "64:ff9b:1::/48"};

}  // namespace

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (const auto v4 = boost::urls::parse_ipv4_address(text)) return FromV4(v4->to_bytes());
  if (const auto v6 = boost::urls::parse_ipv6_address(Cut(text, "%").Before)) return IPAddr{v6->to_bytes()};
  return std::nullopt;
}

IPAddr IPAddr::FromV4(std::span<const uint8_t, 4> octets) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, octets[0], octets[1], octets[2], octets[3]}};
}

bool IPAddr::IsV4() const { return *this == EmbeddedV4(kV4Offset); }

bool IPAddr::IsLoopback() const { return In("127.0.0.0/8") || In("::1/128"); }

bool IPAddr::In(std::string_view network) const {
  const auto [base_text, length_text, found] = Cut(network, "/");
  const IPAddr base = Parse(base_text).value();
  const size_t bits = ParseUint(length_text).value() + (base_text.contains(':') ? 0 : kV4Offset * 8);
  for (size_t bit = 0; bit < bits; ++bit) {
    if ((Bytes.at(bit / 8) ^ base.Bytes.at(bit / 8)) & (0x80 >> bit % 8)) return false;
  }
  return true;
}

IPAddr IPAddr::EmbeddedV4(size_t offset) const { return FromV4(std::span(Bytes).subspan(offset).first<4>()); }

// The recursion goes one level deep: EmbeddedV4 returns a mapped address, whose 0xffff in bytes 10
// and 11 keeps it out of all three wrapper networks.
bool BlockedAddr(const IPAddr& address) {
  // The first of these also covers :: and ::1, which read as addresses of 0.0.0.0/8.
  if (address.In("::/96") || address.In("64:ff9b::/96")) return BlockedAddr(address.EmbeddedV4(kV4Offset));
  if (address.In("2002::/16")) return BlockedAddr(address.EmbeddedV4(2));
  return std::ranges::any_of(kBlockedNetworks, [&](std::string_view network) { return address.In(network); });
}

bool BlockedAddr(std::string_view address) {
  const std::optional<IPAddr> parsed = IPAddr::Parse(address);
  return !parsed || BlockedAddr(*parsed);
}

bool IsLoopbackHost(std::string_view host) {
  if (const std::optional<IPAddr> address = IPAddr::Parse(host)) return address->IsLoopback();
  // The leading dot keeps out a name such as "notlocalhost".
  return EqualFold(host, "localhost") || EndsWithFold(host, ".localhost");
}

}  // namespace qv::httpx
