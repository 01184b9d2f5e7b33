/*
 * Turns the claims of a write into checked provenance, and its failures into HTTP answers. A write
 * first resolves its provenance and then has its references authorized with the result. Refused
 * references go through the same error mapping as a failed store call, so one kind of error gets
 * one status at either step.
 */
#include "api/memory/write_errors.h"

#include "api/scope/scope.h"
#include "base/text.h"
#include "context/taskscope/taskscope.h"

namespace qv::api::memory {

namespace knowledge = qv::memory;

std::string DefaultSourceKind(std::string_view source_kind) {
  std::string kind = TrimLower(source_kind);
  // " Unknown " is trimmed and lowered to "unknown" and so becomes "inferred"; a kind that is not
  // recognized here passes through for Resolve to judge.
  if (kind.empty() || kind == "unknown") return "inferred";
  return kind;
}

Status CheckOperatorAssertion(const Request& request, std::string_view source_kind) {
  if (source_kind == "operator_asserted" && !scope::MemoryOperator(request)) {
    return DetailErr(401, "operator authentication required");
  }
  return {};
}

Result<knowledge::Provenance> ResolveWriteProvenance(const Request& request, knowledge::ProvenanceInput input,
                                                     std::span<const knowledge::EvidenceRef> evidence) {
  // Normalizing comes before the check, which compares exactly: " Operator_Asserted " would slip
  // past it as sent and turn into the claim afterwards.
  input.SourceKind = DefaultSourceKind(input.SourceKind);
  TRY(CheckOperatorAssertion(request, input.SourceKind));
  Result<knowledge::Provenance> resolved = input.Resolve(evidence);
  if (!resolved) return DetailErr(422, knowledge::WriteErrText(resolved.error()));
  return resolved;
}

Error WriteRecordError(const logging::Logger& log, std::string_view operation, int64_t repo_id,
                       const Error& error) {
  if (error.Is(knowledge::kErrRelatedRepoMissing)) return DetailErr(404, error.Message());
  if (error.Is(knowledge::kErrRelatedRepoScope)) return DetailErr(403, error.Message());
  if (error.Is(knowledge::kErrInvalidWrite)) return DetailErr(422, knowledge::WriteErrText(error));
  // The client learns only which operation failed; the cause and the repository id go to the log.
  log.Error(fmt::format("{} failed", operation), {{"repo", repo_id}, {"err", error}});
  return DetailErr(500, fmt::format("failed to {}", operation));
}

Status AuthorizeMemoryReferences(const Context& ctx, const Deps& deps, const Request& request,
                                 int64_t repo_id, int64_t task_id, const knowledge::Provenance& provenance,
                                 std::span<const knowledge::EvidenceRef> evidence) {
  db::Pool& pool = *TRY(deps.RequirePool());
  taskscope::Scope reach = taskscope::Resolve(ctx, &pool, deps.Log, {.RepoID = repo_id});
  // The task is looked up by the path value; `task_id` only selects this branch, so a nonzero one
  // needs a route with "task_key".
  if (task_id != 0) reach = TRY(scope::ScopeTask(ctx, deps, request.PathValue("task_key"))).Scope;
  const Status valid =
      knowledge::ValidateReferenceScope(ctx, pool, repo_id, reach.ReadableIDs(), provenance, evidence);
  if (!valid) return WriteRecordError(deps.Log, "authorize memory references", repo_id, valid.error());
  return {};
}

}  // namespace qv::api::memory
