#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "runner/post/action_config.h"
#include "runner/post/review_target.h"

// The skill task that a post action creates to work on what its parent produced.
namespace qv::runner {

struct PostActionParent {
  int64_t ID = 0;
  std::string Key;
  std::optional<int64_t> RepoID;
  std::string Title;
  std::string Description;
  std::string Vendor;
  std::string Model;
  std::string BillingMode;
  int64_t Priority = 0;
  std::string ActionJSON;
  int64_t LegacyScriptID = 0;
};

struct ChildSkill {
  std::string Name;
  std::string DisplayName;
  bool Enabled = false;
  std::string ParamsJSON;
};

struct SkillChild {
  int64_t ID = 0;
  std::string Key;
};

Result<ChildSkill> LoadChildSkill(const Context& ctx, db::Execer& db, int64_t skill_id);

// Inserts the child as "pending". Fails for a skill that may not follow a task.
Result<SkillChild> CreateSkillChild(const Context& ctx, db::Execer& db, const PostActionParent& parent,
                                    const PostAction& action, const ChildSkill& skill,
                                    const std::optional<PostActionSource>& source);

// "WEB-12-CODE-REVIEW-260302130000", by the local time.
std::string ChildTaskKey(std::string_view parent_key, std::string_view skill_name, Time now);

}  // namespace qv::runner
