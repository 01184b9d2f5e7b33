#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"

namespace qv::runner {

inline constexpr ErrorKind kErrContinueUnavailable{"could not start the continue transaction"};

// Makes the task a pending continuation, whatever its status: its open runs are closed and its locks freed,
// all or nothing. It is not queued, and a run in progress is not stopped. An unknown key is no error.
Status ReopenAsContinuation(const Context& ctx, db::Execer& db, std::string_view task_key);

}  // namespace qv::runner
