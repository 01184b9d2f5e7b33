#include "desktop/host/service_host.h"

#include "desktop/database/admin.h"
#include "desktop/database/reclaim.h"
#include "desktop/database/step.h"
#include "desktop/host/boot_mode.h"
#include "desktop/host/children.h"
#include "desktop/host/conditions.h"
#include "desktop/host/earlier_worker.h"
#include "desktop/host/publication.h"
#include "desktop/host/signin.h"
#include "desktop/link/http.h"

namespace qv::host {

ShellServiceHost::ShellServiceHost(frame::App& app, std::shared_ptr<startup::ShellContext> shell)
    : app_(app), shell_(std::move(shell)), log_start_(MarkLogTailStart(*shell_)) {}

Result<supervisor::BootMode> ShellServiceHost::DecideBootMode(const Context& ctx) {
  return host::DecideBootMode(ctx, app_, *shell_);
}

Result<std::optional<process::ShellCommand>> ShellServiceHost::ChildCommand(supervisor::ChildKind kind) {
  if (std::optional<std::string> held = host::HeldPort(Context::Background(), *shell_, kind)) {
    return Error(std::move(*held)).WithDetail(supervisor::PortInUse{});
  }
  return host::ChildCommand(*shell_, kind);
}

supervisor::DbStepOutcome ShellServiceHost::PrepareDatabase(const Context& ctx) {
  return database::PrepareDatabase(ctx, *shell_);
}

void ShellServiceHost::EnsureApiToken(const Context& ctx) {
  database::EnsureApiToken(ctx, *shell_, true, false);
}

bool ShellServiceHost::Probe(const Context& ctx, supervisor::ChildKind kind) {
  return link::ProbeService(ctx, *shell_, kind);
}

void ShellServiceHost::StopProcess(const Context& ctx, supervisor::ChildKind kind, uint32_t pid) {
  host::StopProcess(ctx, *shell_, kind, pid);
}

void ShellServiceHost::StopForeign(const Context& ctx, supervisor::ChildKind kind) {
  host::StopForeign(ctx, *shell_, kind);
}

bool ShellServiceHost::HandoverRequested() { return host::HandoverRequested(*shell_); }

void ShellServiceHost::FreeWorkerPort(const Context& ctx) { host::FreeWorkerPort(ctx, *shell_); }

void ShellServiceHost::PublishStatus(const supervisor::ShellStatus& status) {
  host::PublishStatus(app_, *shell_, status);
}

std::vector<std::string> ShellServiceHost::ExtraDegraded() { return database::ExtraDegraded(*shell_); }

std::map<std::string, std::string> ShellServiceHost::Conditions(const Context& ctx, bool database_expected) {
  return host::Conditions(ctx, *shell_, database_expected);
}

void ShellServiceHost::RecordChildren(const std::map<supervisor::ChildKind, uint32_t>& children) {
  database::RecordChildren(*shell_, children);
}

std::vector<std::string> ShellServiceHost::CollectLogTail(std::optional<supervisor::ChildKind> failed) {
  return host::CollectLogTail(*shell_, failed, log_start_);
}

void ShellServiceHost::DashboardLoginUrl() { host::DashboardLoginUrl(app_, *shell_); }

}  // namespace qv::host
