#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "skills/library/source.h"

// A library's one credential lives in the vault; its row holds only the reference.
namespace qv::api::skilllibraries {

// Replaces an earlier one. Refuses for a kind that takes no credential.
Status StoreSourceCredential(const Context& ctx, db::Execer& db, const skills::SkillSource& source,
                             std::string_view credential);

// Leaves the row alone. A vault without a key, or one that cannot be written, is no error.
Status DeleteSourceCredential(const Context& ctx, int64_t source_id);

}  // namespace qv::api::skilllibraries
