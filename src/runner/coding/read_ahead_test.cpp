#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sync.h"
#include "platform/db/db.h"
#include "runner/coding/testing.h"
#include "runner/core/free.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace qv::runner::coding {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using ReadAheadUnixTest = CodingFixture;

// The reads of the repository's index and of the skills registry need nothing of the worktree, so they are
// made while it is set up: the set-up waits under its repository's lock until both have been made, as views
// tell the test, and gives up on them after a while.
TEST_F(ReadAheadUnixTest, ReadsThatNeedNoWorktreeAreMadeWhileItIsSetUp) {
  agent_.Always(Greets());
  db_.Insert("skills", {{"name", "manners"}, {"path", ""}, {"enabled", false}});
  db_.Exec(R"(CREATE FUNCTION told(what TEXT) RETURNS BOOLEAN LANGUAGE plpgsql AS $$
                BEGIN PERFORM pg_notify('briefing_read', what); RETURN TRUE; END $$)");
  // The second part tells for the repository that is asked about, whatever the index holds.
  db_.Exec(R"(CREATE OR REPLACE VIEW corpus_search_chunks AS
                SELECT c.repo_id, c.kind, c.path, c.language, c.chunk_idx, c.content, c.file_sha, c.embedding,
                       c.evidence, c.content_tsv, c.updated_at, c.generation_id
                FROM corpus_search_lexical_chunks c
                UNION ALL
                SELECT r.id, c.kind, c.path, c.language, c.chunk_idx, c.content, c.file_sha, c.embedding,
                       c.evidence, c.content_tsv, c.updated_at, c.generation_id
                FROM repos r LEFT JOIN corpus_search_lexical_chunks c ON FALSE WHERE NOT told('index'))");
  db_.Exec("ALTER TABLE skills RENAME TO registered_skills");
  db_.Exec("CREATE VIEW skills AS SELECT * FROM registered_skills WHERE told('skills')");

  db::Conn listener = test::Must(db::Conn::Connect(ctx_, db_.Pool().Config()));
  ASSERT_OK(listener.Listen(ctx_, "briefing_read"));
  std::set<std::string> read_while_set_up;
  bool held = false;
  git_.GitLock = [&](const Context& ctx, std::string_view) -> Result<Hold> {
    if (std::exchange(held, true)) return Hold();
    const CancelScope patience = ctx.WithTimeout(std::chrono::seconds(10));
    while (read_while_set_up.size() < 2) {
      const Result<db::Notification> told = listener.WaitForNotification(patience);
      if (!told) break;
      read_while_set_up.insert(told->Payload);
    }
    return Hold();
  };
  ASSERT_TRUE(Run()) << Log();
  EXPECT_THAT(read_while_set_up, ElementsAre("index", "skills"));
}

// A run whose set-up fails stops the reads made ahead that it never takes, rather than waiting for them: here
// the read of the repository's index waits for a lock that the test holds until the run has ended. Should the
// run wait, the lock is let go after a while, so that the test fails rather than hangs.
TEST_F(ReadAheadUnixTest, ARunThatEndsEarlyStopsTheReadsMadeAhead) {
  db::Conn holder = test::Must(db::Conn::Connect(ctx_, db_.Pool().Config()));
  ASSERT_OK(holder.Exec(ctx_, "BEGIN; LOCK TABLE corpus_search_lexical_chunks IN ACCESS EXCLUSIVE MODE"));
  const auto read_waits = [&] {
    return db_.Count(R"(pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()
                          AND wait_event_type = 'Lock' AND query LIKE '%corpus_search_chunks%')") == 1;
  };
  bool asked = false;
  git_.GitLock = [&](const Context&, std::string_view) -> Result<Hold> {
    if (!std::exchange(asked, true)) EXPECT_TRUE(test::Eventually(read_waits, std::chrono::seconds(10)));
    return Error("the repository is locked elsewhere");
  };
  Event ended;
  std::atomic<bool> let_go = false;
  std::jthread watchdog([&] {
    if (ended.WaitFor(ctx_, std::chrono::seconds(20))) return;
    let_go = true;
    holder.Discard();
  });

  EXPECT_FALSE(Run());
  ended.Set();
  watchdog.join();
  EXPECT_FALSE(let_go) << "the run waited for a read that it never took";
  EXPECT_EQ(Status(), "failed");
  EXPECT_THAT(Log(), HasSubstr("the repository is locked elsewhere"));
}

// Tells whether the worktree's set-up is under way once it is asked how the work is to be shipped.
struct WaitingWorkflow : Free {
  WorkflowShip ShipPolicy(const Context& ctx, const Runner&, int64_t) override {
    SawTheSetUp = SettingUp.WaitFor(ctx, std::chrono::seconds(10));
    return {};
  }
  Event SettingUp;
  bool SawTheSetUp = false;
};

TEST_F(ReadAheadUnixTest, TheWorkflowIsAskedHowToShipWhileTheWorktreeIsSetUp) {
  agent_.Always(Greets());
  const auto workflow = std::make_shared<WaitingWorkflow>();
  runner_.Caps.SeamSet.Workflow = workflow;
  git_.GitLock = [&](const Context&, std::string_view) -> Result<Hold> {
    workflow->SettingUp.Set();
    return Hold();
  };
  ASSERT_TRUE(Run()) << Log();
  EXPECT_TRUE(workflow->SawTheSetUp);
}

// What failed in a read made ahead is reported where the briefing takes it, once the worktree is set up.
TEST_F(ReadAheadUnixTest, AReadMadeAheadThatFailedIsReportedWhereItIsTaken) {
  agent_.Always(Greets());
  db_.Exec("ALTER TABLE repos RENAME COLUMN dependent_dirs TO gone");
  ASSERT_TRUE(Run()) << Log();
  const std::string log = log_.Text();
  const size_t failed = log.find("workspace: could not read dependent workspace");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_GT(failed, log.find("Task worktree ready"));
}

// Approves a plan, and attaches a skill that is gone while the plan waits.
struct AttachingPlanGate : Free {
  std::optional<std::string> RunPlanGate(const Context&, const Runner&, const PlanGateArgs&) override {
    Attach();
    return "";
  }
  std::function<void()> Attach;
};

// An interactive task's plan gate waits for the operator, so its skills are looked for once it is through.
TEST_F(ReadAheadUnixTest, AnInteractiveTaskLooksForItsSkillsAfterItsPlanGate) {
  const auto gate = std::make_shared<AttachingPlanGate>();
  gate->Attach = [&] { SetTask({{"skill_ids", json::Array{99}}}); };
  runner_.Caps.SeamSet.Plan = gate;
  SetTask({{"mode", "interactive"}});
  EXPECT_FALSE(Run());
  EXPECT_EQ(Status(), "failed");
  EXPECT_THAT(Log(),
              HasSubstr("[skills] attached skill #99 no longer exists — the task cannot run without it"));
  EXPECT_THAT(agent_.Calls(), IsEmpty());
}

}  // namespace
}  // namespace qv::runner::coding
