/*
 * Declares the schedule and run handlers that the route table binds, together with the parse of
 * the path's id.
 */
#pragma once

#include <cstdint>

#include "api/deps.h"

namespace qv::api::schedules {

// A path id that is no integer gives a 422.
inline Result<int64_t> ScheduleID(const Request& request) {
  return OrDetail(request.PathInt("id"), 422, "id must be an integer");
}

Reply List(const Deps& deps, const Request& request);
Reply Create(const Deps& deps, const Request& request);
Reply Update(const Deps& deps, const Request& request);
Reply Delete(const Deps& deps, const Request& request);

Reply ListRuns(const Deps& deps, const Request& request);
Reply RunResult(const Deps& deps, const Request& request);

}  // namespace qv::api::schedules
