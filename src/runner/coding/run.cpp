#include "runner/coding/run.h"

#include <algorithm>

#include "backends/vendors/models.h"
#include "base/text.h"
#include "gitops/names.h"
#include "platform/catalog/models.h"
#include "runner/core/status.h"
#include "vault/redactor.h"

namespace qv::runner::coding {

std::string CodingRun::Vendor() const { return Or(Task.AgentVendor, catalog::kAnthropic); }

std::string CodingRun::Model() const {
  return vendors::ResolveModel(Vendor(), Or(Task.ClaudeModel, Repo.ClaudeModel));
}

bool CodingRun::Commits() const { return !FlowIs(gitops::kFlowUntracked); }

bool CodingRun::RunsOwnChecks() const { return IsOneOf(Task.TaskType, {"test", "script"}); }

void CodingRun::Emit(std::string_view type, const events::Payload& payload, int64_t run_id) const {
  EmitRun(Ctx, Worker, Task.ID, run_id, type, payload);
}

void CodingRun::SetStatus(std::string_view status) const {
  if (Ctx.Done()) return;
  if (UpdateTaskStatus(Ctx, Worker, Task.ID, status) == StatusWrite::kCancelled) StopAsCancelled(Ctx);
}

bool CodingRun::Stopped() const {
  if (!Ctx.Done() && TaskCancelled(Ctx, Worker, Task.ID)) StopAsCancelled(Ctx);
  return Ctx.Done();
}

std::string Excerpt(std::string_view text, size_t limit) {
  // An agent's output may be huge, so only what can reach the excerpt is searched and copied.
  constexpr size_t kMaxBytesPerCharacter = 4;
  const size_t end = std::min(text.size(), limit * kMaxBytesPerCharacter);
  return Cap(vault::RedactRange(text.substr(0, end + vault::LongestValue()), 0, end).Text, limit);
}

}  // namespace qv::runner::coding
