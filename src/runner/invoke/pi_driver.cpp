/*
 * Provides the shared helpers around a Pi run: access to the driver, the enabled packages, the
 * notes for the operator and the variables that point Pi at its workspace.
 */
#include "runner/invoke/pi_driver.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/settings/agents.h"
#include "vault/redactor.h"

namespace qv::runner {

// The runner keeps ownership, so the pointer must not outlive its Pi.
Result<const PiDriver*> RequirePiDriver(const Runner& runner) {
  if (!runner.Pi) return Error("this worker has no driver for Pi");
  return runner.Pi.get();
}

Result<vendors::PiActivePackages> ReadActivePiPackages(const Context& ctx, db::Execer* db) {
  const auto packages = TRY(settings::ReadPiPackages(ctx, db));
  return vendors::ActivePiPackages(packages);
}

// Two sources give "[pi] packages: a, b", an empty list "[pi] packages: none".
std::string PiPackagesNote(const vendors::PiActivePackages& packages) {
  return "[pi] packages: " + Or(Join(packages.Sources, ", "), "none");
}

std::string PiSandboxNote(std::string_view label) {
  if (label == "bwrap") {
    return "[pi] sandbox: bwrap (loopback ports stay reachable: bwrap cannot filter them)";
  }
  return fmt::format("[pi] sandbox: {}", label);
}

void AddPiWorkspace(proc::Env& env, const PiWorkspace& workspace) {
  env.Set("PI_CODING_AGENT_DIR", workspace.Dir);
  // What Pi and its tools write for a while stays in the run's own folder, not in one that others share.
  if (!workspace.TempDir.empty()) {
    // Programs differ in which of the three names they read, so they all get the same folder.
    for (const std::string_view name : {"TMPDIR", "TMP", "TEMP"}) env.Set(name, workspace.TempDir);
  }
  for (const auto& [name, key] : workspace.Keys) {
    // Registered before the key enters the environment, so the redactor knows it before a process
    // started with it can print it.
    vault::RegisterNamed(name, key);
    env.Set(name, key);
  }
}

}  // namespace qv::runner
