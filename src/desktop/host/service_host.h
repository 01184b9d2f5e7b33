#pragma once

#include <memory>

#include "desktop/frame/app.h"
#include "desktop/host/publication.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/record.h"

// The supervisor's way into the rest of the shell: its window, its context and the services' programs.
namespace qv::host {

class ShellServiceHost final : public supervisor::ServiceHost {
 public:
  // The application outlives the supervisor; the context is shared with the jobs that the supervisor may
  // leave to finish alone.
  ShellServiceHost(frame::App& app, std::shared_ptr<startup::ShellContext> shell);

  Result<supervisor::BootMode> DecideBootMode(const Context& ctx) override;
  Result<std::optional<process::ShellCommand>> ChildCommand(supervisor::ChildKind kind) override;
  supervisor::DbStepOutcome PrepareDatabase(const Context& ctx) override;
  void EnsureApiToken(const Context& ctx) override;
  bool Probe(const Context& ctx, supervisor::ChildKind kind) override;
  void StopProcess(const Context& ctx, supervisor::ChildKind kind, uint32_t pid) override;
  void StopForeign(const Context& ctx, supervisor::ChildKind kind) override;
  bool HandoverRequested() override;
  void FreeWorkerPort(const Context& ctx) override;
  void PublishStatus(const supervisor::ShellStatus& status) override;
  std::vector<std::string> ExtraDegraded() override;
  std::map<std::string, std::string> Conditions(const Context& ctx, bool database_expected) override;
  void RecordChildren(const std::map<supervisor::ChildKind, uint32_t>& children) override;
  std::vector<std::string> CollectLogTail(std::optional<supervisor::ChildKind> failed) override;
  void DashboardLoginUrl() override;

 private:
  frame::App& app_;
  std::shared_ptr<startup::ShellContext> shell_;
  // What the logs held before this start, which a failure's tail leaves out.
  LogSizes log_start_;
};

}  // namespace qv::host
