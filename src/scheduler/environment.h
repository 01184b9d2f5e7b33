#pragma once

#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "scheduler/services.h"

namespace qv::scheduler {

// What the bodies of jobs work with. It refers to things that outlive the jobs.
struct Environment {
  db::Pool& Pool;
  const logging::Logger& Log;
  const Services& Calls;
};

}  // namespace qv::scheduler
