#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "base/context.h"
#include "knowledge/memory/provenance.h"

// The steps and refusals that every write into repository memory shares: the memory, relationship, decision
// and merge routes.
namespace qv::api::memory {

// A writer's source kind, trimmed and in lower case; none and "unknown" are "inferred".
std::string DefaultSourceKind(std::string_view source_kind);

// The refusal of a write that claims "operator_asserted" without the operator's token.
Status CheckOperatorAssertion(const Request& request, std::string_view source_kind);

// The provenance that a write claims, its source kind defaulted: 401 for a claim of "operator_asserted"
// without the operator's token, 422 with the reason when the provenance or its evidence is invalid.
Result<qv::memory::Provenance> ResolveWriteProvenance(const Request& request,
                                                      qv::memory::ProvenanceInput input,
                                                      std::span<const qv::memory::EvidenceRef> evidence);

// A failed write: 404 for a named repository that does not exist, 403 for one outside the writer's reach, 422
// for an invalid write, and otherwise 500 "failed to <operation>" after an ERROR line "<operation> failed".
Error WriteRecordError(const logging::Logger& log, std::string_view operation, int64_t repo_id,
                       const Error& error);

// Whether every repository, task and run that the write names lies within the scope of the task of the path
// value "task_key" (`task_id` not 0), or of the repository alone. A refusal is the answer to give.
Status AuthorizeMemoryReferences(const Context& ctx, const Deps& deps, const Request& request,
                                 int64_t repo_id, int64_t task_id, const qv::memory::Provenance& provenance,
                                 std::span<const qv::memory::EvidenceRef> evidence);

}  // namespace qv::api::memory
