/*
 * Decides whether a task may use a vendor, and what happens when it may not. VendorGate and
 * BillingGate act on the task before a run: they write its status first and only then the task
 * log, the events and the notice. VendorEnabled and VendorBillable judge a candidate for a running
 * task and leave its status alone, logging a refusal through Skip. After a failed run,
 * ReportRejectedKey uses APIAuthFailure to tell a refused key from other failures and names the
 * place where the key must be changed.
 */
#include "runner/rotation/gates.h"

#include <utility>

#include <fmt/format.h>

#include "backends/billing/billing.h"
#include "backends/vendors/registry.h"
#include "base/regex.h"
#include "base/text.h"
#include "platform/catalog/models.h"
#include "platform/catalog/pi.h"
#include "platform/config/config.h"
#include "platform/settings/agents.h"
#include "runner/core/after_job.h"
#include "runner/core/status.h"
#include "runner/core/task_log.h"
#include "runner/invoke/pi_driver.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

std::string OwnVendor(const TaskRow& task) { return Or(task.AgentVendor, catalog::kAnthropic); }

// Pi is judged by model, since the key hangs on the model's endpoint; for other vendors the vendor
// alone decides.
bool KeyPresent(const Context& ctx, const Runner& runner, std::string_view vendor, std::string_view model) {
  return vendor == catalog::kPi ? billing::PiKeyPresent(ctx, &runner.Pool, model)
                                : billing::KeyBillable(vendor);
}

Status CheckVendor(const Context& ctx, const Runner& runner, const vendors::Backend& backend) {
  if (!settings::ReadAgentVendors(ctx, &runner.Pool).Active(backend.Vendor())) {
    return Errorf(
        "vendor_disabled: {} is switched off in Settings → Vendors; here, in the setting "
        "`agent_vendors`",
        backend.Label());
  }
  // Only a backend driven over RPC needs the packages and the driver. TRY returns the first error,
  // so the sandbox is asked only once both are there.
  if (!backend.DrivenOverRPC()) return {};
  TRY(ReadActivePiPackages(ctx, &runner.Pool).Wrap("pi_package_missing"));
  return TRY(RequirePiDriver(runner))->SandboxRefusal(ctx, runner);
}

void BlockTask(const Context& ctx, const Runner& runner, const TaskRow& task,
               const billing::GateError& refusal, std::string_view requested_mode) {
  runner.Log.Warn("billing gate: task blocked",
                  {{"task", task.TaskKey}, {"code", refusal.Kind}, {"vendor", refusal.Vendor}});
  // The status write decides whether the rest happens: if it does not count, as for a task
  // cancelled meanwhile, no task log line, event or notice follows.
  if (!Counts(UpdateTaskStatus(ctx, runner, task.ID, kStatusBlocked))) return;
  TaskLog::PerWrite(runner.Log, task.TaskKey).Print("\nBLOCKED: {}\n", vault::Redact(refusal.Message()).Text);
  EmitRun(ctx, runner, task.ID, 0, "max_mode_blocked",
          {{"code", refusal.Kind},
           {"error", refusal.Message()},
           {"vendor", refusal.Vendor},
           {"claude_mode", billing::Normalize(requested_mode)}});
  EmitRun(ctx, runner, task.ID, 0, "status_change", {{"status", kStatusBlocked}});
  runner.Notify.Text(ctx, fmt::format("⛔ *{}* blocked\n{}", task.TaskKey, refusal.Message()));
}

// Gives false so that a caller can log the refusal and return it in one statement.
bool Skip(const Runner& runner, const TaskRow& task, const TaskLog& task_log, std::string_view message) {
  runner.Log.Warn(message, {{"task", task.TaskKey}});
  task_log.Print("{}\n", message);
  return false;
}

// The "Here," part of the advice on a refused key: where the key that the run was given is to be fixed.
std::string WhereToFixTheKey(std::string_view name) {
  const std::string_view source = KeyOutrankingSource(name);
  if (source == config::kSourceEnvFile) {
    return fmt::format(
        "the key came from the worker's .env ({}), which outranks the secrets store: fix its {} line there "
        "and start the worker again.",
        config::EnvFilePath(), name);
  }
  if (source == config::kSourceEnvironment) {
    return fmt::format(
        "the key came from the worker's own environment, which outranks the secrets store: set {} there "
        "anew and start the worker again.",
        name);
  }
  // Reached when the store serves the key and also when nothing does.
  return "store a working key with `quorvantelisk-admin vault set` or `POST /internal/vault/secrets`.";
}

}  // namespace

std::string KeyName(const Context& ctx, db::Execer& db, const RunStep& step) {
  if (step.Vendor == catalog::kGoogle) return "GEMINI_API_KEY";
  if (step.Vendor == catalog::kOpenAI) return "OPENAI_API_KEY";
  // This takes in an empty vendor, which stands for Anthropic as in OwnVendor.
  if (step.Vendor != catalog::kPi) return "ANTHROPIC_API_KEY";
  const auto endpoint = catalog::PiEndpointFor(settings::ReadPiEndpoints(ctx, &db), step.Model);
  // Without an endpoint, or with a blank reference, the name is a phrase that still reads well in
  // the advice.
  return FirstNonBlank(endpoint ? endpoint->APIKeyRef : "", "the endpoint's key");
}

std::string_view KeyOutrankingSource(std::string_view name) {
  name = Trim(name);
  if (name.empty()) return {};
  const std::string_view source = config::Resolve(name).Source;
  return source == config::kSourceEnvironment || source == config::kSourceEnvFile ? source
                                                                                  : std::string_view();
}

bool VendorGate(const Context& ctx, const Runner& runner, const TaskRow& task) {
  const vendors::Backend& backend = vendors::Get(task.AgentVendor);
  const Status allowed = CheckVendor(ctx, runner, backend);
  if (allowed) return true;
  // An ended context has read no settings, so the refusal says nothing about the task.
  if (ctx.Done() || TaskCancelled(ctx, runner, task.ID)) return false;

  runner.Log.Warn("vendor gate: task failed", {{"task", task.TaskKey}, {"vendor", backend.Vendor()}});
  // The failure is recorded before anyone is told; a write that does not count ends the gate
  // without task log line, event or notice.
  if (!Counts(FailTask(ctx, runner, task.ID, allowed.error().Message()))) return false;
  TaskLog::PerWrite(runner.Log, task.TaskKey)
      .Print("\nFAILED: {}\n", vault::Redact(allowed.error().Message()).Text);
  EmitRun(ctx, runner, task.ID, 0, "status_change", {{"status", kStatusFailed}});
  runner.Notify.Text(ctx, fmt::format("⛔ *{}* failed\n{}", task.TaskKey, allowed.error()));
  // Looked up again because the job may have stopped or the task been cancelled since the first
  // check; the workflow's hook is then not filed.
  if (!ctx.Done() && !TaskCancelled(ctx, runner, task.ID)) {
    DeferWorkflowGate(runner, task.ID, /*success=*/false);
  }
  return false;
}

std::optional<std::string> BillingGate(const Context& ctx, const Runner& runner, const TaskRow& task,
                                       std::string_view model, std::string_view requested_mode) {
  auto mode = billing::Resolve(requested_mode, OwnVendor(task), [&](std::string_view vendor) {
    return KeyPresent(ctx, runner, vendor, model);
  });
  // With an ended context a missing key may only be a lookup that did not finish, so the task is
  // not blocked.
  if (!mode && !ctx.Done()) {
    // The cast relies on every error of Resolve being a GateError: its result is dereferenced at
    // once.
    BlockTask(ctx, runner, task, *mode.error().As<billing::GateError>(), requested_mode);
  }
  return std::move(mode).Optional();
}

bool VendorEnabled(const Context& ctx, const Runner& runner, const TaskRow& task, const TaskLog& task_log,
                   std::string_view vendor, std::string_view what) {
  // The own vendor is compared first, so it passes without a read of the settings, even when it is
  // switched off there.
  if (vendor == OwnVendor(task) || settings::ReadAgentVendors(ctx, &runner.Pool).Active(vendor)) return true;
  return Skip(runner, task, task_log,
              fmt::format("[vendors] {} {} skipped: not active in Settings → Vendors; here, in the setting "
                          "`agent_vendors`",
                          what, vendor));
}

bool VendorBillable(const Context& ctx, const Runner& runner, const TaskRow& task, const TaskLog& task_log,
                    const RunStep& step) {
  // A subscription step needs no key, so every vendor but Pi passes here without a lookup. An API
  // step falls through to the key check.
  if (billing::Normalize(step.Billing) == billing::kModeMax) {
    if (step.Vendor != catalog::kPi) return true;
    return Skip(runner, task, task_log,
                "[billing] pi skipped: a subscription run cannot move to Pi, which bills per token");
  }
  if (KeyPresent(ctx, runner, step.Vendor, step.Model)) return true;
  return Skip(
      runner, task, task_log,
      fmt::format("[billing] {} skipped: no {} API key is configured — an API run never falls back to "
                  "the subscription login",
                  step.Vendor, billing::VendorKeyLabel(step.Vendor)));
}

bool APIAuthFailure(std::string_view vendor, const vendors::AgentResult& result) {
  static const Regex kInvalidKey(
      "(?i)invalid api key|invalid x-api-key|authentication_error|incorrect api key provided|invalid_api_key"
      "|credit balance is too low|insufficient_quota");
  // The error fields count for every vendor, however many turns ran. Errors are joined by newlines
  // and searched as one text.
  if (kInvalidKey.Matches(result.Error) || kInvalidKey.Matches(Join(result.Errors, "\n"))) return true;

  // The answer and the output of an agent that has worked may only be talking about keys.
  if (vendor == catalog::kOpenAI) return false;
  const bool never_started = result.NumTurns == 0;
  // With three turns, a phrase in Result counts only if IsError is set, and one in RawOutput does
  // not count at all; with no turns either is enough.
  return ((never_started || result.IsError) && kInvalidKey.Matches(result.Result)) ||
         (never_started && kInvalidKey.Matches(result.RawOutput));
}

std::optional<RejectedKey> ReportRejectedKey(const Context& ctx, const Runner& runner, const TaskRow& task,
                                             const TaskLog& task_log, const RunStep& step, int64_t run_id,
                                             const vendors::AgentResult& result) {
  if (billing::Normalize(step.Billing) != billing::kModeAPI || !APIAuthFailure(step.Vendor, result)) {
    return std::nullopt;
  }
  // One name serves both the advice and the lookup of the given key below, so the two must stay
  // the same.
  const std::string name = KeyName(ctx, runner.Pool, step);
  std::string message = fmt::format(
      "{} rejected the API key (wrong, revoked or out of credit) — run stopped; an API run never falls back "
      "to the subscription login. Fix {} in Secrets and retry. Here, {}",
      billing::VendorKeyLabel(step.Vendor), name, WhereToFixTheKey(name));
  runner.Log.Warn("billing: API key rejected — stopping", {{"task", task.TaskKey}, {"vendor", step.Vendor}});
  task_log.Print("\n[billing] {}\n", message);
  EmitRun(ctx, runner, task.ID, run_id, "api_key_rejected", {{"vendor", step.Vendor}, {"error", message}});
  return RejectedKey{.Message = std::move(message), .Key = FindOr(result.GivenKeys, name)};
}

}  // namespace qv::runner
