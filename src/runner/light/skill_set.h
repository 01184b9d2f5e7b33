#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runner/light/task.h"
#include "skills/bundle/install.h"
#include "skills/kit/kit.h"

namespace qv::runner::light {

// The skills of one run: the one that its task calls, and the kit. Destruction takes them out of the working
// folder again and closes their rows of the ledger.
class SkillSet {
 public:
  // Installs and binds the called skill, if there is one. It stays in the prompt when it cannot be installed.
  SkillSet(const Task& task, std::string work_dir);
  SkillSet(const SkillSet&) = delete;
  SkillSet& operator=(const SkillSet&) = delete;
  ~SkillSet();

  Status PrepareKit();

  // For the prompt; each may be empty.
  const std::string& CalledBlock() const { return called_block_; }
  const std::string& ChangeNote() const { return change_note_; }
  const std::string& KitBlock() const { return kit_block_; }

  // Records the skills that the agent loaded by itself.
  void NoteLoaded(int64_t run_id, std::string_view raw_output, std::string_view session_id);
  void NoteSpent(int64_t tokens, double cost_usd);

 private:
  void WarnAbout(const skills::Skill& skill) const;
  // The folder that holds the skill with all its files, relative to the working folder; else "".
  std::string Install(const skills::Skill& skill);
  void Bind(const skills::CalledSkill& called, std::string_view installed_dir);

  const Task& task_;
  const std::string work_dir_;
  skills::MaterializedSkill installed_;
  std::optional<skills::SkillKit> kit_;
  std::string called_block_;
  std::string change_note_;
  std::string kit_block_;
  int64_t tokens_ = 0;
  double cost_usd_ = 0;
};

}  // namespace qv::runner::light
