/*
 * Checks the order and time limits of the exit sequence on a fake clock, and the decisions of the
 * exit guards with counting callbacks. The sequence tests put a supervisor state into the
 * application and watch the queue and the exit flag behind it from the outside. The guard tests
 * let the exit thread run for real and use a mutex to hold it where they need it.
 */
#include "desktop/app/exit.h"

#include <mutex>
#include <thread>
#include <vector>

#include "desktop/supervisor/record.h"
#include "desktop/testing.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/matchers.h"

namespace qv::app {
namespace {

using ::testing::ElementsAre;

class ExitSequenceTest : public ::testing::Test {
 protected:
  // Stands for a start that got as far as the supervisor: the sequence finds these handles through
  // the application's managed state, while the test keeps its own hold on them.
  void StartSupervisor() {
    auto state = std::make_shared<supervisor::SupervisorState>();
    app_.Manage(state);
    ASSERT_TRUE(state->StoreHandles(handles_));
  }

  void Step(std::string step) { steps_.Lock()->push_back(std::move(step)); }

  frame::App app_{"."};
  test::FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  supervisor::SupervisorHandles handles_{.Queue = supervisor::MakeCommandQueue(),
                                         .LiveStatus = std::make_shared<Guarded<supervisor::ShellStatus>>(),
                                         .ExitFlag = std::make_shared<std::atomic<bool>>(false)};
  Guarded<std::vector<std::string>> steps_;
};

TEST_F(ExitSequenceTest, StopsDictationThenTheModelThenTheSupervisorWithinTheirLimits) {
  StartSupervisor();
  const desktop::test::ShellLogCapture log;
  const DictationExit dictation{
      .StopSession = [&] { Step("session"); },
      .ShutdownSpeechModel =
          [&] {
            Step("model");
            // A transcription that holds the model past the holder's 5 s.
            (void)Sleep(ctx_, std::chrono::seconds(5));
            return false;
          },
      .StopBackground = [&] { Step("background"); },
  };
  std::atomic<bool> done = false;
  std::jthread exit([&] {
    ExitSequence(ctx_, app_, dictation);
    done = true;
  });
  // The 5 s of the model step's sleep pass here, which lets the sequence go on to the supervisor.
  clock_.AwaitAndAdvance(std::chrono::seconds(5));
  // The supervisor is asked once the model is given back, and then has 120 s to answer.
  clock_.AwaitTimer(std::chrono::seconds(120));
  EXPECT_TRUE(handles_.ExitFlag->load());
  const auto command = handles_.Queue->TryReceive();
  ASSERT_TRUE(command && std::holds_alternative<supervisor::Stop>(*command));
  // The missing "background" shows that StopBackground is kept back while the supervisor still has
  // time to answer.
  EXPECT_THAT(steps_.Copy(), ElementsAre("session", "model"));
  EXPECT_TRUE(log.Contains("[Dictation] A transcription still holds the speech model at exit"));
  clock_.Advance(std::chrono::seconds(119));
  // 119 of the 120 s are gone, so the sequence must still be waiting; the next second ends the
  // wait without an answer.
  EXPECT_FALSE(done.load());
  clock_.Advance(std::chrono::seconds(1));
  exit.join();
  EXPECT_TRUE(done.load());
  EXPECT_THAT(steps_.Copy(), ElementsAre("session", "model", "background"));
}

TEST_F(ExitSequenceTest, AnAnswerEndsTheWaitAndAReleasedModelWritesNoWarning) {
  StartSupervisor();
  const desktop::test::ShellLogCapture log;
  // Plays the supervisor and answers the Stop command. The clock is not advanced in this test, so
  // the sequence returns because of the answer and not because its limit ran out.
  std::jthread supervisor([&] {
    auto command = handles_.Queue->Receive(Context::Background());
    ASSERT_TRUE(command && std::holds_alternative<supervisor::Stop>(*command));
    (void)std::get<supervisor::Stop>(*command).Reply->TrySend(true);
  });
  // The other two callbacks stay empty, which the sequence has to skip.
  ExitSequence(ctx_, app_, {.ShutdownSpeechModel = [] { return true; }});
  supervisor.join();
  EXPECT_FALSE(log.Contains("holds the speech model"));
}

TEST_F(ExitSequenceTest, AStartThatNeverReachedTheSupervisorSendsNothing) {
  // The state is managed but holds no handles, so there is nobody to ask and nothing to wait for.
  app_.Manage(std::make_shared<supervisor::SupervisorState>());
  ExitSequence(ctx_, app_, {});
  EXPECT_FALSE(handles_.Queue->TryReceive());
  EXPECT_FALSE(handles_.ExitFlag->load());
}

TEST_F(ExitSequenceTest, AnEndedSupervisorIsNotWaitedFor) {
  StartSupervisor();
  // A closed queue stands for a supervisor that has ended. The clock stands still, so a sequence
  // that waited for an answer would hang the test here.
  handles_.Queue->Close();
  ExitSequence(ctx_, app_, {});
  EXPECT_TRUE(handles_.ExitFlag->load());
}

class ExitGuardsTest : public ::testing::Test {
 protected:
  // The sequence counts itself before it takes mutex_, so a test that holds the mutex keeps the
  // exit thread unfinished, and a test that does not lets it pass straight through.
  ExitGuards::Actions Actions() {
    return {
        .Sequence =
            [this] {
              ++sequences_;
              const std::unique_lock lock(mutex_);
            },
        .HideWindows = [this] { ++hidden_; },
        .RequestExit = [this](int code) { exits_.Lock()->push_back(code); },
    };
  }

  std::mutex mutex_;
  std::atomic<int> sequences_ = 0;
  std::atomic<int> hidden_ = 0;
  Guarded<std::vector<int>> exits_;
};

TEST_F(ExitGuardsTest, TheFirstQuitIsHeldBackAndASecondIsIgnored) {
  ExitGuards guards(Actions());
  {
    // The sequence is held up until both quits have arrived.
    const std::scoped_lock lock(mutex_);
    EXPECT_FALSE(guards.OnExitRequested(3, false));
    EXPECT_FALSE(guards.OnExitRequested(7, false));
    // The windows are hidden on the calling thread before the exit thread is started, so the count
    // can be read without a join.
    EXPECT_EQ(hidden_.load(), 1);
  }
  // Joined outside the block above: while the test holds mutex_, the exit thread cannot end its
  // sequence and this would wait forever.
  guards.Join();
  EXPECT_EQ(sequences_.load(), 1);
  // The code of the first quit is the one passed on; the 7 of the refused quit is dropped.
  EXPECT_THAT(exits_.Copy(), ElementsAre(3));
  // The exit thread's own request passes, and so does the frame's last event, without a second sequence.
  EXPECT_TRUE(guards.Finished());
  EXPECT_TRUE(guards.OnExitRequested(3, false));
  guards.OnExit();
  EXPECT_EQ(sequences_.load(), 1);
}

TEST_F(ExitGuardsTest, ARequestWithoutACodeExitsWithZero) {
  ExitGuards guards(Actions());
  EXPECT_FALSE(guards.OnExitRequested(std::nullopt, false));
  guards.Join();
  EXPECT_THAT(exits_.Copy(), ElementsAre(0));
}

TEST_F(ExitGuardsTest, ARestartAndTheLastEventRunTheSequenceInPlaceOnce) {
  ExitGuards restart(Actions());
  EXPECT_TRUE(restart.OnExitRequested(std::nullopt, true));
  EXPECT_EQ(sequences_.load(), 1);
  EXPECT_EQ(hidden_.load(), 0);
  restart.OnExit();
  EXPECT_EQ(sequences_.load(), 1);

  // The counters belong to the fixture, so this second guard raises the count from 1 to 2. Neither
  // guard started an exit thread, so no exit was requested.
  ExitGuards last(Actions());
  last.OnExit();
  EXPECT_EQ(sequences_.load(), 2);
  EXPECT_TRUE(exits_.Copy().empty());
}

}  // namespace
}  // namespace qv::app
