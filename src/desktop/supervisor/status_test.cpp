/*
 * Pins the exact JSON of a status, key order and escaping included, and the slot's behaviour
 * before and after records are stored.
 */
#include "desktop/supervisor/status.h"

#include "desktop/supervisor/record.h"
#include "support/matchers.h"

namespace qv::supervisor {
namespace {

TEST(SupervisorStatusTest, TheEmptyRecordWritesEveryKey) {
  EXPECT_EQ(
      ShellStatusToJson({}),
      R"({"state":"stopped","phase":null,"message":null,"restart_count":0,"pids":{},"log_tail":[],"degraded":[]})");
}

TEST(SupervisorStatusTest, WritesChildrenInKindOrderAndEscapesOnlyWhatJsonNeeds) {
  // The pids are given with web first and must come out with db first. The message mixes a quote
  // and a line break, which are escaped, with markup characters and U+2028, which must pass
  // unchanged.
  const ShellStatus status{.State = ServiceState::kRefused,
                           .Phase = "web",
                           .Message = "say \"hi\"\n<b>&… \u2028",
                           .RestartCount = 2,
                           .Pids = {{ChildKind::kWeb, 30}, {ChildKind::kDb, 10}},
                           .LogTail = {"[worker.log] x"},
                           .Degraded = {"a", "b"}};
  EXPECT_EQ(ShellStatusToJson(status),
            "{\"state\":\"refused\",\"phase\":\"web\",\"message\":\"say \\\"hi\\\"\\n<b>&… \u2028\","
            "\"restart_count\":2,\"pids\":{\"db\":10,\"web\":30},\"log_tail\":[\"[worker.log] x\"],"
            "\"degraded\":[\"a\",\"b\"]}");
  EXPECT_EQ(ShellStatusToJson({.Pids = {{ChildKind::kWorker, 7}}}).find("\"pids\":{\"worker\":7}") !=
                std::string::npos,
            true);
}

TEST(SupervisorStatusTest, TheSlotGivesTheLastRecordOrTheEmptyOne) {
  SupervisorState state;
  // Nothing has been stored yet, so the slot answers with a default record.
  EXPECT_EQ(SlotStatus(state), ShellStatus{});
  SetShellStatus(state, {.State = ServiceState::kStarting, .Phase = "preparing"});
  // The second record replaces the first whole: its absent phase must not leave "preparing"
  // behind.
  SetShellStatus(state, {.State = ServiceState::kCrashed});
  EXPECT_EQ(SlotStatus(state).State, ServiceState::kCrashed);
  EXPECT_FALSE(SlotStatus(state).Phase.has_value());
}

}  // namespace
}  // namespace qv::supervisor
