/*
 * Covers how sessions are created, expired and cancelled, using a fake clock, and which of two
 * registered emitters gets a turn's events.
 */
#include "assistant/chat/sessions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;

TEST(ChatSessionsTest, NewAndUnknownIdsAndExpiry) {
  test::FakeClock clock;
  Sessions sessions(clock);
  const std::string fresh = sessions.Get("").ID;
  EXPECT_EQ(fresh.size(), 16u);
  EXPECT_EQ(sessions.Get("from-client").ID, "from-client");
  sessions.RememberCLISession("from-client", "cli-1");
  EXPECT_EQ(sessions.Get("from-client").CLISession, "cli-1");
  // One second past the limit. The Get of another id does the sweep, since CLISessionFor expires
  // nothing itself.
  clock.Advance(2h + 1s);
  sessions.Get("other");
  EXPECT_EQ(sessions.CLISessionFor("from-client"), std::nullopt);
  // The old id is adopted as a new record, so "cli-1" is gone, and the first Cancel below has a
  // record to remove.
  EXPECT_EQ(sessions.Get("from-client").CLISession, "");
  EXPECT_TRUE(sessions.Cancel("from-client"));
  EXPECT_FALSE(sessions.Cancel("from-client"));
}

TEST(ChatSessionsTest, EmittersReachOnlyARunningTurn) {
  Sessions sessions;
  EXPECT_FALSE(sessions.EmitToSession("s", {{"type", "x"}}));
  std::vector<std::string> first, second;
  const auto detach_first =
      sessions.RegisterEmitter("s", [&](json::Object e) { first.push_back(e["type"].String()); });
  const auto detach_second =
      sessions.RegisterEmitter("s", [&](json::Object e) { second.push_back(e["type"].String()); });
  EXPECT_TRUE(sessions.EmitToSession("s", {{"type", "a"}}));
  detach_first();  // Leaves the later registration in place.
  EXPECT_TRUE(sessions.EmitToSession("s", {{"type", "b"}}));
  detach_second();
  EXPECT_FALSE(sessions.EmitToSession("s", {{"type", "c"}}));
  // The second registration replaced the first before any event was sent.
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qv::chat
