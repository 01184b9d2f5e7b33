/*
 * Decodes job payloads and builds the text by which a task's jobs can be found.
 */
#include "platform/queue/job.h"

#include "base/json.h"

namespace qv::queue {

Result<RunRequest> ParsePayload(std::string_view payload) {
  RunRequest request = TRY(json::Decode<RunRequest>(payload));
  if (request.BillingMode.empty()) request.BillingMode = "max";
  return request;
}

int64_t TaskIDOf(std::string_view payload) {
  const Result<RunRequest> request = ParsePayload(payload);
  return request ? request->TaskID : 0;
}

// The closing comma keeps task 1 from also matching task 12.
std::string PayloadPrefix(int64_t task_id) { return fmt::format(R"({{"taskId":{},)", task_id); }

}  // namespace qv::queue
