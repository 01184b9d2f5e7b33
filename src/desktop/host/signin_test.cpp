#include "desktop/host/signin.h"

#include "base/crypto.h"
#include "support/matchers.h"

namespace qv::host {
namespace {

TEST(HostSignInTest, TicketsAreHmacsOfTheLabelAndTheSecond) {
  EXPECT_EQ(kTicketLabel.size(), 31U);
  const std::string ticket = SignInTicket("token", 1700000000);
  EXPECT_EQ(ticket,
            "1700000000." + crypto::HmacSha256Hex("token", "quorvantelisk-desktop-signin-v1 1700000000"));
  EXPECT_NE(SignInTicket("token", 1700000001).substr(11), ticket.substr(11));
  const std::string long_token(100, 'k');
  EXPECT_EQ(SignInTicket(long_token, 5), SignInTicket(crypto::Sha256(long_token), 5));
}

TEST(HostSignInTest, AddressesCarryTheTicketOnlyWithAToken) {
  EXPECT_EQ(SignInUrl(3300, "t", 7),
            "http://127.0.0.1:3300/api/auth/desktop?ticket=" + SignInTicket("t", 7) + "&next=%2F");
  EXPECT_EQ(SignInUrl(3200, std::nullopt, 7), "http://127.0.0.1:3200/");
  EXPECT_EQ(SignInUrl(3200, "", 7), "http://127.0.0.1:3200/");
}

}  // namespace
}  // namespace qv::host
