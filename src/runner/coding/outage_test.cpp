#include <functional>
#include <optional>
#include <ostream>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/coding/testing.h"
#include "runner/core/status.h"
#include "support/eventually.h"

namespace qv::runner::coding {
namespace {

using ::testing::AnyOf;
using ::testing::IsEmpty;
using ::testing::SizeIs;

auto StillRunning() { return AnyOf(kStatusRunning, kStatusVerifying); }

class OutageUnixTest;

// A way in which a run leaves its task as its job goes, by the status that it writes then.
struct Ending {
  std::string_view Name;
  std::string_view Status;
  void (*Arrange)(OutageUnixTest&);
  std::string_view Billing = "max";
  bool Succeeds = false;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.Name; }

class OutageUnixTest : public CodingFixture, public ::testing::WithParamInterface<Ending> {
 public:
  static void Succeed(OutageUnixTest& test) { test.agent_.Always(Greets()); }

  static void Fail(OutageUnixTest& test) {
    test.SetRepo({{"max_retries", 1}});
    test.agent_.Always(Script().ClaudeFails("no known class"));
  }

  // With the billing mode "api", and no key.
  static void Block(OutageUnixTest&) {}

  static void Hold(OutageUnixTest& test) {
    test.db_.SetSetting("side_effect_gate", true);
    test.db_.Insert("decision_points", {{"task_id", test.task_}, {"kind", "publish"}});
    test.agent_.Always(Greets());
  }

  // The profile's other step is on a vendor that is switched off.
  static void Park(OutageUnixTest& test) {
    test.SetTask({{"backup_vendor", "pi"}, {"backup_model", "p/m"}});
    test.agent_.Always(Script().Print("Claude AI usage limit reached\n").Hang());
  }

 protected:
  // Runs the task while the database refuses its ending, and calls `meanwhile` once the run waits for it.
  std::optional<bool> RunRefused(const std::function<void()>& meanwhile) {
    RefuseStatus(GetParam().Status);
    std::optional<bool> succeeded;
    {
      std::jthread run([&] { succeeded = Run(GetParam().Billing); });
      EXPECT_TRUE(test::Eventually([&] { return log_.Contains("Run waits for the database"); }));
      EXPECT_THAT(Status(), StillRunning());
      meanwhile();
    }
    return succeeded;
  }
};

TEST_P(OutageUnixTest, TheEndingWaitsForTheDatabase) {
  GetParam().Arrange(*this);
  EXPECT_EQ(RunRefused([&] { AnswerAgain(); }), GetParam().Succeeds);
  EXPECT_EQ(Status(), GetParam().Status);
  const std::optional<Duration> parked = runner_.Parked.Take(task_);
  EXPECT_EQ(parked.has_value(), GetParam().Status == kStatusQueued);
  if (parked) {
    EXPECT_EQ(db_.Get("SELECT quota_wait_s FROM tasks"), *parked / 1s);
  }
}

// Its job then goes back to the queue, instead of being completed or deferred, and the task runs again.
TEST_P(OutageUnixTest, AStopDuringTheOutageLeavesTheTaskToItsJob) {
  GetParam().Arrange(*this);
  EXPECT_EQ(RunRefused([&] { job_.Cancel(); }), false);
  EXPECT_THAT(Status(), StillRunning());
  EXPECT_FALSE(runner_.Parked.Take(task_));
  EXPECT_THAT(notices_->Of<notify::TaskSuccess>(), IsEmpty());
  EXPECT_THAT(notices_->Of<notify::TaskFailed>(), IsEmpty());
  EXPECT_THAT(notices_->Texts(), IsEmpty());
}

constexpr Ending kEndings[] = {
    {"Succeeded", kStatusTest, OutageUnixTest::Succeed, "max", /*Succeeds=*/true},
    {"Failed", kStatusFailed, OutageUnixTest::Fail},
    {"Blocked", kStatusBlocked, OutageUnixTest::Block, "api"},
    {"HeldForApproval", kStatusPending, OutageUnixTest::Hold},
    {"Parked", kStatusQueued, OutageUnixTest::Park},
};

INSTANTIATE_TEST_SUITE_P(Ending, OutageUnixTest, ::testing::ValuesIn(kEndings),
                         ::testing::PrintToStringParamName());

using RefusalUnixTest = CodingFixture;

// Unlike one that the database is away for: the work is delivered, and the operator is told so.
TEST_F(RefusalUnixTest, ASuccessWhoseStatusTheDatabaseRefusesGoesOn) {
  agent_.Always(Greets());
  RefuseStatus(kStatusTest, /*outage=*/false);
  EXPECT_TRUE(Run()) << log_.Text();
  EXPECT_THAT(Status(), StillRunning());
  EXPECT_THAT(notices_->Of<notify::TaskSuccess>(), SizeIs(1));
  EXPECT_THAT(notices_->Of<notify::TaskFailed>(), IsEmpty());
  EXPECT_TRUE(log_.Contains("task status update failed"));
}

}  // namespace
}  // namespace qv::runner::coding
