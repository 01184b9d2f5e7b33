/*
 * Provides the fixture for tests that run a whole coding task against a database, a git host and a
 * scripted agent. A test first adjusts the rows or binds a double, then calls Run, and afterwards
 * reads the status, events, logs and worktree through the helpers.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>

#include "base/json.h"
#include "gitops/testing.h"
#include "os/fs.h"
#include "runner/coding/run_task.h"
#include "runner/core/free.h"
#include "runner/testing.h"

namespace qv::runner::coding {

// The fixture of this package's own tests: the task AB-1, "Greet", in a hosted repository unless UseLocalRepo
// says otherwise. Its post action names no skill, so all it leaves is an event.
class CodingFixture : public test::RunnerFixture {
 protected:
  using Script = test::Script;
  static constexpr std::string_view kBranch = "agent/ab-1";

  static Script Greets(std::string_view text = "hello") {
    return Script().Write("src/greeting.txt", text).ClaudeAnswers({.Result = "Greeted.", .SessionID = "s-1"});
  }

  // Uses the job_ scope, so a test can cancel the run through it.
  bool Run(std::string_view billing = "max", std::optional<int64_t> max_turns = std::nullopt) {
    return RunTask(job_, runner_, task_, billing, max_turns);
  }

  void SetTask(const json::Object& columns) const { Update("tasks", task_, columns); }
  void SetRepo(const json::Object& columns) const { Update("repos", repo_, columns); }

  test::GitRepo UseLocalRepo() const {
    test::GitRepo checkout = test::GitRepo::Create();
    // For a local provider the gitea_url column holds a file system path.
    SetRepo({{"provider", "local"}, {"gitea_url", checkout.Path()}});
    return checkout;
  }

  // Binds a double, derived from Free, to every seam that Free serves.
  template <class Double>
  Double& Bind() {
    // One object stands behind all these seams and the operator, so a double can gather calls from
    // several of them. runner_ shares ownership, which keeps the returned reference valid until
    // the seams are bound anew.
    const auto seam = std::make_shared<Double>();
    runner_.Caps.SeamSet = {seam, seam, seam, seam, seam, seam, seam,
                            seam, seam, seam, seam, seam, seam, nullptr};
    runner_.Caps.Operator = seam;
    return *seam;
  }

  std::string Status() const { return StatusOf(task_); }
  std::string Log() const { return TaskLogOf("AB-1"); }
  std::vector<json::Value> EventsOf(std::string_view type) const { return Events(task_, type); }
  test::GitRepo Worktree() const { return test::GitRepo(git_.TaskWorktreePath("AB-1")); }
  bool HasWorktree() const { return os::Exists(Worktree().Path()); }

  // Each row as "<attempt> <status> <error log>".
  std::vector<std::string> Runs() const {
    // concat_ws skips nulls, so a run without an error log gives just its attempt and status.
    return db_.All<std::string>(
        "SELECT concat_ws(' ', attempt, status, error_log) FROM task_runs ORDER BY id");
  }

  bool PostActionRan() const {
    return std::ranges::any_of(EventTypes(task_),
                               [](const auto& type) { return type.starts_with("post_action"); });
  }

  // Members are initialised in this order, and it matters: the repository row needs the host, and
  // the task row needs the repository's id.
  test::GitHost host_;
  const CancelScope job_ = ctx_.WithCancel();
  const int64_t repo_ = db_.InsertRepo(host_.RepoColumns());
  const int64_t task_ = db_.InsertTask(
      {{"task_key", "AB-1"},
       {"title", "Greet"},
       {"repo_id", repo_},
       {"status", "running"},
       {"claude_model", "first"},
       {"post_success_action", json::Object{{"type", "skill"}, {"id", 999}, {"trigger", "always"}}}});

 private:
  // Lets Postgres convert each JSON value to its column's type through a record of the table.
  // Setting a title runs "UPDATE tasks SET title = (jsonb_populate_record(NULL::tasks, $2)).title
  // WHERE id = $1". Names go into the statement as they are, so they must be real columns.
  void Update(std::string_view table, int64_t id, const json::Object& columns) const {
    for (const auto& [name, value] : columns) {
      db_.Exec(fmt::format("UPDATE {0} SET {1} = (jsonb_populate_record(NULL::{0}, $2)).{1} WHERE id = $1",
                           table, name),
               id, columns);
    }
  }
};

}  // namespace qv::runner::coding
