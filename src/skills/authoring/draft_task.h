#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "skills/format/draft.h"

// A task as the raw material of a skill.
namespace qv::skills {

struct DraftTask {
  int64_t ID = 0;
  std::optional<int64_t> RepoID;
  std::string Key;
  std::string Title;
  std::string Description;
  std::string AcceptanceCriteria;
  std::string Type;
  std::string State;
  std::string CalledSkill;

  bool IsScript() const { return Type == "script"; }
  bool Finished() const;
};

// db::kErrNoRows when no task has that key.
Result<DraftTask> LoadDraftTask(const Context& ctx, db::Execer& db, std::string_view key);

// What the model is told of the task and its runs, redacted and cut. What cannot be read is left out.
DraftMaterial GatherDraftMaterial(const Context& ctx, db::Execer& db, const DraftTask& task);

// `name`, with the first number from 2 that no enabled library uses if it is taken. It gives up at 99.
std::string FreeSkillName(const Context& ctx, db::Execer& db, std::string_view name);

}  // namespace qv::skills
