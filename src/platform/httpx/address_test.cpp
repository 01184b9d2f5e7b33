/*
 * Checks the address rules through the text overloads, with samples inside the blocked networks,
 * samples just past their edges, and IPv4 addresses wrapped in IPv6. Each failure prints the
 * address or host that caused it.
 */
#include "platform/httpx/address.h"

#include <gtest/gtest.h>

namespace qv::httpx {
namespace {

TEST(BlockedAddrTest, BlocksEveryNonPublicForm) {
  for (const char* address : {"",
                              "example.com",
                              "0.1.2.3",
                              "127.0.0.1",
                              "10.1.2.3",
                              "169.254.169.254",
                              "172.16.0.1",
                              "172.31.255.255",
                              "192.168.0.1",
                              "100.64.0.1",
                              "100.127.0.1",
                              "224.0.0.1",
                              "255.255.255.255",
                              "::",
                              "::1",
                              "::2",
                              "fe80::1%eth0",
                              "febf::1",
                              "fd00::1",
                              "ff02::1",
                              "2001:db8::1",
                              "2001:0:1::1",
                              "64:ff9b:1::808:808",
                              "::ffff:192.168.0.1",
                              "64:ff9b::a00:1",
                              "2002:c0a8:0101::1"}) {
    EXPECT_TRUE(BlockedAddr(address)) << address;
  }
}

TEST(BlockedAddrTest, AllowsTheNeighbours) {
  for (const char* address : {"100.128.0.1", "100.63.0.1", "172.15.0.1", "172.32.0.1", "203.0.113.7",
                              "223.255.255.255", "2a00::1", "2a00::1%eth0", "2001:1::1", "fec0::1",
                              "::8.8.8.8", "::ffff:8.8.8.8", "64:ff9b::808:808", "2002:808:808::1"}) {
    EXPECT_FALSE(BlockedAddr(address)) << address;
  }
}

TEST(IsLoopbackHostTest, KnowsNamesAndAddresses) {
  for (const char* host : {"LocalHost", "a.localhost", "127.9.9.9", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  // "::" is blocked as an address but is not loopback, so the two checks must stay distinct.
  for (const char* host : {"localhost.example", "127.0.0.1.example", "::"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace qv::httpx
