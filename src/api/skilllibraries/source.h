#pragma once

#include "api/deps.h"
#include "base/context.h"
#include "base/json.h"
#include "skills/library/source.h"

// How the routes find a library and show it.
namespace qv::api::skilllibraries {

// For work that has to follow what was already done, also when the client has left.
CancelScope FollowUp(const Context& ctx);

Status RequireDatabase(const Deps& deps);

// The stored library that the path value {id} names. After a success `deps.Pool` is there.
Result<skills::SkillSource> SourceFromPath(const Deps& deps, const Request& request);

// It says whether there is a credential, and nothing more of it.
json::Object SourceJSON(const Context& ctx, const skills::SkillSource& source);

// SourceJSON of the row as it is now, or of `source` when that cannot be read.
json::Object StoredSourceJSON(const Context& ctx, db::Execer& db, const skills::SkillSource& source);

}  // namespace qv::api::skilllibraries
