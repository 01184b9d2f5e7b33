/*
 * Checks a task's token from opening to closing, and a session that runs a scripted agent and must
 * hide its secrets in the output. The run tests queue a script on the agent, start it through Exec
 * and compare what the caller would see. The fixture's session has one secret nested in another
 * and one name that is also in the base environment, so both the order of redaction and the
 * precedence of secrets show.
 */
#include "vault/secretbroker/secretbroker.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::secretbroker {
namespace {

using test::Must;
using test::Script;

class SecretBrokerTest : public testing::Test {
 protected:
  ExecResult Run(const Script& script) {
    agent_.Once(script);
    return Must(session_.Exec(Context::Background(), {agent_.Path()}, "input", {}));
  }

  const std::string inner_ = "inner?value>>";
  // Holds A's value inside B's, so hiding A first would leave "around-" and "-it" in sight.
  const std::string outer_ = "around-" + inner_ + "-it";
  // Not among the session's secrets, so only the vault's own redaction can hide it.
  test::ScopedSecrets known_{{"global/OTHER", "known-elsewhere"}};
  test::TempDir dir_;
  test::ScriptedAgent agent_;
  const Session session_{
      "AB-1", dir_.Path(), {{"A", "base"}, {"KEPT", "yes"}}, {{"A", inner_}, {"B", outer_}}};
};

TEST_F(SecretBrokerTest, ATokenServesItsOwnTaskUntilItIsClosed) {
  EXPECT_EQ(Open("AB-1", "", {}, {}).Token, "");

  Opened opened = Open("AB-1", "", {}, {{"A", inner_}});
  ASSERT_EQ(opened.Token.size(), 48u);
  ASSERT_TRUE(Lookup("AB-1", opened.Token));
  EXPECT_FALSE(Lookup("ab-1", opened.Token));
  EXPECT_FALSE(Lookup("AB-1", ""));
  EXPECT_FALSE(Lookup("AB-1", opened.Token.substr(0, 47) + "x"));
  opened.Close.Release();
  EXPECT_FALSE(Lookup("AB-1", opened.Token));
}

TEST_F(SecretBrokerTest, ACommandGetsTheSecretsAndItsOutputShowsNoFormOfThem) {
  const ExecResult result =
      Run(Script()
              .Print(Join({outer_, inner_, Base64Encode(inner_), Base64Encode(inner_, Base64::kRawURL)}, " "))
              .PrintErr(Join({HexEncode(inner_), ToUpper(HexEncode(outer_)), "known-elsewhere"}, " "))
              .Exit(3));
  // Four replacements in stdout and three in stderr make 7; the A inside B is not counted apart,
  // since B is replaced first and whole.
  EXPECT_EQ(json::Encode(result), R"({"exit_code":3,"stdout":"[B:hidden] [A:hidden] [A:hidden] [A:hidden]",)"
                                  R"("stderr":"[A:hidden] [B:hidden] [global/OTHER]","redactions":7})");

  const test::AgentCall call = agent_.Calls().at(0);
  EXPECT_EQ(call.Env.at("A"), inner_);
  EXPECT_EQ(call.Env.at("KEPT"), "yes");
  EXPECT_FALSE(call.Env.contains("PATH"));
  EXPECT_EQ(call.WorkDir, dir_.Path());
  EXPECT_EQ(call.Stdin, "input");
}

TEST_F(SecretBrokerTest, OfAFloodOnlyTheEndIsKept) {
  const ExecResult result = Run(Script().Flood(64 << 20, "é").Print(inner_));
  // The limit counts characters: é takes two bytes yet counts once, and the marker uses 10 of the
  // 65536.
  EXPECT_EQ(result.Stdout, Repeat("é", 65536 - 10) + "[A:hidden]");
}

TEST_F(SecretBrokerTest, ASecretAcrossTheStartOfWhatIsKeptDoesNotShow) {
  const std::string secret = Repeat("q", 9999) + "z";
  const Session session("AB-1", dir_.Path(), {}, {{"LONG", secret}});
  // The last 4194304 bytes are 419 whole secrets after the final 4304 bytes of another, a stretch
  // that matches no secret.
  agent_.Once(Script().Flood(1000 * 10000, secret));
  const std::string shown = Must(session.Exec(Context::Background(), {agent_.Path()}, "", {})).Stdout;
  EXPECT_THAT(shown, testing::EndsWith("[LONG:hidden]"));
  EXPECT_FALSE(ContainsAnyChar(shown, "qz"));
}

TEST_F(SecretBrokerTest, ATimeOutKeepsTheOutputSoFar) {
  test::FakeClock clock;
  // Zero asks for the default of two minutes, and an hour is cut to ten.
  for (const auto& [asked, granted] : {std::pair(0s, 120s), {3600s, 600s}}) {
    const std::string signal = std::to_string(granted.count());
    agent_.Once(Script().Print("so far").Signal(signal).Hang());
    auto running = std::async(std::launch::async, [&, timeout = asked] {
      return session_.Exec(Context::Background(clock), {agent_.Path()}, "", timeout);
    });
    // Moving the clock before the agent has printed could lose the output that the test expects.
    agent_.AwaitSignal(signal);
    clock.AwaitAndAdvance(granted);
    EXPECT_EQ(json::Encode(Must(running.get())),
              R"({"exit_code":0,"stdout":"so far","stderr":"","redactions":0,"timed_out":true})");
  }
}

}  // namespace
}  // namespace qv::secretbroker
