#pragma once

#include <string>

#include "base/context.h"
#include "knowledge/memory/kb.h"

// The wake-up digest: a short Markdown text that tells an agent what the store knows of a repository before
// it starts there. It is cached in the repository's repo_memory row for memory_digest_ttl_hours.
namespace qv::upkeep {

// The cached digest while it is fresh, else a new one, which is stored. Empty when there is nothing to say;
// the stale cache is served only when the digest cannot be built. Never fails.
std::string WakeUpDigest(const Context& ctx, const memory::RepoKB& kb, bool force);

// A new digest, empty when there is nothing to say. Fails when the task counts cannot be read.
Result<std::string> BuildWakeDigest(const Context& ctx, const memory::RepoKB& kb);

}  // namespace qv::upkeep
