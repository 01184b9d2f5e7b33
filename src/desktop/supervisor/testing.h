/*
 * Answers the whole service host interface with constants, so a test can drive a supervisor
 * without real processes, ports, tokens or files. The class keeps no state, so its answers do not
 * depend on the order of calls.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/supervisor/record.h"

namespace qv::desktop::test {

// A host that runs no child of its own, finds every service up and keeps nothing; a test overrides what it
// watches.
class QuietHost : public supervisor::ServiceHost {
 public:
  Result<supervisor::BootMode> DecideBootMode(const Context&) override {
    return supervisor::BootMode::kOwnServices;
  }
  // A successful result that holds an empty optional: there is no command for this child, which is
  // a different answer from an error.
  Result<std::optional<process::ShellCommand>> ChildCommand(supervisor::ChildKind) override {
    return std::nullopt;
  }
  // Proceed is the outcome that lets the start go on past the database step.
  supervisor::DbStepOutcome PrepareDatabase(const Context&) override { return supervisor::Proceed{}; }
  void EnsureApiToken(const Context&) override {}
  bool Probe(const Context&, supervisor::ChildKind) override { return true; }
  void StopProcess(const Context&, supervisor::ChildKind, uint32_t) override {}
  void StopForeign(const Context&, supervisor::ChildKind) override {}
  bool HandoverRequested() override { return false; }
  void FreeWorkerPort(const Context&) override {}
  void PublishStatus(const supervisor::ShellStatus&) override {}
  std::vector<std::string> ExtraDegraded() override { return {}; }
  void RecordChildren(const std::map<supervisor::ChildKind, uint32_t>&) override {}
  std::vector<std::string> CollectLogTail(std::optional<supervisor::ChildKind>) override { return {}; }
  void DashboardLoginUrl() override {}
};

}  // namespace qv::desktop::test
