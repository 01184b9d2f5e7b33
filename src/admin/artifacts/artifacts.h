#pragma once

#include <string>
#include <vector>

#include "admin/dispatch/dispatch.h"
#include "base/context.h"
#include "platform/logging/logger.h"

// quorvantelisk-admin artifacts import <dir>: files result folders that lie on disk as their tasks'
// artifacts, with the same code as the worker.
namespace qv::admin::artifacts {

// Returns on success; every failure ends the process.
void RunArtifacts(const Context& ctx, const logging::Logger& log, const std::vector<std::string>& args);

// What `artifacts --help` and `artifacts import --help` print.
dispatch::Help Help();

}  // namespace qv::admin::artifacts
