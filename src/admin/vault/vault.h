#pragma once

#include <string>
#include <vector>

#include "admin/dispatch/dispatch.h"
#include "base/context.h"
#include "platform/logging/logger.h"

// quorvantelisk-admin vault: the encrypted secret store from a shell on the host, working on its tiers
// directly. The desktop shell runs `get` and `set --stdin --backend=file` unattended, so their output is
// fixed.
namespace qv::admin::vault {

// Returns on success; every failure ends the process.
void RunVault(const Context& ctx, const logging::Logger& log, const std::vector<std::string>& args);

// The sh or ps1 assignment of one variable, the value quoted for that shell.
std::string ShellAssignment(std::string_view format, std::string_view name, std::string_view value);

// What `vault --help` and `vault <command> --help` print.
dispatch::Help Help();

}  // namespace qv::admin::vault
