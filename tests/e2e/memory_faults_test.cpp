#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/strike.h"
#include "support/cluster.h"
#include "support/worker.h"

// A merge of repository memories asked of one of two workers on one database, while that worker is killed or
// the database stops, half way through the merge's transaction.
namespace qv::test {
namespace {

using ::testing::ElementsAre;

class MemoryFaultUnixTest : public ::testing::Test {
 protected:
  explicit MemoryFaultUnixTest(bool own_server = false) {
    OpenDatabase(own_server, server_, db_);
    for (std::optional<Worker>& worker : workers_) worker.emplace(WorkerOptions{.Shared = &*db_});
    repo_ = db_->InsertRepo();
    // Most helpful first: the first is kept.
    for (const auto& [helpful, recalled] : std::array<std::pair<int, int>, 3>{{{3, 1}, {2, 4}, {0, 2}}}) {
      ids_.push_back(db_->Insert("repo_memories", {{"repo_id", repo_},
                                                   {"content", fmt::format("note {}", ids_.size())},
                                                   {"memory_type", "note"},
                                                   {"helpful_count", helpful},
                                                   {"not_helpful_count", 1},
                                                   {"recall_count", recalled}}));
    }
  }

  Worker& First() { return *workers_[0]; }
  Worker& Second() { return *workers_[1]; }

  std::string Target() const { return fmt::format("/internal/repos/{}/memory/merge", repo_); }
  std::string Body() const {
    return fmt::format(R"({{"memory_ids":[{},{},{}]}})", ids_[0], ids_[1], ids_[2]);
  }

  // Asks the first worker for the merge and strikes while it waits for the last memory's row lock.
  Result<httpx::Response> StrikeMidMerge(const std::function<void()>& strike) {
    Hold hold(*db_, "SELECT id FROM repo_memories WHERE id = $1 FOR UPDATE", ids_[2]);
    return StrikeWhileHeld(hold, First(), Target(), Body(), strike);
  }

  std::vector<std::string> Rows() const {
    return db_->All<std::string>(R"(
        SELECT concat_ws(' ', helpful_count, not_helpful_count, recall_count, superseded_by IS NOT NULL,
                         archived_at IS NOT NULL, COALESCE(metadata->>'merged_into', '-'))
        FROM repo_memories ORDER BY id)");
  }

  void ExpectUntouched() const {
    EXPECT_THAT(Rows(), ElementsAre("3 1 1 f f -", "2 1 4 f f -", "0 1 2 f f -"));
    EXPECT_EQ(db_->Count("task_events WHERE event_type = 'memory_lint_action'"), 0);
  }

  // The merge as asked, applied once, and no lock left behind.
  void ExpectMergedOnce(const Worker& worker) const {
    const ApiResponse merged = worker.Api().Post(Target(), Body());
    ASSERT_EQ(merged.Status, 200) << merged.Body;
    EXPECT_EQ(merged.JSON()["kept"], ids_[0]);
    ExpectMerged(worker);
  }

  // The action's event is written after the merge commits, as every event is, so a stop that lands between
  // the two may take the event alone; it is never written twice.
  void ExpectMerged(const Worker& worker, bool event_may_be_lost = false) const {
    const std::string keeper = std::to_string(ids_[0]);
    EXPECT_THAT(Rows(), ElementsAre("5 3 7 f f -", fmt::format("2 1 4 t t {}", keeper),
                                    fmt::format("0 1 2 t t {}", keeper)));
    const int64_t events = db_->Count("task_events WHERE event_type = 'memory_lint_action'");
    if (event_may_be_lost) {
      EXPECT_LE(events, 1);
    } else {
      EXPECT_EQ(events, 1);
    }
    EXPECT_EQ(worker.Api().Post(Target(), Body()).Status, 404) << "a merge is not applied twice";
    EXPECT_EQ(db_->Count("pg_locks l JOIN pg_database d ON d.oid = l.database "
                         "WHERE d.datname = current_database() AND l.locktype IN ('tuple', 'advisory')"),
              0);
  }

  std::optional<Cluster> server_;
  std::optional<Database> db_;
  std::array<std::optional<Worker>, 2> workers_;
  int64_t repo_ = 0;
  std::vector<int64_t> ids_;
};

TEST_F(MemoryFaultUnixTest, AWorkerKilledMidMergeLeavesNothingMergedAndTheOtherMergesOnce) {
  EXPECT_FALSE(StrikeMidMerge([&] { First().Kill(); })) << "a killed worker answered";
  ExpectUntouched();
  ExpectMergedOnce(Second());
}

class MemoryOutageUnixTest : public MemoryFaultUnixTest {
 protected:
  MemoryOutageUnixTest() : MemoryFaultUnixTest(/*own_server=*/true) {}
};

TEST_F(MemoryOutageUnixTest, AMergeThatLosesTheDatabaseIsRefusedWholeAndMergesOnceWhenAskedAgain) {
  const Result<httpx::Response> answer = StrikeMidMerge([&] { server_->Stop(); });
  EndOutage(*server_);
  ASSERT_TRUE(answer) << answer.error();
  // The stop may end the merge's transaction before its commit or after it, and the answer says which.
  if (answer->Status == 200) return ExpectMerged(First(), /*event_may_be_lost=*/true);
  EXPECT_EQ(answer->Status, 503) << answer->Body;
  ExpectUntouched();
  ExpectMergedOnce(First());
}

}  // namespace
}  // namespace qv::test
