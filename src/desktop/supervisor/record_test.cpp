/*
 * Checks UpdateStatus and StateLine against a host that stores each published status, with the log
 * captured beside it.
 */
#include "desktop/supervisor/record.h"

#include "desktop/supervisor/testing.h"
#include "desktop/testing.h"
#include "support/matchers.h"

namespace qv::supervisor {
namespace {

using testing::ElementsAre;

// A host that keeps what it is asked to publish.
class RecordingHost final : public desktop::test::QuietHost {
 public:
  void PublishStatus(const ShellStatus& status) override { Published.push_back(status); }
  std::vector<std::string> ExtraDegraded() override { return {"env note"}; }

  std::vector<ShellStatus> Published;
};

TEST(SupervisorRecordTest, UpdateStatusPublishesEveryChangeAndLogsOnlyStateLines) {
  const desktop::test::ShellLogCapture log;
  auto host = std::make_shared<RecordingHost>();
  SupervisorRecord record{.Host = host,
                          .Handles = {.Queue = MakeCommandQueue(),
                                      .LiveStatus = std::make_shared<Guarded<ShellStatus>>(),
                                      .ExitFlag = std::make_shared<std::atomic<bool>>(false)}};
  // Listed out of key order: the map puts "db" before "worker", and the host's own note follows
  // both.
  record.DegradedNotes = {{"worker", "worker note"}, {"db", "db note"}};
  UpdateStatus(record, {.State = ServiceState::kStarting, .Phase = "worker"});
  record.Children.emplace(ChildKind::kWorker, Spawned{.Generation = 1, .Pid = 42});
  // An external child has no pid, so the worker's 42 is the only one expected below.
  record.Children.emplace(ChildKind::kDb, External{});
  // An empty change still publishes, now with the new pid, but it logs nothing, because state,
  // phase and message stay the same; hence two publications and one log line.
  UpdateStatus(record, {});

  ASSERT_EQ(host->Published.size(), 2U);
  EXPECT_THAT(host->Published[1].Degraded, ElementsAre("db note", "worker note", "env note"));
  EXPECT_THAT(host->Published[1].Pids, ElementsAre(testing::Pair(ChildKind::kWorker, 42U)));
  EXPECT_EQ(log.Text(), "[Supervisor] Starting \u00b7 worker\n");
  EXPECT_EQ(StateLine({.State = ServiceState::kCrashed, .Message = "gone"}),
            "[Supervisor] Crashed \u2014 gone");
}

}  // namespace
}  // namespace qv::supervisor
