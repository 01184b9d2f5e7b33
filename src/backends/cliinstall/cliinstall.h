#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "backends/vendors/backend.h"
#include "base/collections.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/sync.h"

// Installs missing agent programs into AGENT_CLI_DIR.
namespace qv::cliinstall {

// Is told "agent_cli_installing", then "agent_cli_installed" or "agent_cli_install_failed".
using EventFunc = std::function<void(const Context& ctx, std::string_view kind, const json::Object& payload)>;

// Whether the backend's program is available when the call returns; the log says why not. A program is
// installed by one thread and one process at a time. A failed install is not tried again before a restart,
// unless it was the end of the context that cut it short.
bool EnsureCLI(const Context& ctx, const vendors::Backend& backend, const EventFunc& on_event = {});

// AGENT_CLI_DIR, trimmed.
std::string InstallDir();

// Whether AGENT_CLI_AUTO_INSTALL is on and there is an InstallDir.
bool IsEnabled();

// What stands behind EnsureCLI, which keeps one for the whole process.
class Installer {
 public:
  explicit Installer(std::string agy_releases) : agy_releases_(std::move(agy_releases)) {}

  bool Ensure(const Context& ctx, const vendors::Backend& backend, const EventFunc& on_event = {});

 private:
  const std::string agy_releases_;
  KeyedMutex installing_;
  Guarded<StringMap<std::string>> failures_;  // The reason, by program.
};

}  // namespace qv::cliinstall
