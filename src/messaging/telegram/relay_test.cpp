#include "messaging/telegram/relay.h"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"
#include "support/api_client.h"
#include "support/database.h"
#include "support/fake_clock.h"
#include "support/matchers.h"

namespace qv::telegram {
namespace {

TEST(RelayTest, TheSignatureCoversEveryMemberAndExpires) {
  const Time now = test::FakeClock().Now();
  const RelayEnvelope good = NewRelayEnvelope(" token ", now, "a", "/status");
  EXPECT_EQ(good.MAC, crypto::HmacSha256Hex("token", "quorvantelisk-telegram-relay-v1\na\n/status\n" +
                                                         good.Nonce + "\n2026-03-02T12:00:00Z\n"));
  EXPECT_OK(VerifyRelay("token", now, {good.From, good.Line, good.TS, good.Nonce, ToUpper(good.MAC)}));
  for (const RelayEnvelope& altered : {RelayEnvelope{"b", good.Line, good.TS, good.Nonce, good.MAC},
                                       {good.From, "/pause", good.TS, good.Nonce, good.MAC},
                                       {good.From, good.Line, good.TS + 1, good.Nonce, good.MAC},
                                       {good.From, good.Line, good.TS, "0", good.MAC},
                                       {good.From, good.Line, good.TS, good.Nonce, ""}}) {
    EXPECT_THAT(VerifyRelay("token", now, altered), test::FailsAs(kErrBadSignature));
  }
  EXPECT_THAT(VerifyRelay(" ", now, NewRelayEnvelope("", now, "a", "/pause")),
              test::FailsAs(kErrBadSignature));
  for (const int sign : {-1, 1}) {
    EXPECT_OK(VerifyRelay("token", now + sign * 300s, good));
    EXPECT_THAT(VerifyRelay("token", now + sign * 300'001ms, good), test::FailsAs(kErrStale));
  }
}

TEST(RelayTest, RunsAnEnvelopeOnceInItsWholeWindow) {
  test::FakeClock clock;
  const test::Database db;
  Relay relay("token", {.Pool = &db.Pool(), .InstanceLabel = "box"}, {});
  const test::ApiClient api(std::bind_front(&Relay::ServeHTTP, &relay), "", Context::Background(clock));
  const auto seal = [&](std::string_view line) {
    return json::Encode(NewRelayEnvelope("token", clock.Now() + 300s, "a", line));
  };

  const std::string envelope = seal("/MODE@other auto");
  EXPECT_EQ(api.Post("/", envelope).Body, "{\"instance\":\"box\",\"reply\":\"Mode set to `autonomous`\"}\n");
  clock.Advance(600s);
  EXPECT_EQ(api.Post("/", envelope).Refusal(), "401 relay: nonce already seen");
  EXPECT_EQ(api.Post("/", seal("hello")).Refusal(), "400 not a command");
  // The relay's peer is told of an envelope cut short by the limit as of any other it cannot read.
  EXPECT_EQ(api.Post("/", seal("/help " + Repeat("x", 65536))).Refusal(), "400 malformed relay envelope");
  EXPECT_EQ(api.Post("/", "{\"line\": ").Refusal(), "400 malformed relay envelope");

  Relay bare("token", {}, {});
  const test::ApiClient bare_api(std::bind_front(&Relay::ServeHTTP, &bare), "", Context::Background(clock));
  EXPECT_EQ(bare_api.Post("/", seal("/help")).Refusal(),
            "503 this instance has no database — commands cannot run here");
}

}  // namespace
}  // namespace qv::telegram
