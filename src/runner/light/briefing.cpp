/*
 * Puts together what an agent is told and which tools it gets. Brief chooses the tools first,
 * because the skill prompt's read-only flag is worked out from them. It then stacks the prompt of
 * the task's kind, the pinned inputs and the skill kit, wraps that text as a follow-up where one
 * is due, and sets a note on a changed skill ahead of it all.
 */
#include "runner/light/briefing.h"

#include "base/text.h"
#include "platform/elevate/elevate.h"
#include "runner/core/approval_gate.h"
#include "runner/prompts/admin.h"
#include "runner/prompts/blocks.h"
#include "runner/prompts/follow_up.h"
#include "runner/prompts/light_prompt.h"

namespace qv::runner::light {
namespace {

// LetIn fills Called for skill tasks only, so any other kind that is not research passes an empty
// list of allowed tools.
Tools ToolsOf(const Task& task) {
  if (task.IsResearch()) return ResearchTools();
  return task.Called ? SkillTools(task.Called->Skill.AllowedTools) : SkillTools({});
}

std::string PromptOfKind(const Task& task, const Workplace& place, const Reach& reach,
                         const SkillSet& skill_set, const Tools& tools) {
  const TaskRow& row = task.Row;
  if (task.IsResearch()) {
    return BuildResearchPrompt({.TaskKey = row.TaskKey,
                                .Title = row.Title,
                                .Request = row.Description,
                                .ResultDir = task.ResultDir,
                                .RepoBlock = reach.RepoBlock,
                                .Workspace = reach.Workspace,
                                .ReferencedRepos = reach.ReferencedRepos,
                                .Backlog = reach.Backlog});
  }
  // A skill task's acceptance text is left out. An image watch is read-only whatever its tools
  // are: even if CanWrite() is true, ReadOnly comes out true.
  return BuildSkillPrompt(
      {.TaskKey = row.TaskKey,
       .Title = row.Title,
       .Description = row.Description,
       .Acceptance = task.IsSkill() ? "" : row.Acceptance,
       .Role = task.IsAdmin() ? std::string(kAdminRole) : DomainHint(task.Kind),
       .WorkDir = place.Dir,
       .ResultDir = task.ResultDir,
       .Contract = task.IsAdmin() ? RenderAdminContract(elevate::Detect()) : skill_set.CalledBlock(),
       .GateBlock = GateEnabled(task.Ctx, task.Worker) ? RenderGatePromptBlock() : "",
       .RepoBlock = reach.RepoBlock,
       .Workspace = reach.Workspace,
       .ReferencedRepos = reach.ReferencedRepos,
       .Backlog = reach.Backlog,
       .ReadOnly = task.IsImageWatch() || !tools.CanWrite()});
}

// A first run without operator messages keeps its prompt untouched. With a message it is wrapped,
// but Continued stays false even when it resumes a workflow's session, since only a continuation
// has earlier work of its own.
std::string AsFollowUp(const Task& task, const Briefing& briefing, bool resumed) {
  if (!task.Row.IsContinuation && briefing.Messages.empty()) return briefing.Prompt;
  // A watch that only ever said its opening line has no earlier work to continue.
  const bool continued = task.Row.IsContinuation && (resumed || !task.IsImageWatch());
  return BuildFollowUpPrompt({.Prompt = briefing.Prompt,
                              .Message = briefing.Messages,
                              .Resumed = resumed,
                              .Continued = continued,
                              .Light = true,
                              .TaskKey = task.Row.TaskKey,
                              .ResultDir = task.ResultDir});
}

// A resumed session holds the skill as it was, so it gets the new text along with the note.
std::string AnnounceSkillChange(const Task& task, const SkillSet& skill_set, bool resumed) {
  if (skill_set.ChangeNote().empty()) return "";
  task.Log.Print("\n[skill] {}\n", skills::SkillNoticeLog(task.EarlierSkill, task.Skill()));
  std::string text = skill_set.ChangeNote() + "\n\n";
  // Without a resumed session the note goes alone, as PromptOfKind has already handed the skill's
  // block to the prompt as its contract.
  if (resumed && !skill_set.CalledBlock().empty()) text += skill_set.CalledBlock() + "\n\n";
  return text;
}

}  // namespace

Briefing Brief(const Task& task, const Workplace& place, const Reach& reach, const SkillSet& skill_set,
               const Inheritance& inherited) {
  const Runner& runner = task.Worker;
  // Read from the session and not from IsContinuation: a first run may resume its workflow's
  // session, and a continuation may have none left to resume.
  const bool resumed = !inherited.Session.empty();
  Briefing briefing{
      .Tools = ToolsOf(task),
      .TurnImages = runner.Caps.WatchOrFree().TurnImages(task.Ctx, runner, task.Row.TaskKey),
      .Messages = runner.Caps.OperatorOrFree().OperatorRequestBlock(task.Ctx, runner.Pool, task.Row.TaskKey)};
  briefing.Prompt = PromptOfKind(task, place, reach, skill_set, briefing.Tools) +
                    RenderPinnedInputs(inherited.PinnedInputs);
  if (!skill_set.KitBlock().empty()) briefing.Prompt += "\n\n" + skill_set.KitBlock();
  // The prompt has to be complete by now, because AsFollowUp reads it from the briefing and its
  // result replaces it. Anything appended later would land outside the follow-up's frame.
  briefing.Prompt = AnnounceSkillChange(task, skill_set, resumed) + AsFollowUp(task, briefing, resumed);
  return briefing;
}

}  // namespace qv::runner::light
