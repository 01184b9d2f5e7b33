#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "messaging/notify/testing.h"
#include "platform/config/testing.h"
#include "runner/core/runner.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::test {

// A Runner with all that it stands on: a state root, a database, a vault, git operations, a channel that
// records the notices, and the scripted agent on PATH. No seam is bound. A failure throws.
//
//   class LightRunTest : public test::RunnerFixture {};
//
//   runner_.Caps.SeamSet.Plan = std::make_shared<RefusingPlanGate>();  // Derived from runner::Free.
//   const int64_t task = db_.InsertTask({{"task_key", "AB-1"}, {"status", "queued"}});
//   ...
//   EXPECT_EQ(StatusOf(task), "failed");
//   EXPECT_EQ(Events(task, "error").at(0)["error"], "no plan");
class RunnerFixture : public ::testing::Test {
 protected:
  RunnerFixture();

  std::string StatusOf(int64_t task_id) const;
  // The payloads of the task's events of one type, and the types of all of them, oldest first.
  std::vector<json::Value> Events(int64_t task_id, std::string_view type) const;
  std::vector<std::string> EventTypes(int64_t task_id) const;
  // "" when nothing was written.
  std::string TaskLogOf(std::string_view task_key) const;

  // Until AnswerAgain, the database refuses to give a task `status` as a server that shuts down would, or
  // else as a check would.
  void RefuseStatus(std::string_view status, bool outage = true) const;
  void AnswerAgain() const;

  const Context ctx_ = Context::Background();
  ScopedConfig config_;
  LogCapture log_;
  Database db_;
  ScopedVault vault_{&db_.Pool()};
  ScriptedAgent agent_;
  const std::shared_ptr<RecordedNotices> notices_ = std::make_shared<RecordedNotices>();
  gitops::Ops git_;
  runner::Runner runner_;
};

}  // namespace qv::test
