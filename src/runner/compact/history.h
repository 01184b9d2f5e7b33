#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "runner/compact/coverage.h"

// The bounded, redacted excerpts of a task's past that a summary is made from.
namespace qv::runner::compact {

struct Task {
  int64_t ID = 0;
  std::string Key;
  std::string Title;
  std::string Status;
  std::string Description;
  std::string Acceptance;
  int64_t CompactCount = 0;
  std::string RepoName;
  std::optional<int64_t> RepoID;
  std::string Summary;  // The stored one.
};

struct History {
  Coverage Covered;
  std::vector<std::string> Excerpts;
  std::string ErrorClasses;  // One a line.
};

Result<Task> ReadTask(const Context& ctx, db::Execer& db, int64_t task_id);

// Fails for a task without runs, and when a run has more evidence than fits.
Result<History> ReadHistory(const Context& ctx, db::Execer& db, const Task& task);

}  // namespace qv::runner::compact
