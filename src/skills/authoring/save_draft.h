#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "skills/format/skill.h"
#include "skills/scan/report.h"

// Taking a SKILL.md that the assistant wrote into the operator's own library. The errors are worded for the
// assistant to act on. `db` may be null.
namespace qv::skills {

struct SkillProposal {
  std::string_view Name;
  std::string_view Content;
  std::string_view
      ExpectedSHA256;  // The Fingerprint of the skill that it replaces, as proof of having read it.
};

struct ValidDraft {
  Skill Draft;
  bool Replaces = false;
};

// Refuses a draft that holds a secret, whose scan blocks, or that would replace a library's skill or an
// unread version of a local one.
Result<ValidDraft> ValidateSkillDraft(const Context& ctx, db::Execer* db, const SkillProposal& proposal);

// Validates, writes and registers the draft, and says so in a sentence for the operator.
Result<std::string> SaveSkillDraft(const Context& ctx, db::Execer* db, const logging::Logger& log,
                                   const SkillProposal& proposal);

// Scans the folder as it would be after saving `draft` over `existing`, which may be null.
ScanReport ScanDraft(const Skill* existing, const Skill& draft);

}  // namespace qv::skills
