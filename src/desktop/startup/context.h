#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "desktop/startup/env.h"
#include "desktop/startup/paths.h"
#include "desktop/supervisor/plan.h"

// What start-up settled, read by every later part of the shell.
namespace qv::startup {

struct ShellContext {
  ShellPaths Paths;
  // Why the private cluster cannot run; the cluster step reports it.
  std::optional<std::string> PgProblem;
  // Added over the shell's environment for the worker, the dashboard and the admin tool.
  EnvValues ChildEnv;
  std::optional<uint16_t> LocalSttPort;
  uint16_t WebPort = kDefaultWebPort;
  uint16_t WorkerPort = kDefaultWorkerPort;

  // Each of these has a lock of its own, held only to copy or replace the value.
  Guarded<std::optional<supervisor::DbPlan>> DbPlan;
  Guarded<std::optional<std::string>> ApiToken;
  // Notes kept outside the supervisor, by key ("layout", "pg-system", "env", "db-plan", "db-setup",
  // "migrate"); shown after the supervisor's own.
  Guarded<std::map<std::string, std::string>> StartupNotes;
  // What the tray's tooltip shows: the degraded notes last shown, or, from a restart of the services until
  // they run again, that restart or the crash that ended it.
  struct TooltipShown {
    std::vector<std::string> Notes;
    bool Restart = false;
    // Why the restart under way was shown.
    std::string RestartReason;
  };
  Guarded<TooltipShown> Tooltip;
  // Set by the boot decision: true when this shell runs its own services, false when it attached.
  Guarded<std::optional<bool>> OwnsServices;

  void SetNote(const std::string& key, std::string text) {
    StartupNotes.Lock()->insert_or_assign(key, std::move(text));
  }
  void ClearNote(const std::string& key) { StartupNotes.Lock()->erase(key); }
};

// The application's cell for the context: stored once, read without waiting.
class ContextState {
 public:
  // Stores the first context; a later one is dropped.
  void Store(std::shared_ptr<ShellContext> context) {
    std::shared_ptr<ShellContext> empty;
    context_.compare_exchange_strong(empty, std::move(context));
  }
  // Null before start-up has stored it.
  std::shared_ptr<ShellContext> Get() const { return context_.load(); }

 private:
  std::atomic<std::shared_ptr<ShellContext>> context_;
};

}  // namespace qv::startup
