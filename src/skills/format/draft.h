#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "skills/format/skill.h"

// Asking a model to turn a finished task into a skill.
namespace qv::skills {

// The caller redacts and cuts these texts.
struct DraftMaterial {
  std::string TaskType;
  std::string Title;
  std::string Description;
  std::string AcceptanceCriteria;
  std::string CalledSkill;
  std::string FinalMessage;
  std::vector<std::string> ErrorClasses;
  int64_t Retries = 0;
};

std::string BuildSkillDraftPrompt(const DraftMaterial& task);

struct DraftAnswer {
  std::optional<Skill> Drafted;  // Absent when the model refused.
  std::string Refusal;           // Its reason, which may be empty.
};

// A drafted skill has instructions and a valid name, made from `fallback_name` if need be.
Result<DraftAnswer> ParseSkillDraft(std::string_view answer, std::string_view fallback_name);

}  // namespace qv::skills
