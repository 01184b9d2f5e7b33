/*
 * Assembles the skills a task runs with: the called one, the attached ones, their dependencies
 * and, if wanted, a catalogue within a token budget. PrepareSkillKit loads the task and the
 * inventory, then drives KitBuilder stage by stage. The order sets precedence, because a name
 * taken by one stage is not offered again by the catalogue. An unusable attached skill fails the
 * whole preparation, while a dependency without its body or a catalogue entry over budget is just
 * noted in the kit.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/settings/store.h"
#include "skills/format/name.h"
#include "skills/kit/dependencies.h"
#include "skills/kit/inventory.h"
#include "skills/kit/kit.h"
#include "skills/lookup/prompt.h"

namespace qv::skills {
namespace {

constexpr int64_t kDefaultCatalogTokens = 600;

// The members stand in the order of the columns that LoadKitTask selects; keep the two in step.
struct KitTask {
  std::vector<int64_t> AttachedIDs;
  bool WantsCatalog = true;
  json::Raw Policy;
};

// A repository's choice of catalogue: "none", "list" for `Names`, and anything else for every skill.
struct SkillPolicy {
  std::string Mode;
  std::vector<std::string> Names;

  static void Fields(auto& self, auto&& field) {
    field("mode", self.Mode);
    field("names", self.Names);
  }
};

Result<KitTask> LoadKitTask(const Context& ctx, db::Execer& db, int64_t task_id) {
  // The left join keeps a task that has no repository, whose policy then reads as '{}'. A null
  // skills_catalog counts as wanting the catalogue.
  constexpr std::string_view kSelect = R"(
      SELECT t.skill_ids, COALESCE(t.skills_catalog, TRUE), COALESCE(r.skill_policy, '{}')
      FROM tasks t LEFT JOIN repos r ON r.id = t.repo_id
      WHERE t.id = $1)";
  return db.QueryOne<KitTask>(ctx, kSelect, task_id).Wrap("could not read the task's attached skills");
}

// The two fallbacks differ. Text that does not decode gives "none" and so no catalogue, while '{}'
// decodes to an empty mode, which leads to every skill being offered.
SkillPolicy ParseSkillPolicy(const json::Raw& stored) {
  SkillPolicy policy = json::Decode<SkillPolicy>(stored.Text).value_or(SkillPolicy{.Mode = "none"});
  policy.Mode = TrimLower(policy.Mode);
  return policy;
}

// Counts a token for every three bytes, rounded up: 3 bytes give 1, 4 give 2, and empty text gives
// 0.
int64_t EstimateTokens(std::string_view text) { return (std::ssize(text) + 2) / 3; }

// Fills a kit so that no name is taken twice.
class KitBuilder {
 public:
  // Keeps a reference to `inventory` and the pointer `called`, so both must outlive the builder.
  KitBuilder(const Inventory& inventory, const Skill* called)
      : inventory_(inventory), called_(called), kit_(called, inventory.IDs) {
    if (called) taken_.insert(called->Name);
  }

  Status Attach(int64_t id) {
    const std::string* name = FindOrNull(inventory_.Names, id);
    if (name == nullptr) return Errorf("attached skill #{} no longer exists", id);
    // The two built-in names are tested before the enabled check, so they end in a note, not an
    // error, even when disabled.
    if (*name == kTaskVerifySkill) {
      kit_.Skipped.push_back(*name +
                             " (built-in verification gate — selected on a coding task, never installed)");
      return {};
    }
    if (*name == kReviewResponseSkill) {
      kit_.Skipped.push_back(
          *name + " (the review loop's fixer rules — turn on the task's review loop, never attached)");
      return {};
    }
    if (!inventory_.Enabled.contains(*name)) return Errorf("attached skill {} is disabled", Quoted(*name));
    const Skill* skill = inventory_.Offered.Find(*name);
    if (skill == nullptr) {
      return Errorf("attached skill {} is registered but not found in any enabled library", Quoted(*name));
    }
    // A repeated id, or the called skill attached as well, is dropped without a note.
    if (taken_.insert(*name).second) kit_.Attached.push_back(*skill);
    return {};
  }

  // Run it after the last Attach, since the called and attached skills are the roots from which
  // dependencies are resolved.
  void AddDependencies(const Context& ctx) {
    std::vector<Skill> roots;
    if (called_) roots.push_back(*called_);
    AppendAll(roots, kit_.Attached);
    Dependencies needed = ResolveDependencies(ctx, inventory_, roots);
    kit_.Deps = std::move(needed.Skills);
    AppendAll(kit_.Skipped, needed.Notes);
  }

  Status FetchBodies(const Context& ctx) {
    for (Skill& skill : kit_.Attached) {
      TRY(EnsureSkillBody(ctx, inventory_.Sources, skill).Wrap("attached skill {}", Quoted(skill.Name)));
    }
    // Emptying kit_.Deps first lets the loop put the usable ones back without changing the vector
    // it walks.
    for (Skill& dep : std::exchange(kit_.Deps, {})) {
      if (EnsureSkillBody(ctx, inventory_.Sources, dep)) {
        taken_.insert(dep.Name);
        kit_.Deps.push_back(std::move(dep));
      } else {
        kit_.Skipped.push_back(dep.Name + " (prompt-only body unavailable)");
      }
    }
    return {};
  }

  // The header is charged before any entry: one of 90 bytes costs 30 tokens and leaves 570 of a
  // budget of 600.
  void AddCatalog(const SkillPolicy& policy, int64_t budget) {
    kit_.CatalogOn = true;
    kit_.Budget = budget;
    kit_.TokensEst = EstimateTokens(CatalogHeader());
    if (policy.Mode != "list") {
      for (const Skill& skill : inventory_.Offered.Skills) Offer(skill);
      return;
    }
    // Entries are offered in the policy's own order, so under a tight budget earlier names win.
    // Names that no library offers are passed over.
    for (const std::string& name : policy.Names) {
      if (const Skill* skill = inventory_.Offered.Find(TrimLower(name))) Offer(*skill);
    }
  }

  SkillKit Finish() && { return std::move(kit_); }

 private:
  void Offer(const Skill& skill) {
    const bool loadable = !skill.UserInvoked && !skill.PromptOnly && skill.Name != kTaskVerifySkill;
    // The insert comes last, so a skill refused by the other tests does not take its name. One
    // that is over budget does, so a policy that lists it twice gets it in Omitted once.
    if (!loadable || !inventory_.Enabled.contains(skill.Name) || !taken_.insert(skill.Name).second) return;
    const int64_t tokens = kit_.TokensEst + EstimateTokens(CatalogLine(skill));
    // Going over does not end the catalogue, as a later, shorter line may still fit. At 590 of
    // 600, a line of 60 bytes costs 20 and is omitted, while one of 30 bytes costs 10 and just
    // fits.
    if (tokens > kit_.Budget) {
      kit_.Omitted.push_back(skill.Name);
      return;
    }
    kit_.TokensEst = tokens;
    kit_.Catalog.push_back(skill);
  }

  const Inventory& inventory_;
  const Skill* called_;
  SkillKit kit_;
  StringSet taken_;
};

}  // namespace

Result<SkillKit> PrepareSkillKit(const Context& ctx, db::Execer* db, int64_t task_id, const Skill* called) {
  if (db == nullptr) return SkillKit(called);
  const KitTask task = TRY(LoadKitTask(ctx, *db, task_id));
  const Inventory inventory = TRY(LoadInventory(ctx, *db));

  KitBuilder builder(inventory, called);
  for (const int64_t id : task.AttachedIDs) TRY(builder.Attach(id));
  builder.AddDependencies(ctx);
  TRY(builder.FetchBodies(ctx));

  const SkillPolicy policy = ParseSkillPolicy(task.Policy);
  // The settings are read only when both the task and its repository allow a catalogue. The switch
  // itself is off unless set.
  if (task.WantsCatalog && policy.Mode != "none" &&
      settings::GetBool(ctx, db, "skills_catalog_enabled", false)) {
    builder.AddCatalog(policy, settings::GetInt(ctx, db, "context_skills_tokens", kDefaultCatalogTokens));
  }
  return std::move(builder).Finish();
}

}  // namespace qv::skills
