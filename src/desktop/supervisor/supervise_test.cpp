#include "desktop/supervisor/supervise.h"

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "desktop/testing.h"
#include "os/process_table.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// A host whose children are shell scripts and whose services answer as the test says.
class ScriptedHost final : public ServiceHost {
 public:
  explicit ScriptedHost(std::string dir) : dir_(std::move(dir)) {}

  Result<BootMode> DecideBootMode(const Context& ctx) override {
    ++Decisions;
    ThrowIfAsked("decision");
    if (DecisionWaits) {
      const Instant limit = ctx.Steady() + 5s;
      while (!ctx.Done() && ctx.Steady() < limit) std::this_thread::sleep_for(1ms);
      DecisionSawItsEnd = ctx.Done();
    }
    if (DecisionFails) {
      if (DecisionStep) return Error("the boot decision failed").WithDetail(*DecisionStep);
      return Error("the boot decision failed");
    }
    return Mode;
  }
  Result<std::optional<process::ShellCommand>> ChildCommand(ChildKind kind) override {
    ThrowIfAsked(fmt::format("command {}", KindText(kind)));
    if (kind == ChildKind::kWorker && ++WorkerCommands > WorkerPortFreeFor) {
      return Error("port 8000 that the worker needs is in use by python3 (pid 7)").WithDetail(PortInUse{});
    }
    std::string script = Scripts.Lock()->at(kind);
    if (script.empty()) return Error(fmt::format("cannot start the {}: no such file", KindText(kind)));
    return std::optional<process::ShellCommand>(
        process::ShellCommand{.Argv = {"/bin/sh", "-c", script},
                              .WorkDir = dir_,
                              .Env = proc::Env{{"PATH", "/usr/bin:/bin"}},
                              .OutputLog = dir_ + "/" + std::string(KindText(kind)) + ".log"});
  }
  DbStepOutcome PrepareDatabase(const Context&) override {
    ++SchemaSteps;
    ThrowIfAsked("schema");
    return Schema.Copy();
  }
  void EnsureApiToken(const Context&) override {
    ++TokenLookups;
    ThrowIfAsked("token");
  }
  bool Probe(const Context&, ChildKind kind) override {
    ThrowIfAsked(fmt::format("probe {}", KindText(kind)));
    return Answers.Lock()->contains(kind);
  }
  void StopProcess(const Context&, ChildKind kind, uint32_t pid) override {
    Stops.Lock()->push_back(kind);
    ThrowIfAsked("stop");
    os::AskProcessToEnd(static_cast<os::Pid>(pid)).Ignore();
  }
  void StopForeign(const Context&, ChildKind) override { ThrowIfAsked("foreign"); }
  bool HandoverRequested() override {
    ThrowIfAsked("handover");
    return Handover.load();
  }
  void FreeWorkerPort(const Context&) override {}
  void PublishStatus(const ShellStatus& status) override {
    ThrowIfAsked("publish");
    Published.Lock()->push_back(status);
  }
  std::vector<std::string> ExtraDegraded() override {
    ThrowIfAsked("notes");
    return {};
  }
  std::map<std::string, std::string> Conditions(const Context&, bool database_expected) override {
    ThrowIfAsked("conditions");
    std::map<std::string, std::string> found = Found.Copy();
    if (!database_expected) found.erase("db-hung");
    return found;
  }
  void RecordChildren(const std::map<ChildKind, uint32_t>&) override { ThrowIfAsked("children"); }
  std::vector<std::string> CollectLogTail(std::optional<ChildKind> failed) override {
    *TailFirst.Lock() = failed;
    ThrowIfAsked("tail");
    return {"[worker.log] the last line"};
  }
  void DashboardLoginUrl() override {
    ++SignIns;
    ThrowIfAsked("sign-in");
  }

  BootMode Mode = BootMode::kOwnServices;
  bool DecisionFails = false;
  std::optional<ChildKind> DecisionStep;
  // The decision waits, as for a native launcher's dashboard, until its context ends.
  bool DecisionWaits = false;
  std::atomic<bool> DecisionSawItsEnd = false;
  std::atomic<int> Decisions = 0;
  std::atomic<int> SignIns = 0;
  std::atomic<int> SchemaSteps = 0;
  std::atomic<int> TokenLookups = 0;
  std::atomic<bool> Handover = false;
  // Another program takes the worker's port after the worker's first commands.
  int WorkerPortFreeFor = 1000;
  std::atomic<int> WorkerCommands = 0;
  Guarded<std::map<ChildKind, std::string>> Scripts{{{ChildKind::kDb, "exec sleep 60"},
                                                     {ChildKind::kWorker, "exec sleep 60"},
                                                     {ChildKind::kWeb, "exec sleep 60"}}};
  Guarded<std::set<ChildKind>> Answers{{ChildKind::kDb, ChildKind::kWorker, ChildKind::kWeb}};
  Guarded<DbStepOutcome> Schema{Proceed{}};
  Guarded<std::map<std::string, std::string>> Found;
  Guarded<std::vector<ChildKind>> Stops;
  Guarded<std::vector<ShellStatus>> Published;
  // The service whose log the last failure's tail begins with.
  Guarded<std::optional<ChildKind>> TailFirst;
  // The operations that throw instead of answering.
  Guarded<std::set<std::string>> Throws;

 private:
  void ThrowIfAsked(const std::string& operation) {
    if (Throws.Lock()->contains(operation)) throw std::runtime_error(operation + " broke");
  }

  std::string dir_;
};

class Supervise : public testing::Test {
 protected:
  Supervise() {
    record_.Host = host_;
    record_.Handles = {.Queue = MakeCommandQueue(),
                       .LiveStatus = std::make_shared<Guarded<ShellStatus>>(),
                       .ExitFlag = std::make_shared<std::atomic<bool>>(false)};
    SupervisorSettings& settings = record_.Settings;
    settings.ReadyPollInterval = 5ms;
    settings.DbReadyTimeout = settings.WorkerReadyTimeout = settings.WebReadyTimeout = 300ms;
    settings.BackoffBase = 5ms;
    settings.BackoffCap = 20ms;
    settings.WebStopGrace = settings.WorkerStopGrace = settings.DbStopGrace = 2s;
  }

  ~Supervise() override {
    if (loop_.joinable()) {
      Send(Stop{});
      record_.Handles.Queue->Close();
      loop_.join();
    } else {
      HandleCommand(ctx_, record_, Stop{});
    }
  }

  void Send(SupervisorCommand command) { record_.Handles.Queue->TrySend(std::move(command)); }
  void RunLoop() {
    loop_ = std::thread([this] { SuperviseServices(ctx_, record_); });
  }
  ShellStatus Live() const { return record_.Handles.LiveStatus->Copy(); }
  bool Reaches(ServiceState state) const {
    return test::Eventually([&] { return Live().State == state; }, 30s);
  }

  test::TempDir dir_;
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>(dir_.Path());
  SupervisorRecord record_;
  Context ctx_ = Context::Background();
  desktop::test::ShellLogCapture log_;
  std::thread loop_;
};

TEST(SuperviseBackoff, DoublesFromTheBaseUpToTheCap) {
  const SupervisorSettings settings;
  const std::vector<std::pair<uint32_t, Duration>> cases = {
      {0, 0s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 32s}, {6, 60s}, {33, 60s}, {4000000000U, 60s}};
  for (const auto& [attempt, delay] : cases) EXPECT_EQ(BackoffDelay(settings, attempt), delay) << attempt;
}

// The children here are shell scripts, and the polite stop that they trap or ignore is a signal: both are
// Unix's. On Windows the polite stop of these children is the kill itself.
using SuperviseUnixTest = Supervise;

// A decision that the exit abandons stops waiting and so records nothing later, when the boot has moved on.
TEST_F(Supervise, AnAbandonedDecisionIsToldSo) {
  host_->DecisionWaits = true;
  std::jthread exit([&] {
    std::this_thread::sleep_for(50ms);
    record_.Handles.ExitFlag->store(true);
  });
  HandleCommand(ctx_, record_, Boot{});
  EXPECT_TRUE(log_.Contains("[Supervisor] Stop requested while preparing; boot abandoned"));
  EXPECT_FALSE(record_.Prepared);
  EXPECT_TRUE(test::Eventually([&] { return host_->DecisionSawItsEnd.load(); }, 5s));
}

TEST_F(SuperviseUnixTest, ABootStartsTheServicesInOrderAndSignsTheWindowIn) {
  HandleCommand(ctx_, record_, Boot{});
  const ShellStatus live = Live();
  EXPECT_EQ(live.State, ServiceState::kRunning);
  EXPECT_EQ(live.Phase, std::nullopt);
  EXPECT_EQ(live.Pids.size(), 3u);
  EXPECT_EQ(std::get<Spawned>(record_.Children.at(ChildKind::kDb)).Generation, 1u);
  EXPECT_EQ(std::get<Spawned>(record_.Children.at(ChildKind::kWeb)).Generation, 3u);
  EXPECT_EQ(host_->SignIns, 1);
  const std::string text = log_.Text();
  const size_t db = text.find("[Supervisor] Starting \u00b7 db-starting");
  const size_t schema = text.find("[Supervisor] Starting \u00b7 migrating");
  const size_t worker = text.find("[Supervisor] Starting \u00b7 worker");
  const size_t web = text.find("[Supervisor] Starting \u00b7 web");
  ASSERT_NE(web, std::string::npos) << text;
  EXPECT_LT(db, schema);
  EXPECT_LT(schema, worker);
  EXPECT_LT(worker, web);

  // The stop takes web, worker and then the database.
  HandleCommand(ctx_, record_, Stop{});
  EXPECT_EQ(host_->Stops.Copy(),
            (std::vector<ChildKind>{ChildKind::kWeb, ChildKind::kWorker, ChildKind::kDb}));
  EXPECT_EQ(Live().State, ServiceState::kStopped);
  EXPECT_TRUE(record_.Children.empty());
}

TEST_F(SuperviseUnixTest, TheBootDecisionIsAskedOnceUnlessAResetFindsNoDashboardOfOurs) {
  host_->Mode = BootMode::kAttachToDashboard;
  HandleCommand(ctx_, record_, Boot{});
  EXPECT_EQ(Live().State, ServiceState::kAttached);
  EXPECT_TRUE(record_.Children.empty());
  HandleCommand(ctx_, record_, Boot{});
  EXPECT_EQ(host_->Decisions, 1);
  EXPECT_EQ(Live().State, ServiceState::kRunning);

  // Our own dashboard runs now: a reset keeps the services ours and does not ask again.
  HandleCommand(ctx_, record_, Boot{.Reset = true});
  EXPECT_EQ(host_->Decisions, 1);
  EXPECT_EQ(Live().State, ServiceState::kRunning);

  HandleCommand(ctx_, record_, Stop{});
  HandleCommand(ctx_, record_, Boot{.Reset = true});
  EXPECT_EQ(host_->Decisions, 2);
  EXPECT_EQ(Live().State, ServiceState::kAttached);
}

TEST_F(SuperviseUnixTest, AFailedDecisionOrARefusedSchemaEndsTheBoot) {
  host_->DecisionFails = true;
  HandleCommand(ctx_, record_, Boot{});
  EXPECT_EQ(Live().State, ServiceState::kCrashed);
  EXPECT_EQ(Live().Message, std::optional<std::string>("the boot decision failed"));
  EXPECT_FALSE(Live().LogTail.empty());
  EXPECT_EQ(Live().Phase, std::nullopt);
  // A decision that names the step that it stops marks that step, and its logs come first.
  host_->DecisionStep = ChildKind::kWorker;
  HandleCommand(ctx_, record_, Boot{.Reset = true});
  EXPECT_EQ(Live().State, ServiceState::kCrashed);
  EXPECT_EQ(Live().Phase, std::optional<std::string>("worker"));
  EXPECT_EQ(host_->TailFirst.Copy(), std::optional<ChildKind>(ChildKind::kWorker));

  host_->DecisionFails = false;
  *host_->Schema.Lock() = Refuse{.Message = "This database belongs to a newer Quorvantelisk."};
  HandleCommand(ctx_, record_, Boot{.Reset = true});
  EXPECT_EQ(Live().State, ServiceState::kRefused);
  EXPECT_EQ(Live().Message, std::optional<std::string>("This database belongs to a newer Quorvantelisk."));
  EXPECT_TRUE(record_.Children.empty());
  EXPECT_EQ(host_->Stops.Copy(), std::vector<ChildKind>{ChildKind::kDb});
}

// Each blocking job of the host may throw; the shell lives on and takes the path of that job's failure.
TEST_F(SuperviseUnixTest, AJobThatThrowsTakesThePathOfItsFailure) {
  // The decision: the start page's crash, with Retry.
  *host_->Throws.Lock() = {"decision"};
  HandleCommand(ctx_, record_, Boot{});
  EXPECT_EQ(Live().State, ServiceState::kCrashed);
  EXPECT_EQ(Live().Message, std::optional<std::string>("decision broke"));
  EXPECT_TRUE(log_.Contains("[Supervisor] The boot decision failed: decision broke"));
  EXPECT_EQ(host_->TailFirst.Copy(), std::nullopt);

  // The schema step: a note, and the worker starts anyway.
  *host_->Throws.Lock() = {"schema"};
  HandleCommand(ctx_, record_, Boot{.Reset = true});
  EXPECT_EQ(Live().State, ServiceState::kRunning);
  EXPECT_TRUE(record_.Children.contains(ChildKind::kWorker));
  EXPECT_TRUE(log_.Contains("[Supervisor] The schema step failed, starting the worker anyway: schema broke"));
  EXPECT_EQ(Live().Degraded,
            std::vector<std::string>{"The database schema was not applied (schema broke); the "
                                     "worker retries it when it starts."});

  // The stops: each child still ends, through the kill once its grace has passed.
  record_.Settings.WebStopGrace = record_.Settings.WorkerStopGrace = record_.Settings.DbStopGrace = 200ms;
  *host_->Throws.Lock() = {"stop"};
  std::vector<std::shared_ptr<ChildWatch>> watches;
  for (const auto& [kind, entry] : record_.Children) watches.push_back(std::get<Spawned>(entry).Watch);
  HandleCommand(ctx_, record_, Stop{});
  EXPECT_EQ(Live().State, ServiceState::kStopped);
  EXPECT_TRUE(record_.Children.empty());
  for (const auto& watch : watches) EXPECT_TRUE(watch->ExitState.Lock()->has_value());
  EXPECT_EQ(log_.Count("killing its tree"), 3u) << log_.Text();
  EXPECT_TRUE(log_.Contains("[Supervisor] Stopping the db failed: stop broke"));

  // Without its database the boot still looks for the token, and a stop of what it does not run is only
  // tried.
  *host_->Throws.Lock() = {"token", "foreign"};
  host_->Answers.Lock()->erase(ChildKind::kDb);
  HandleCommand(ctx_, record_, Boot{.Reset = true});
  EXPECT_EQ(Live().State, ServiceState::kRunning);
  EXPECT_TRUE(log_.Contains("[Supervisor] Looking for the token failed: token broke"));
  HandleCommand(ctx_, record_, Stop{});
  EXPECT_TRUE(
      log_.Contains("[Supervisor] Stopping the db that the shell does not run failed: foreign broke"));
  EXPECT_EQ(Live().State, ServiceState::kStopped);
  host_->Throws.Lock()->clear();
}

// The health check probes the worker on a thread of its own beside the dashboard's probe: a probe that throws
// is a service that did not answer, and the supervisor goes on to restart the pair.
TEST_F(SuperviseUnixTest, AProbeThatThrowsIsAServiceThatDidNotAnswer) {
  RunLoop();
  Send(Boot{});
  ASSERT_TRUE(Reaches(ServiceState::kRunning));
  *host_->Throws.Lock() = {"probe worker", "probe web"};
  for (int tick = 0; tick < 3; ++tick) Send(Tick{});
  ASSERT_TRUE(test::Eventually([&] { return log_.Contains("the worker stopped answering"); })) << log_.Text();
  EXPECT_TRUE(log_.Contains("[Supervisor] Probing the worker failed: probe worker broke"));
  EXPECT_TRUE(log_.Contains("[Supervisor] Probing the web failed: probe web broke"));
  host_->Throws.Lock()->clear();
  EXPECT_TRUE(Reaches(ServiceState::kRunning));
  EXPECT_TRUE(record_.Handles.LiveStatus->Lock()->Pids.contains(ChildKind::kWorker));
}

// What the supervisor's own thread asks of the host may throw too: each such call fails as the host's answer
// would, and the supervisor goes on taking its commands.
TEST_F(SuperviseUnixTest, AHostThatThrowsLeavesTheSupervisorAtWork) {
  // The status, the start-up's notes, the children's record and the sign-in are the host's to report.
  *host_->Throws.Lock() = {"publish", "notes", "children", "sign-in", "handover"};
  RunLoop();
  Send(Boot{});
  ASSERT_TRUE(Reaches(ServiceState::kRunning));
  // The window is signed in right after the status says so.
  ASSERT_TRUE(test::Eventually([&] { return log_.Contains("Signing the window in failed: sign-in broke"); }));
  EXPECT_EQ(host_->SignIns, 1);
  for (const std::string_view job :
       {"Publishing the status failed: publish broke", "Reading the start-up's notes failed: notes broke",
        "Recording the children failed: children broke"}) {
    EXPECT_TRUE(log_.Contains(job)) << job;
  }

  // A look for the handover that throws finds none: the worker's exit restarts the pair.
  os::AskProcessToEnd(static_cast<os::Pid>(Live().Pids.at(ChildKind::kWorker))).Ignore();
  ASSERT_TRUE(test::Eventually([&] { return log_.Contains("generation 5)"); })) << log_.Text();
  EXPECT_TRUE(log_.Contains("[Supervisor] Looking for the worker's handover failed: handover broke"));
  EXPECT_TRUE(log_.Contains("restarting the pair"));
  ASSERT_TRUE(Reaches(ServiceState::kRunning));

  // A command that throws is a start that failed; the crash that follows has no tail when that throws too.
  Send(Stop{});
  ASSERT_TRUE(Reaches(ServiceState::kStopped));
  *host_->Throws.Lock() = {"command web", "tail"};
  Send(Boot{.Reset = true});
  ASSERT_TRUE(Reaches(ServiceState::kCrashed));
  EXPECT_EQ(Live().Message, std::optional<std::string>("cannot start the web: command web broke"));
  EXPECT_TRUE(Live().LogTail.empty());
  EXPECT_TRUE(log_.Contains("[Supervisor] Collecting the logs' tail failed: tail broke"));
  host_->Throws.Lock()->clear();
}

TEST_F(SuperviseUnixTest, AWorkerThatExitsRestartsThePairWhileTheDatabaseRuns) {
  host_->Scripts.Lock()->at(ChildKind::kWorker) =
      "test -e worker-ran && exec sleep 60; : > worker-ran; sleep 0.3; exit 1";
  RunLoop();
  Send(Boot{});
  ASSERT_TRUE(test::Eventually(
      [&] { return log_.Contains("The worker exited (code Some(1)); restarting the pair"); }));
  ASSERT_TRUE(test::Eventually([&] { return log_.Contains("generation 5)"); }));
  EXPECT_TRUE(Reaches(ServiceState::kRunning));
  EXPECT_TRUE(
      log_.Contains("[Supervisor] Starting \u00b7 restarting \u2014 the worker exited (code Some(1))"));
  EXPECT_EQ(Live().RestartCount, 1u);
  // The database kept its first process; worker and web came back as generations 4 and 5.
  const std::string text = log_.Text();
  EXPECT_EQ(text.find("Started the db"), text.rfind("Started the db"));
}

TEST_F(SuperviseUnixTest, AWorkerThatCannotStartLeavesTheDashboardUpAndIsRestartedAlone) {
  host_->Scripts.Lock()->at(ChildKind::kWorker) = "";
  host_->Answers.Lock()->erase(ChildKind::kWorker);
  RunLoop();
  Send(Boot{});
  ASSERT_TRUE(test::Eventually([&] { return log_.Contains("stopped restarting it after 5 tries"); }));
  EXPECT_EQ(Live().State, ServiceState::kRunning);
  EXPECT_TRUE(record_.Handles.LiveStatus->Lock()->Pids.contains(ChildKind::kWeb));
  EXPECT_THAT(Live().Degraded.back(),
              HasSubstr("The worker is offline (cannot start the worker: no such file) and was not restarted "
                        "after 5 tries \u2014 see worker.log, then restart Quorvantelisk."));
}

// A port that another program holds at a service's turn ends the start where the window offers Retry, with
// that step marked, rather than run the services beside that program: everything started stops, in a boot
// and when the worker alone is started again.
TEST_F(SuperviseUnixTest, APortThatAnotherProgramHoldsAtAServicesTurnEndsTheStart) {
  for (const int free_for : {0, 1}) {
    SCOPED_TRACE(free_for);
    host_->WorkerPortFreeFor = free_for;
    host_->WorkerCommands = 0;
    // The first worker cannot start, so that it is started again alone.
    host_->Scripts.Lock()->at(ChildKind::kWorker) = "";
    host_->Stops.Lock()->clear();
    HandleCommand(ctx_, record_, Boot{.Reset = true});
    if (free_for == 1) {
      ASSERT_EQ(Live().State, ServiceState::kRunning);
      HandleCommand(ctx_, record_, RestartWorker{.Sequence = record_.WorkerSeq});
    }
    EXPECT_EQ(Live().State, ServiceState::kCrashed);
    EXPECT_EQ(Live().Message,
              std::optional<std::string>("port 8000 that the worker needs is in use by python3 (pid 7)"));
    EXPECT_EQ(Live().Phase, std::optional<std::string>("worker"));
    EXPECT_TRUE(Live().Pids.empty());
    EXPECT_THAT(host_->Stops.Copy(), testing::Contains(ChildKind::kDb));
    EXPECT_EQ(log_.Count("[Supervisor] Running"), static_cast<size_t>(free_for));
  }
}

// What answers on the worker's port while the supervisor has no worker is another process: it does not end
// the worker's note.
TEST_F(SuperviseUnixTest, AnAnswerOnTheWorkersPortWithoutAWorkerOfOursLeavesItsNote) {
  host_->Scripts.Lock()->at(ChildKind::kWorker) = "";
  HandleCommand(ctx_, record_, Boot{});
  ASSERT_EQ(Live().State, ServiceState::kRunning);
  HandleCommand(ctx_, record_, Tick{});
  EXPECT_FALSE(log_.Contains("The worker answers now"));
  ASSERT_FALSE(Live().Degraded.empty());
  EXPECT_THAT(Live().Degraded.front(), HasSubstr("The worker is offline"));
}

TEST_F(SuperviseUnixTest, ADashboardThatNeverAnswersEndsCrashedAfterTheRestartLimit) {
  host_->Answers.Lock()->erase(ChildKind::kWeb);
  RunLoop();
  Send(Boot{});
  ASSERT_TRUE(Reaches(ServiceState::kCrashed));
  EXPECT_EQ(Live().Message, std::optional<std::string>("the web did not answer within 0s"));
  EXPECT_TRUE(
      log_.Contains("[Supervisor] Stopped retrying after 5 attempts \u2014 the window offers Retry and "
                    "Open log: the web did not answer within 0s"));
  EXPECT_EQ(Live().LogTail, std::vector<std::string>{"[worker.log] the last line"});
  EXPECT_EQ(host_->TailFirst.Copy(), std::optional<ChildKind>(ChildKind::kWeb));
  EXPECT_EQ(Live().Phase, std::optional<std::string>("web"));
}

TEST_F(SuperviseUnixTest, ADatabaseThatComesBackLosesItsNote) {
  host_->Answers.Lock()->erase(ChildKind::kDb);
  HandleCommand(ctx_, record_, Boot{});
  EXPECT_EQ(Live().State, ServiceState::kRunning);
  EXPECT_TRUE(log_.Contains("Skipping the schema step: the database is unavailable"));
  ASSERT_EQ(Live().Degraded.size(), 1u);
  // The dashboard needs the token whether or not the database is there.
  EXPECT_EQ(host_->SchemaSteps, 0);
  EXPECT_EQ(host_->TokenLookups, 1);

  // Three silent dashboards restart the pair, which tries the database again.
  host_->Answers.Lock()->insert(ChildKind::kDb);
  host_->Answers.Lock()->erase(ChildKind::kWeb);
  for (int tick = 0; tick < 2; ++tick) HandleCommand(ctx_, record_, Tick{});
  EXPECT_EQ(Live().State, ServiceState::kRunning);
  HandleCommand(ctx_, record_, Tick{});
  EXPECT_EQ(Live().Message, std::optional<std::string>("the web stopped answering"));
  host_->Answers.Lock()->insert(ChildKind::kWeb);
  HandleCommand(ctx_, record_, Reboot{.Sequence = record_.BootSeq});
  EXPECT_EQ(Live().State, ServiceState::kRunning);
  EXPECT_TRUE(Live().Degraded.empty());
}

// A full disk or a frozen database while the services run is noted at the next tick, logged and published,
// and the note goes once it holds again; a check that throws changes nothing.
TEST_F(SuperviseUnixTest, WhatTheServicesStandOnIsNotedAtEachTick) {
  HandleCommand(ctx_, record_, Boot{});
  ASSERT_EQ(Live().State, ServiceState::kRunning);
  const size_t published = host_->Published.Lock()->size();
  *host_->Found.Lock() = {{"disk", "The disk is full"}, {"db-hung", "The database does not answer"}};
  HandleCommand(ctx_, record_, Tick{});
  EXPECT_EQ(Live().Degraded, (std::vector<std::string>{"The database does not answer", "The disk is full"}));
  EXPECT_TRUE(log_.Contains("[Supervisor] The disk is full"));
  EXPECT_EQ(host_->Published.Lock()->size(), published + 1);
  HandleCommand(ctx_, record_, Tick{});
  EXPECT_EQ(host_->Published.Lock()->size(), published + 1);

  host_->Throws.Lock()->insert("conditions");
  HandleCommand(ctx_, record_, Tick{});
  EXPECT_EQ(Live().Degraded.size(), 2u);
  host_->Throws.Lock()->clear();
  host_->Found.Lock()->erase("disk");
  HandleCommand(ctx_, record_, Tick{});
  EXPECT_EQ(Live().Degraded, std::vector<std::string>{"The database does not answer"});
  EXPECT_TRUE(log_.Contains("[Supervisor] Holds again: disk"));
  EXPECT_EQ(Live().State, ServiceState::kRunning);
  // Without its database the services are not told that it does not answer.
  record_.DbUnavailable = true;
  HandleCommand(ctx_, record_, Tick{});
  EXPECT_TRUE(Live().Degraded.empty());
}

TEST_F(SuperviseUnixTest, AHandedOverWorkerIsNotRestartedNorCountedSilent) {
  HandleCommand(ctx_, record_, Boot{});
  host_->Handover = true;
  const Spawned worker = std::get<Spawned>(record_.Children.at(ChildKind::kWorker));
  const uint64_t generation = worker.Generation;
  HandleCommand(ctx_, record_, ChildExited{.Kind = ChildKind::kWorker, .Generation = generation + 7});
  EXPECT_TRUE(log_.Contains("Ignoring the exit of a superseded worker (generation 9)"));
  HandleCommand(ctx_, record_, ChildExited{.Kind = ChildKind::kWorker, .Generation = generation, .Code = 0});
  EXPECT_TRUE(log_.Contains("The worker exited (code Some(0)) on the dashboard's request; handing it over"));
  EXPECT_TRUE(std::holds_alternative<External>(record_.Children.at(ChildKind::kWorker)));
  host_->Answers.Lock()->erase(ChildKind::kWorker);
  for (int tick = 0; tick < 4; ++tick) HandleCommand(ctx_, record_, Tick{});
  EXPECT_EQ(Live().State, ServiceState::kRunning);
  EXPECT_EQ(Live().RestartCount, 0u);
  worker.Watch->KillSwitch();
}

}  // namespace
}  // namespace qv::supervisor
