#pragma once

#include <string>
#include <vector>

#include "admin/dispatch/dispatch.h"
#include "base/context.h"
#include "base/result.h"
#include "os/file.h"
#include "platform/logging/logger.h"

// quorvantelisk-admin doctor: whether this installation can run. The short form checks the database and
// the migrations not yet applied; --full prints the whole setup and host report, as text or --json.
namespace qv::admin::doctor {

// A failure is the command's error. doctor --full that finds the installation not ready exits 1 itself.
Status RunDoctor(const Context& ctx, const logging::Logger& log, const std::vector<std::string>& args,
                 os::File& out);

// What `doctor --help` prints.
dispatch::Help Help();

}  // namespace qv::admin::doctor
