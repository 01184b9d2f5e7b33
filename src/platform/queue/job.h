#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::queue {

// The one kind of row of `pgqueuer` that the worker consumes.
inline constexpr std::string_view kEntrypoint = "quorvantelisk-tasks";

// Notified by every insert into and delete from `pgqueuer`, never by an update.
inline constexpr std::string_view kChannel = "ch_pgqueuer";

struct Job {
  int64_t ID = 0;
  std::string Payload;
};

// What a job's payload asks for.
struct RunRequest {
  int64_t TaskID = 0;
  std::string BillingMode;  // "api" or "max".
  std::optional<int64_t> MaxTurns;

  static void Fields(auto& self, auto&& field) {
    field("taskId", self.TaskID);
    field("claudeMode", self.BillingMode);
    field("maxTurns", self.MaxTurns);
  }
};

// A payload without a billing mode means "max".
Result<RunRequest> ParsePayload(std::string_view payload);

// 0 when the payload is unreadable or names no task.
int64_t TaskIDOf(std::string_view payload);

// The text that the payload of every job of this task begins with.
std::string PayloadPrefix(int64_t task_id);

}  // namespace qv::queue
