#pragma once

#include <string>
#include <vector>

#include "admin/dispatch/dispatch.h"
#include "base/context.h"
#include "platform/logging/logger.h"

// quorvantelisk-admin pi: the Pi agent program's setup from a shell. All but `endpoints` are calls to the
// running worker's Pi routes, whose answers are printed as they come.
namespace qv::admin::pi {

// Returns on success; every failure ends the process.
void RunPi(const Context& ctx, const logging::Logger& log, const std::vector<std::string>& args);

// What `pi --help` and `pi <command> --help` print.
dispatch::Help Help();

}  // namespace qv::admin::pi
