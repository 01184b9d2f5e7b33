/*
 * Creates the follow-up task that runs a skill on what a finished task produced. The caller loads
 * the skill first and passes it in; the skill is then checked, its parameters are completed from
 * the source, and one INSERT stores the child with a generated key and a description that serves
 * as its prompt. Errors come back as results, with wording meant for the person who chose the
 * skill.
 */
#include "runner/post/skill_child.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "skills/format/name.h"

namespace qv::runner {
namespace {

constexpr size_t kMaxKeyBytes = 60;
constexpr size_t kMaxParentInKey = 30;
constexpr size_t kMaxTitle = 120;

// The two reserved names are tested before the enabled flag, so a disabled one still gets the
// message that says where it belongs.
Status CheckSkill(const ChildSkill& skill) {
  if (skill.Name == skills::kTaskVerifySkill) {
    return Error(
        "task-verify is the built-in pre-ship verification gate; select it on a coding task or run it from "
        "the Skills page, not as an attached skill or completion action; here, run it as a task of type "
        "`skill`");
  }
  if (skill.Name == skills::kReviewResponseSkill) {
    return Error("review-response is the review loop's fixer rules; turn on the task's review loop instead");
  }
  if (!skill.Enabled) return Errorf("the selected skill '{}' is disabled", skill.Name);
  return {};
}

std::string Describe(const Context& ctx, db::Execer& db, const PostActionParent& parent,
                     const ChildSkill& skill, const std::optional<PostActionSource>& source) {
  using Delivery = std::pair<std::string, std::string>;
  constexpr std::string_view kNewestRun = R"(
      SELECT COALESCE(branch, ''), COALESCE(pr_url, '') FROM task_runs
      WHERE task_id = $1 ORDER BY id DESC LIMIT 1)";
  // With no run yet, or if the query fails, both strings are empty and their lines are left out
  // below.
  const auto [branch, pr_url] = db.QueryOne<Delivery>(ctx, kNewestRun, parent.ID).value_or(Delivery());

  std::string text = fmt::format("Post-success action: Run skill '{}' after completion of {} ({}).\n",
                                 skill.Name, parent.Key, parent.Title);
  // A source with an empty branch means that the work isn't on one, so a branch name found in the
  // run row is held back rather than sending the reader to the wrong place. Without a source, the
  // row's branch is all there is and is printed.
  if (!branch.empty() && (!source || !source->Branch.empty())) text += fmt::format("Branch: {}\n", branch);
  if (!pr_url.empty()) text += fmt::format("PR: {}\n", pr_url);
  if (source) text += ReviewTargetBlock(parent.Key, *source);
  if (!parent.Description.empty()) {
    text += fmt::format("\n## Parent Task Description\n{}\n", parent.Description);
  }
  return text;
}

}  // namespace

Result<ChildSkill> LoadChildSkill(const Context& ctx, db::Execer& db, int64_t skill_id) {
  Result<ChildSkill> skill = db.QueryOne<ChildSkill>(ctx, R"(
      SELECT name, COALESCE(meta->>'display_name', ''), enabled, COALESCE(parameters::text, '[]')
      FROM skills WHERE id = $1::bigint)",
                                                     skill_id);
  // A missing row gets its own message, since the skill may have been deleted after the action was
  // set up. Other errors are wrapped with the id in the next line.
  if (skill.Is(db::kErrNoRows)) return Errorf("the selected skill #{} no longer exists", skill_id);
  return std::move(skill).Wrap("could not read skill #{}", skill_id);
}

Result<SkillChild> CreateSkillChild(const Context& ctx, db::Execer& db, const PostActionParent& parent,
                                    const PostAction& action, const ChildSkill& skill,
                                    const std::optional<PostActionSource>& source) {
  // Runs before anything is written, so a refused skill leaves no task behind.
  TRY(CheckSkill(skill));
  const std::string title =
      Cap(fmt::format("[{}] {}", Or(skill.DisplayName, skill.Name), parent.Title), kMaxTitle);
  // Without a source there is no base revision to offer, and the action's parameters go in
  // unchanged.
  const StringMap<std::string> params =
      source ? FillSinceParam(action.Params, skills::DecodeSkillParams(skill.ParamsJSON), *source)
             : action.Params;
  // Two values here are relied on by PostActionParentBranch: 'post_action' as the creator and the
  // parent as first entry of depends_on. Change them in both places. The arguments below are bound
  // by position, so their order must match $1 to $11; action.ID fills skill_id.
  constexpr std::string_view kInsert = R"(
      INSERT INTO tasks (repo_id, priority, agent_vendor, claude_model, claude_mode, task_key, title, description,
                         skill_id, skill_params, depends_on, task_type, mode, created_by, status)
      VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, ARRAY[$11::int], 'skill', 'autonomous', 'post_action',
              'pending')
      RETURNING id, task_key)";
  return db
      .QueryOne<SkillChild>(ctx, kInsert, parent.RepoID, parent.Priority, parent.Vendor, parent.Model,
                            parent.BillingMode, ChildTaskKey(parent.Key, skill.Name, ctx.Now()), title,
                            Describe(ctx, db, parent, skill, source), action.ID, params, parent.ID)
      .Wrap("failed to create task");
}

// "WEB-12" with the skill "code_review" gives "WEB-12-CODE-REVIEW-260302130000", 31 bytes. The
// stamp takes 12 digits and the dashes 2, so parent key and skill name may have 46 bytes together
// before the short form is used.
std::string ChildTaskKey(std::string_view parent_key, std::string_view skill_name, Time now) {
  const std::string stamp = FormatTime(now, "%y%m%d%H%M%S", LocalOffset(now));
  std::string key =
      fmt::format("{}-{}-{}", parent_key, ToUpper(ReplaceEach(skill_name, {{".", "-"}, {"_", "-"}})), stamp);
  if (key.size() <= kMaxKeyBytes) return key;
  // The short form leaves out the skill name and caps the parent key, but keeps the whole stamp,
  // which tells later children of the same parent apart.
  return fmt::format("ACT-{}-{}", Cap(parent_key, kMaxParentInKey), stamp);
}

}  // namespace qv::runner
