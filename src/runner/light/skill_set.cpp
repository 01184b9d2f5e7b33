/*
 * Puts the called skill and the kit into the working folder and the prompt texts, and takes them
 * out again at the end. Construction installs and binds the called skill. PrepareKit then adds the
 * kit, and has to succeed before NoteLoaded can record anything. The installed copy and the kit
 * stay in members until the destructor cleans them up, which also finalizes the recorded uses with
 * the figures that NoteSpent stored last.
 */
#include "runner/light/skill_set.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "skills/bundle/files.h"
#include "skills/kit/auto_use.h"
#include "skills/kit/usage.h"
#include "skills/lookup/params.h"
#include "skills/lookup/prompt.h"

namespace qv::runner::light {

SkillSet::SkillSet(const Task& task, std::string work_dir) : task_(task), work_dir_(std::move(work_dir)) {
  if (!task.Called) {
    // With no called skill there is nothing to install or bind, so the called block stays empty
    // and only a notice about the earlier skill can reach the prompt.
    change_note_ = skills::StaleSkillNotice(task.EarlierSkill, nullptr);
    return;
  }
  WarnAbout(task.Called->Skill);
  // Install has to finish before Bind, which renders its answer into the prompt block and reports
  // the installed_ that it fills. An image watch is bound with "" and leaves installed_ as
  // constructed.
  Bind(*task.Called, task.IsImageWatch() ? "" : Install(task.Called->Skill));
}

SkillSet::~SkillSet() {
  // The kit is absent when PrepareKit was not called or failed, and then it recorded no uses that
  // need finalizing.
  if (kit_) {
    kit_->Cleanup();
    skills::FinalizeSkillUses(task_.Ctx, &task_.Worker.Pool, task_.Row.ID, tokens_, cost_usd_);
  }
  installed_.Cleanup();
}

void SkillSet::WarnAbout(const skills::Skill& skill) const {
  if (!skill.SupportsVendor(task_.Row.AgentVendor)) {
    task_.Log.Print("\n[skill] {} targets {}; this task runs on {} — running it anyway from the prompt\n",
                    Quoted(skill.Name), Join(skill.Vendors, ", "), task_.Row.AgentVendor);
  }
  if (skill.InvocationConflict) {
    task_.Log.Print(
        "\n[skill] {}: disable-model-invocation and agents/openai.yaml policy disagree — treated as "
        "user-invoked\n",
        Quoted(skill.Name));
  }
}

std::string SkillSet::Install(const skills::Skill& skill) {
  const TaskLog& log = task_.Log;
  const std::string name = Quoted(skill.Name);
  Result<skills::MaterializedSkill> installed =
      skills::MaterializeSkill(work_dir_, task_.Row.AgentVendor, skill);
  // A failed installation does not end the run: the answer "" tells Bind that there is no complete
  // folder to point at.
  if (!installed) {
    task_.Worker.Log.Error("could not materialize skill",
                           {{"task", task_.Row.TaskKey}, {"skill", skill.Name}, {"err", installed.error()}});
    log.Print("\n[skill] could not install {} in the working directory: {} — it is still in the prompt\n",
              name, installed.error());
    return "";
  }
  // Stored before the cases below return, so that the destructor and the event of Bind see the
  // installation even when the answer is "".
  installed_ = std::move(*installed);
  if (installed_.Preexisting) {
    log.Print("\n[skill] {} already exists — left as it is; this task's copy of {} is in the prompt\n",
              installed_.Path, name);
    return "";
  }
  if (installed_.Path.empty()) {
    log.Print(
        "\n[skill] {} injected into the prompt — {} has no project skill directory to install it into\n",
        name, task_.Row.AgentVendor);
    return "";
  }
  log.Print("\n[skill] {} installed at {} with {} supporting file(s) for this run (call it as /{})\n", name,
            installed_.RelDir, installed_.Files, skill.Name);
  if (!installed_.Truncated) return installed_.RelDir;
  // The folder lacks the supporting files here, so its name is withheld from the prompt although
  // installed_ still has it. The shift by 20 turns bytes into MiB.
  log.Print("\n[skill] {} is over the install limits ({} files / {} MB) — only SKILL.md was installed\n",
            name, skills::kMaxSkillFiles, skills::kMaxSkillBytes >> 20);
  return "";
}

void SkillSet::Bind(const skills::CalledSkill& called, std::string_view installed_dir) {
  const auto& [skill, values] = called;
  const skills::ParamValues defaults =
      skills::LoadSkillParamDefaults(task_.Ctx, &task_.Worker.Pool, task_.Worker.Log).For(skill);
  // The binding feeds only the event. The prompt block is rendered from the same skill, values and
  // defaults, so the two describe the same call.
  const skills::ParamBinding binding = skills::BindParamsWith(skill, values, defaults);
  const std::string fingerprint = skills::Fingerprint(skill);
  called_block_ = skills::RenderCalledSkillBlock(skill, values, defaults, installed_dir);
  change_note_ = skills::StaleSkillNotice(task_.EarlierSkill, &skill, fingerprint, installed_dir);
  task_.Emit("skill_bound", {{"skill", skill.Name},
                             {"vendor", task_.Row.AgentVendor},
                             {"installed", !installed_.Path.empty()},
                             {"params", Keys(values)},
                             {"missing", binding.Missing},
                             {"origin", binding.Sources},
                             {"files", installed_.Files},
                             {"installed_dir", installed_.RelDir},
                             {"source", skill.Source},
                             {"sha256", fingerprint}});
}

Status SkillSet::PrepareKit() {
  const TaskRow& row = task_.Row;
  kit_ = TRY(skills::PrepareSkillKit(task_.Ctx, &task_.Worker.Pool, row.ID, task_.Skill()));
  // Clearing the catalog also makes NoteLoaded return at once for an image watch.
  if (task_.IsImageWatch()) kit_->Catalog.clear();
  // Comes before the check for an active kit, so uses are recorded even when nothing gets
  // installed. Run id 0 stands for no run, as in Emit.
  skills::RecordSkillUses(task_.Ctx, &task_.Worker.Pool, row.ID, 0, row.AgentVendor, row.ClaudeModel,
                          kit_->Uses());
  if (!kit_->Active() || task_.IsImageWatch()) return {};

  for (const std::string& line : kit_->Install(work_dir_, row.AgentVendor)) task_.Log.Print("\n{}\n", line);
  kit_block_ = kit_->PromptBlock();
  task_.Emit("skill_catalog", kit_->EventPayload(row.AgentVendor));
  return {};
}

void SkillSet::NoteLoaded(int64_t run_id, std::string_view raw_output, std::string_view session_id) {
  if (!kit_ || kit_->Catalog.empty()) return;
  const TaskRow& row = task_.Row;
  const std::vector<skills::SkillUse> uses = kit_->NewAutoUses(row.AgentVendor, raw_output, session_id);
  for (const skills::SkillUse& use : uses) task_.Log.Print("\n{}\n", skills::AutoUseLog(use.Name));
  skills::RecordSkillUses(task_.Ctx, &task_.Worker.Pool, row.ID, run_id, row.AgentVendor, row.ClaudeModel,
                          uses);
}

// Replaces the figures and does not add to them: after 100 and then 250 tokens the destructor
// reports 250, so callers pass totals.
void SkillSet::NoteSpent(int64_t tokens, double cost_usd) {
  tokens_ = tokens;
  cost_usd_ = cost_usd;
}

}  // namespace qv::runner::light
