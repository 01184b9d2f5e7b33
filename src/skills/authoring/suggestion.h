#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "skills/authoring/draft_task.h"

// Noticing that the same kind of task keeps being filed, and offering to make a skill of it until the
// operator accepts or dismisses the offer.
namespace qv::skills {

inline constexpr size_t kSignatureSize = 40;

// The same for tasks of one repository and type whose titles share their five longest words. Empty for a
// title with fewer than two distinctive words.
std::string TaskSignature(std::optional<int64_t> repo_id, std::string_view type, std::string_view title);

struct Suggestion {
  std::string Signature;
  std::string Settled;                // "dismissed" or "accepted", in which case no tasks are counted.
  std::vector<std::string> TaskKeys;  // The finished tasks of the last 30 days with that signature.
  bool Offer = false;
};

// Records an offer as it makes it. Nothing for a task that cannot become a skill, or when a read fails.
std::optional<Suggestion> SuggestSkill(const Context& ctx, db::Execer& db, std::string_view task_key);

Status DismissSuggestion(const Context& ctx, db::Execer& db, std::string_view signature);

// Ends the offers for tasks like this one, from which a skill was drafted.
Status AcceptSuggestion(const Context& ctx, db::Execer& db, const DraftTask& task);

}  // namespace qv::skills
