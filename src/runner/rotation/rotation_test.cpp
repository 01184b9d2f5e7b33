#include "runner/rotation/rotation.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/vendors/registry.h"
#include "base/text.h"
#include "platform/config/testing.h"
#include "runner/core/free.h"
#include "runner/invoke/run_agent.h"
#include "runner/testing.h"
#include "support/fake_clock.h"
#include "support/git_repo.h"

namespace qv::runner {
namespace {

using test::Script;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using enum FailureClass;

struct SharedHealth : Free {
  std::optional<Time> CoolingUntil(const Context&, const Runner&, std::string_view vendor,
                                   std::string_view model, std::string_view mode) override {
    return FindOr(Cooling, Join({vendor, model, mode}, "/"));
  }
  void MarkCooling(const Context&, const Runner&, std::string_view vendor, std::string_view model,
                   std::string_view mode, std::string_view, Time until,
                   const vendors::GivenKey& refused) override {
    Cooling[Join({vendor, model, mode}, "/")] = until;
    Refused[Join({vendor, model, mode}, "/")] = refused;
  }

  StringMap<std::optional<Time>> Cooling;
  StringMap<vendors::GivenKey> Refused;
};

class RotationTest : public test::RunnerFixture {
 protected:
  RotationTest() { runner_.Caps.SeamSet.Health = health_; }

  Rotation Load(const std::vector<settings::RotationStep>& steps) {
    db_.Exec("UPDATE model_rotation_profiles SET steps = $1", steps);
    db_.Exec("UPDATE tasks SET rotation_profile_id = (SELECT id FROM model_rotation_profiles)");
    return Rotation(now_, runner_, setup_);
  }
  Rotation LoadThreeVendors() {
    return Load({{"anthropic", "a", "max"}, {"google", "g", "max"}, {"pi", "p/m", "api"}});
  }

  // Fails one attempt with each of `failures`, then succeeds.
  bool RunFailing(Rotation& rotation, const std::vector<FailureClass>& failures) {
    return rotation.RunSteps(now_, [&, next = size_t{0}](int64_t number, bool is_backup) mutable {
      attempts_.push_back(fmt::format("{} {}{}", number, state_.Model, is_backup ? " backup" : ""));
      if (next == failures.size()) return AttemptOutcome::kSucceeded;
      return rotation.ProviderFailure(now_, 7, failures[next++]);
    });
  }

  std::vector<std::string> SkipReasons() const {
    return Transform(Events(task_.ID, "rotation_step_skipped"),
                     [](const json::Value& event) { return event["reason"].String(); });
  }

  test::FakeClock clock_;
  const Context now_ = Context::Background(clock_);
  const std::shared_ptr<SharedHealth> health_ = std::make_shared<SharedHealth>();
  TaskRow task_{.ID = db_.InsertTask({{"status", "running"}}), .TaskKey = "AB-1", .Title = "Fix it"};
  RepoRow repo_{.Name = "shop", .MaxRetries = 1};
  AgentState state_{.Backend = &vendors::Get("anthropic"), .Model = "a", .Billing = "max", .SessionID = "s"};
  RotationSetup setup_{
      .Task = task_, .Repo = repo_, .Agent = state_, .Log = TaskLog::Open(runner_.Log, "AB-1")};
  std::vector<std::string> attempts_;
};
using RotationUnixTest = RotationTest;

TEST_F(RotationUnixTest, AQuotaMovesTheTaskOnWithItsWorkCommittedAndAHandover) {
  const auto checkout = test::GitRepo::Create();
  setup_.WorktreePath = checkout.Path();
  setup_.BaseRev = checkout.Rev();
  agent_.Once(
      Script().Write("half.txt", "half").Print("usage limit reached, try again in 10 minutes\n").Hang());
  agent_.Once(Script().Print(R"({"response":"Done."})"));
  const int64_t run = db_.Insert("task_runs", {{"task_id", task_.ID}, {"attempt", 1}});

  Rotation rotation = LoadThreeVendors();
  EXPECT_TRUE(rotation.RunSteps(now_, [&](int64_t, bool) {
    rotation.RecordRunStep(now_, run);
    const vendors::AgentResult result = RunAgent(
        now_, runner_,
        {.Backend = state_.Backend, .WorktreePath = checkout.Path(), .Prompt = "Go. " + rotation.Handover()});
    if (result.Subtype != kSubtypeQuotaExhausted) return AttemptOutcome::kSucceeded;
    state_.ErrorContext = result.Error;
    return rotation.ProviderFailure(now_, run, kQuotaExhausted, result.ResetAt);
  }));

  EXPECT_TRUE(checkout.IsClean());
  const std::string heard = agent_.Calls({.Program = "agy"}).at(0).Text();
  for (const char* part :
       {"1. anthropic · a · max — switched away: quota_exhausted\n2. google · g · max — current",
        "1 file(s) changed:\nhalf.txt", "WIP: Fix it", "evidence\nAnthropic quota exhausted"}) {
    EXPECT_THAT(heard, HasSubstr(part));
  }
  EXPECT_EQ(state_.SessionID, "");
  EXPECT_EQ(json::Encode(Events(task_.ID, "model_switch")),
            R"([{"cooling_until":"2026-03-02T12:10:00Z","from_billing":"max","from_model":"a",)"
            R"("from_vendor":"anthropic","reason_class":"quota_exhausted","step_from":1,"step_to":2,)"
            R"("to_billing":"max","to_model":"g","to_vendor":"google"}])");
  EXPECT_EQ(notices_->Of<notify::ModelSwitch>().at(0).RepoName, "shop");
  EXPECT_EQ(db_.Count("tasks WHERE (agent_vendor, claude_model, current_step) = ('google', 'g', 1)"), 1);
  EXPECT_EQ(db_.Count("task_runs WHERE (vendor, model, billing, step_index) = ('google', 'g', 'max', 1)"), 1);
}

TEST_F(RotationUnixTest, UnfinishedWorkIsNotCommittedToTheOperatorsOwnBranch) {
  repo_.Provider = "local";
  task_.BackupModel = "b";
  for (const auto& [flow, committed] : {std::pair("commit", false), {"untracked", false}, {"branch", true}}) {
    const auto checkout = test::GitRepo::Create();
    checkout.Write("half.txt", "half");
    setup_.WorktreePath = checkout.Path();
    task_.GitFlow = flow;
    state_.Model = "a";
    Rotation rotation(now_, runner_, setup_);
    EXPECT_TRUE(RunFailing(rotation, {kContextOverflow}));
    EXPECT_EQ(checkout.IsClean(), committed) << flow;
  }
}

TEST_F(RotationTest, ARateLimitIsRetriedOnceAndTheSameVendorKeepsItsSession) {
  const test::ScopedEnv no_jitter("ROTATION_SHORT_JITTER_S", "0");
  std::vector<std::string> signals;
  setup_.RecordProviderSignal = [&](int64_t, std::string_view signal) { signals.emplace_back(signal); };
  state_.ErrorClassCounts["build"] = 1;
  Rotation rotation = Load({{"anthropic", "a", "max"}, {"anthropic", "b", "max"}});

  auto run = std::async(std::launch::async, [&] { return RunFailing(rotation, std::vector(3, kTransient)); });
  clock_.AwaitAndAdvance(25s);
  clock_.AwaitAndAdvance(25s);
  EXPECT_TRUE(run.get());
  EXPECT_THAT(attempts_, ElementsAre("1 a", "1 a", "1 b backup", "1 b backup"));
  EXPECT_THAT(signals, ElementsAre("transient", "transient", "transient"));
  EXPECT_EQ(state_.SessionID, "s");
  EXPECT_EQ(rotation.Handover(), "");
  EXPECT_TRUE(state_.ErrorClassCounts.empty());
  EXPECT_EQ(health_->Cooling.at("anthropic/a/max"), now_.Now() - 25s + 2min);
}

TEST_F(RotationTest, OnlyFailedWorkUsesUpAttemptsAndSwitchesAreBounded) {
  repo_.MaxRetries = 2;
  Rotation rotation = LoadThreeVendors();
  int made = 0;
  EXPECT_FALSE(rotation.RunSteps(now_, [&](int64_t number, bool) {
    EXPECT_EQ(number, ++made);
    return AttemptOutcome::kFailed;
  }));
  EXPECT_EQ(made, 2);

  EXPECT_FALSE(RunFailing(rotation, std::vector(9, kContextOverflow)));
  EXPECT_THAT(attempts_, ElementsAre("1 a", "1 g backup", "1 a backup", "1 g backup"));
  EXPECT_TRUE(health_->Cooling.empty());
  EXPECT_FALSE(rotation.AllCooling());
}

TEST_F(RotationTest, UnusableStepsAreSkippedWithTheirReasons) {
  health_->Cooling["google/g/max"] = now_.Now() + 1h;
  Rotation rotation = Load({{"anthropic", "a", "max"},
                            {"anthropic", "b", "max"},
                            {"google", "g", "max"},
                            {"nobody", "n", "max"},
                            {"pi", "p/m", "api"},
                            {"openai", "o", "api"},
                            {"openai", "o", "max"}});
  EXPECT_TRUE(RunFailing(rotation, {kInfrastructureError}));
  EXPECT_EQ(rotation.StepIndex(), 6);
  EXPECT_THAT(SkipReasons(), ElementsAre("infrastructure unavailable", "cooling until 2026-03-02T13:00:00Z",
                                         "unknown vendor", "vendor inactive", "cannot be billed"));
}

TEST_F(RotationTest, AnExceededBudgetBlocksTheSwitch) {
  setup_.BudgetAllowsSwitch = [] { return false; };
  Rotation rotation = LoadThreeVendors();
  EXPECT_FALSE(RunFailing(rotation, {kQuotaExhausted}));
  EXPECT_FALSE(rotation.AllCooling());
  EXPECT_THAT(EventTypes(task_.ID), ElementsAre());
}

TEST_F(RotationTest, ARejectedKeyStopsOnlyARunThatIsBilledByKey) {
  Rotation rotation = LoadThreeVendors();
  const vendors::AgentResult refused{.Error = "invalid x-api-key"};
  EXPECT_EQ(rotation.StopOnRejectedKey(now_, 0, refused), std::nullopt);
  state_.Billing = "api";
  EXPECT_TRUE(rotation.StopOnRejectedKey(now_, 0, refused));
  EXPECT_THAT(state_.ErrorContext,
              EndsWith("Fix ANTHROPIC_API_KEY in Secrets and retry. Here, store a working key with "
                       "`quorvantelisk-admin vault set` or `POST /internal/vault/secrets`."));
  EXPECT_EQ(Events(task_.ID, "api_key_rejected").at(0)["error"], state_.ErrorContext);
}

TEST_F(RotationTest, ACooldownKeepsTheKeyThatTheRefusedAttemptWasGivenAndNoOther) {
  test::ScopedConfig config;
  // Stored while the attempt ran: not the key that the attempt was given.
  config.Set("ANTHROPIC_API_KEY", "sk-ant-stored-meanwhile");
  config.Set("OPENAI_API_KEY", "sk-openai");
  state_.Billing = "api";
  Rotation rotation = Load({{"anthropic", "a", "api"}, {"openai", "b", "api"}, {"anthropic", "c", "api"}});
  const vendors::GivenKey given{.Fingerprint = "0123456789abcdef", .Source = ".env file"};
  vendors::AgentResult with_key{.Error = "invalid x-api-key"};
  with_key.GivenKeys = {{"ANTHROPIC_API_KEY", given},
                        {"OPENAI_API_KEY", {.Fingerprint = "fedcba9876543210"}}};
  const vendors::AgentResult without_key{.Error = "invalid x-api-key"};
  EXPECT_FALSE(rotation.RunSteps(now_, [&](int64_t, bool) {
    if (state_.Model == "b") {
      // A quota's cool-down keeps no key, even after a refusal was reported.
      EXPECT_TRUE(rotation.StopOnRejectedKey(now_, 0, with_key));
      return rotation.ProviderFailure(now_, 0, kQuotaExhausted, clock_.Now() + 1h);
    }
    // The attempt on "a" was given a key, the one on "c" none.
    EXPECT_TRUE(rotation.StopOnRejectedKey(now_, 0, state_.Model == "a" ? with_key : without_key));
    return rotation.ProviderFailure(now_, 0, kAPIKeyRejected);
  }));
  EXPECT_EQ(FindOr(health_->Refused, "anthropic/a/api"), given);
  EXPECT_EQ(FindOr(health_->Refused, "openai/b/api", given), vendors::GivenKey{});
  EXPECT_EQ(FindOr(health_->Refused, "anthropic/c/api", given), vendors::GivenKey{});
  EXPECT_THAT(SkipReasons(), ElementsAre());
}

TEST_F(RotationTest, AStepWithoutAModelIsNamedForTheProgramsOwnChoice) {
  state_ = {.Backend = &vendors::Get("openai"), .Model = "", .Billing = "api"};
  Rotation rotation(now_, runner_, setup_);
  EXPECT_EQ(rotation.ProviderFailure(now_, 0, kAPIKeyRejected), AttemptOutcome::kStop);
  EXPECT_THAT(TaskLogOf("AB-1"), HasSubstr("\n[rotation] api_key_rejected on openai · default model · api — "
                                           "no other usable step in the profile\n"));
}

TEST_F(RotationTest, WithEveryStepCoolingOrSwitchedOffTheTaskIsParked) {
  Rotation rotation = LoadThreeVendors();
  EXPECT_FALSE(RunFailing(rotation, {kQuotaExhausted, kQuotaExhausted}));
  ASSERT_TRUE(rotation.AllCooling());
  clock_.Advance(20min);

  EXPECT_EQ(rotation.ParkForQuota(now_), Parking::kParked);
  EXPECT_EQ(db_.Count("tasks WHERE status = 'queued' AND quota_wait_s = 600"), 1);
  EXPECT_EQ(json::Encode(Events(task_.ID, "waiting_for_quota")),
            R"([{"until":"2026-03-02T12:30:00Z","wait_s":600}])");
  EXPECT_EQ(notices_->Of<notify::WaitingForQuota>().at(0).Until, now_.Now() + 10min);
  EXPECT_EQ(runner_.Parked.Take(task_.ID), 10min);
}

TEST_F(RotationTest, AtTheCapItGivesUp) {
  db_.Exec("UPDATE tasks SET quota_wait_s = 21000");
  health_->Cooling = {{"anthropic/a/max", now_.Now() + 601s}, {"google/g/max", now_.Now() + 1h}};
  Rotation rotation = LoadThreeVendors();
  EXPECT_FALSE(rotation.StartAtFirstHealthyStep(now_));
  EXPECT_EQ(rotation.ParkForQuota(now_), Parking::kGaveUp);
  EXPECT_EQ(state_.ErrorContext,
            "rotation_exhausted: every model in the rotation is still cooling down after 5h50m0s of waiting "
            "(cap 6h0m0s).\n- step 1 anthropic · a · max: cooling until 2026-03-02T12:10:01Z\n"
            "- step 2 google · g · max: cooling until 2026-03-02T13:00:00Z\n"
            "- step 3 pi · p/m · api: vendor inactive");
  EXPECT_EQ(StatusOf(task_.ID), "running");

  clock_.Advance(1h);
  EXPECT_EQ(rotation.ParkForQuota(now_), Parking::kGaveUp);
  EXPECT_THAT(state_.ErrorContext, HasSubstr("is usable.\n- step 1 anthropic · a · max: failed on this run"));
}

TEST_F(RotationTest, ACoolingFirstStepIsLeftAndACancelledTaskIsNotParked) {
  health_->Cooling["anthropic/a/max"] = now_.Now() + 1h;
  Rotation rotation = LoadThreeVendors();
  EXPECT_TRUE(rotation.StartAtFirstHealthyStep(now_));
  EXPECT_EQ(Events(task_.ID, "model_switch").at(0)["reason_class"], "cooling_at_start");

  db_.Exec("UPDATE tasks SET status = 'cancelled'");
  EXPECT_EQ(rotation.ParkForQuota(now_), Parking::kCancelled);
  EXPECT_EQ(StatusOf(task_.ID), "cancelled");
  EXPECT_EQ(runner_.Parked.Take(task_.ID), std::nullopt);
  EXPECT_THAT(Events(task_.ID, "waiting_for_quota"), ElementsAre());
}

}  // namespace
}  // namespace qv::runner
