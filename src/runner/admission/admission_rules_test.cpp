/*
 * Runs DecideAdmission over a table of admissions, each paired with the exact text it should give,
 * where an empty text means that the task may start. The named peers set only the fields that
 * matter to their cases and leave the rest at Peer's defaults, and odd case and blanks in some of
 * them exercise the trimming. No database is involved, so each row holds the whole input.
 */
#include "runner/admission/admission_rules.h"

#include <gtest/gtest.h>

namespace qv::runner {
namespace {

TEST(AdmissionRulesTest, Decides) {
  const Peer branch{.TaskKey = "B"};
  const Peer commit{.TaskKey = "C", .GitFlow = " Commit "};
  const Peer research{.TaskKey = "R", .TaskType = "research"};
  const Peer admin{.TaskKey = "A", .TaskType = "admin"};
  const Peer loose{.TaskKey = "U", .GitFlow = "untracked"};
  const Peer loose_codex{.TaskKey = "X", .Vendor = " Codex ", .GitFlow = "untracked"};
  const Peer skill{.TaskKey = "S", .TaskType = "skill"};
  const Peer git_skill{.TaskKey = "G", .TaskType = "skill", .SkillGit = true};
  const Peer verify{.TaskKey = "V", .TaskType = "skill", .GitFlow = "untracked", .Verifies = true};
  const auto held = [](std::string who) { return "waiting: " + who + " holds this repository exclusively"; };
  // The count covers contenders only: a commit task beside a branch peer and a research peer still
  // reads 1, since research writes no shared git.
  const std::string busy =
      "waiting: 1 task(s) still running in this repository, and this task needs it exclusively";
  const auto same = [](std::string vendor) {
    return "waiting: another " + vendor + " task is already working in this local repository";
  };

  // The values follow the field order of Admission. What a row leaves out keeps its default: no
  // holder, and VendorParallel on.
  const std::vector<std::pair<Admission, std::string>> cases = {
      {{"gitea", branch, {branch, research}}, ""},
      {{"gitea", commit, {}}, ""},
      {{"gitea", commit, {branch, research}}, busy},
      {{"gitea", admin, {branch}}, busy},
      {{"gitea", branch, {commit}}, held("C")},
      {{"gitea", commit, {commit}, LockHolder{"C"}}, held("C")},
      {{"gitea", research, {commit}, LockHolder{"C"}}, ""},
      {{"gitea", git_skill, {commit}, LockHolder{"C"}}, ""},
      {{"gitea", research, {}, LockHolder{"GONE"}}, held("GONE")},
      {{"gitea", branch, {}, LockHolder{""}}, held("another task")},
      {{"gitea", commit, {}, LockHolder{"ELSEWHERE", true}}, ""},
      {{"gitea", verify, {branch}}, ""},
      {{"LOCAL", branch, {branch}}, busy},
      {{"local", research, {commit}, LockHolder{"C"}}, ""},
      {{"local", research, {commit}, LockHolder{"C"}, false}, held("C")},
      {{"local", skill, {branch}, LockHolder{"B"}}, ""},
      {{"local", git_skill, {branch}, LockHolder{"B"}}, held("B")},
      {{"local", verify, {loose}}, busy},
      {{"local", loose_codex, {verify}}, held("V")},
      {{"local", {.Vendor = "claude", .GitFlow = "untracked"}, {loose}}, same("anthropic")},
      {{"local", {.Vendor = "openai", .GitFlow = "untracked"}, {loose_codex}}, same("openai")},
      {{"local", loose, {branch}, LockHolder{"B"}}, same("anthropic")},
      {{"local", loose_codex, {loose}}, ""},
      {{"local", loose_codex, {loose}, std::nullopt, false}, busy},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index, counted from 0, is what identifies a failing row.
    EXPECT_EQ(DecideAdmission(cases[i].first).value_or(""), cases[i].second) << "case " << i;
  }
}

}  // namespace
}  // namespace qv::runner
