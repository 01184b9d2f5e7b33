#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "skills/bundle/install.h"
#include "skills/format/skill.h"
#include "skills/kit/usage.h"  // IWYU pragma: export

namespace qv::skills {

// The skills that one run carries besides the skill its task calls. It belongs to that run's thread, and
// what it installed goes with it at the latest.
class SkillKit {
 public:
  std::vector<Skill> Attached;       // By the user, for the agent to follow.
  std::vector<Skill> Deps;           // Needed by the called skill or an attached one.
  std::vector<Skill> Catalog;        // On offer for the agent to load by itself.
  std::vector<std::string> Omitted;  // The names that did not fit the catalogue's budget.
  std::vector<std::string> Skipped;  // What was not taken, as "name (reason)".
  int64_t TokensEst = 0;
  int64_t Budget = 0;
  bool CatalogOn = false;

  SkillKit() = default;
  // `called` may be null, and is copied. `ids` has the id of each registered skill.
  explicit SkillKit(const Skill* called, StringMap<int64_t> ids = {})
      : called_(called ? std::optional(*called) : std::nullopt), ids_(std::move(ids)) {}

  // Whether there is anything to install or to report.
  bool Active() const;

  // Copies the skills into the working directory and returns the lines for the task log. A skill that
  // fails only adds a line. Call it again after a change of vendor.
  std::vector<std::string> Install(std::string_view work_dir, std::string_view vendor);

  // The kit's text for the prompt, which names the folders of the last Install. Empty for an empty kit.
  std::string PromptBlock() const;

  // The payload of the "skill_catalog" event.
  json::Object EventPayload(std::string_view vendor) const;

  // The called, attached and needed skills, for the ledger.
  std::vector<SkillUse> Uses() const;

  // The catalogue's skills that an attempt loaded, except those returned for an earlier attempt.
  std::vector<SkillUse> NewAutoUses(std::string_view vendor, std::string_view raw_output,
                                    std::string_view session_id);

  // Removes what Install created.
  void Cleanup();

 private:
  struct OwnedInstall {
    MaterializedSkill Folder;

    ~OwnedInstall() { Folder.Cleanup(); }
  };
  struct Placement {
    std::string RelDir;
    bool Truncated = false;
  };

  SkillUse UseOf(const Skill& skill, std::string_view role) const;
  std::string AttachedSection() const;
  std::string AvailableSection() const;

  std::optional<Skill> called_;
  StringMap<int64_t> ids_;
  std::vector<std::unique_ptr<OwnedInstall>> installs_;
  StringMap<Placement> placements_;
  StringSet auto_used_;
};

// Chooses the kit of a task that calls `called`, or no skill when that is null. Fails when an attached skill
// cannot be had; a dependency that cannot is only noted. With a null `db` the kit is empty.
Result<SkillKit> PrepareSkillKit(const Context& ctx, db::Execer* db, int64_t task_id, const Skill* called);

}  // namespace qv::skills
