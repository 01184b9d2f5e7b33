#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "platform/db/db.h"

// The later verdict on whether the work of a task that ended well had to be done again.
namespace qv::modelevals {

// The distinct task keys in a text other than `own_key`, in order of appearance.
std::vector<std::string> MentionedTaskKeys(std::string_view own_key, std::string_view text);

// Passes the final successful runs that saw no rework for a week, and returns how many.
Result<int64_t> PassUnreworked(const Context& ctx, db::Execer& db, Time now);

}  // namespace qv::modelevals
