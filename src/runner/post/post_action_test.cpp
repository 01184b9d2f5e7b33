/*
 * Checks how a stored action is parsed, how a child task is keyed, and what scripts, skills, tasks
 * and deploys leave behind in rows, events and the task log. The fixture keeps one parent task,
 * AB-1, in a database and puts a fake web server behind the configured port, so an enqueue shows
 * up as a request there. Follow stores an action on that task and runs it as after a success; the
 * tests then read the events back.
 */
#include "runner/post/post_action.h"

#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>

#include "base/text.h"
#include "runner/post/action_config.h"
#include "runner/post/post_deploy.h"
#include "runner/post/skill_child.h"
#include "runner/testing.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(PostActionConfigTest, FindsItsTargetAndItsTrigger) {
  struct Case {
    std::string_view JSON;
    int64_t Legacy;
    std::tuple<std::string, int64_t, bool, bool> Want;  // Type, id, after a success, after a failure.
  };
  // The first row has a capitalised key and a trailing space and still gives a skill, which keeps
  // the legacy script 5 out. " Always" is trimmed and lowered, so it fires on both outcomes. In
  // the fifth row the type is set but no id is, hence "none" and not script 5. The last shows that
  // unreadable `params` do not cost the type and the id.
  const Case cases[] = {
      {R"({"Type": "Skill ", "skill_id": 7})", 5, {"skill", 7, true, false}},
      {"", 5, {"script", 5, true, false}},
      {R"({"type": "none", "trigger": " Always"})", 5, {"script", 5, true, true}},
      {R"({"type": "skill", "script_id": 4, "skill_id": 9, "trigger": "on_failure"})",
       0,
       {"skill", 4, false, true}},
      {R"({"type": "task", "trigger": "on_success"})", 5, {"none", 0, true, false}},
      {R"({"params": 3, "type": "task", "id": 2})", 0, {"task", 2, true, false}},
  };
  for (const auto& [text, legacy, want] : cases) {
    const PostAction action = ParsePostAction(text, legacy);
    EXPECT_EQ(std::tuple(action.Type, action.ID, action.Fires(true), action.Fires(false)), want) << text;
  }
}

TEST(ChildTaskKeyTest, DropsTheSkillBeyondSixtyBytes) {
  EXPECT_THAT(ChildTaskKey("WEB-12", "code.review_v2", Time()), StartsWith("WEB-12-CODE-REVIEW-V2-"));
  // 45 bytes of key and 3 of "-S-" leave 12 for the tail, which just fits into 60. One more K
  // would make 61, so the key falls back to "ACT-" and the parent's first 30 bytes.
  EXPECT_EQ(ChildTaskKey(Repeat("K", 45), "s", Time()).size(), 60U);
  EXPECT_THAT(ChildTaskKey(Repeat("K", 46), "s", Time()), StartsWith("ACT-" + Repeat("K", 30) + "-"));
}

class PostActionTest : public test::RunnerFixture {
 protected:
  PostActionTest() {
    config_.Set("WEB_PORT", std::to_string(web_.Port()));
    web_.On("POST /api/tasks/{id}/enqueue", 200);
  }

  int64_t AddSkill(std::string_view name, json::Object columns = {}) const {
    columns.Merge({{"name", name}, {"path", "unused"}});
    return db_.Insert("skills", columns);
  }

  void Follow(const json::Object& action, const std::optional<PostActionSource>& source = {}) const {
    db_.Exec("UPDATE tasks SET post_success_action = $2 WHERE id = $1", task_, action);
    RunPostTaskAction(ctx_, runner_, task_, "AB-1", true, task_log_, source);
  }

  test::HttpFake web_;
  const test::TempDir folder_;
  // Members are initialised in order of declaration: the repo needs the folder's path and the task
  // needs the repo's id, so they must stay below what they use.
  const int64_t repo_ =
      db_.InsertRepo({{"name", "app"}, {"provider", "local"}, {"gitea_url", folder_.Path()}});
  const int64_t task_ = db_.InsertTask({{"task_key", "AB-1"},
                                        {"repo_id", repo_},
                                        {"title", Repeat("é", 130)},
                                        {"description", "Mend it"},
                                        {"agent_vendor", "openai"},
                                        {"priority", 1}});
  const TaskLog task_log_ = TaskLog::PerWrite(log_.Logger(), "AB-1");
};

TEST_F(PostActionTest, QueuesASkillChildThatKnowsWhereTheWorkLies) {
  const int64_t skill = AddSkill("review", {{"meta", json::Object{{"display_name", "Review"}}},
                                            {"parameters", json::Raw{R"([{"name": "since"}])"}}});
  db_.Insert("task_runs", {{"task_id", task_}, {"branch", "agent/ab-1"}, {"pr_url", "https://host.test/7"}});
  Follow({{"type", "skill"}, {"id", skill}, {"params", json::Object{{"since", " "}, {"depth", "2"}}}},
         PostActionSource{.Branch = "agent/ab-1", .Base = "abc"});

  const int64_t child = Events(task_, "post_action_started").at(0)["child_task_id"].Int();
  EXPECT_EQ(web_.Last().Path, fmt::format("/api/tasks/{}/enqueue", child));
  const auto row = db_.Get<json::Value>("SELECT to_jsonb(t) FROM tasks t WHERE id = $1", child);
  // The prefix "[Review] " takes 9 characters and 111 remain of the 130, so the title is cut at
  // 120 characters, not bytes: an é takes two in UTF-8.
  EXPECT_EQ(row["title"].String(), "[Review] " + Repeat("é", 111));
  EXPECT_THAT(row["description"].String(),
              AllOf(HasSubstr("Branch: agent/ab-1\nPR: https://host.test/7\n\n## Changes to review\n"),
                    HasSubstr("\n## Parent Task Description\nMend it\n")));
  // The blank `since` is filled with the source's base, while `depth`, which the skill does not
  // declare, is passed on as it is.
  EXPECT_EQ(row["skill_params"], json::Value(json::Object{{"since", "abc"}, {"depth", "2"}}));
  EXPECT_EQ(row["agent_vendor"], "openai");
  EXPECT_EQ(row["priority"], 1);

  EXPECT_EQ(PostActionParentBranch(ctx_, db_.Pool(), child), "agent/ab-1");
  db_.Exec("UPDATE tasks SET git_flow = 'untracked' WHERE id = $1", task_);
  EXPECT_EQ(PostActionParentBranch(ctx_, db_.Pool(), child), "");
}

TEST_F(PostActionTest, QueuesAPendingTaskWhenItsTriggerFires) {
  const int64_t next = db_.InsertTask({{"task_key", "AB-2"}, {"title", "Next"}, {"status", "pending"}});
  // Follow reports a success, so on_failure queues nothing; the same action without a trigger
  // fires on success and is queued.
  Follow({{"type", "task"}, {"id", next}, {"trigger", "on_failure"}});
  EXPECT_EQ(web_.Count(), 0U);
  Follow({{"type", "task"}, {"id", next}});
  EXPECT_EQ(web_.Count(), 1U);
  EXPECT_EQ(TaskLogOf("AB-1"), "\n[post-action] queued task AB-2 (Next)\n");
}

TEST_F(PostActionTest, SaysWhyAnActionDidNotStart) {
  // Replaces the fixture's 200, so the actions that pass their own checks, the skill "fine" and
  // the pending task, fail at the queue.
  web_.On("POST /api/tasks/{id}/enqueue", 500);
  const std::vector<std::tuple<std::string, int64_t, std::string>> cases = {
      {"skill", 99, "the selected skill #99 no longer exists"},
      {"skill", AddSkill("task-verify"), "built-in pre-ship verification gate"},
      {"skill", AddSkill("review-response"), "the review loop's fixer rules"},
      {"skill", AddSkill("off", {{"enabled", false}}), "the selected skill 'off' is disabled"},
      {"skill", AddSkill("fine"), "it stays pending"},
      {"task", task_, "a task cannot trigger itself"},
      {"task", 99, "target task #99 no longer exists"},
      {"task", db_.InsertTask({{"status", "running"}}), "is running, not pending"},
      {"task", db_.InsertTask({{"status", "pending"}}), "could not queue task"},
      {"script", 99, "the selected script task no longer exists"}};
  for (const auto& [type, id, reason] : cases) {
    // Leaves this case's failure as the first event. The task log is not emptied here and gathers
    // the reasons as the cases go by.
    db_.Exec("DELETE FROM task_events");
    Follow({{"type", type}, {"id", id}});
    const auto failures = Events(task_, type == "script" ? "post_script_failed" : "post_action_failed");
    EXPECT_THAT(failures.at(0)["error"].String(), HasSubstr(reason));
    EXPECT_THAT(TaskLogOf("AB-1"), HasSubstr(reason));
  }
  // Only "fine" got as far as a new row; the other skills were refused before one was made, and
  // the row outlives the failed enqueue.
  EXPECT_EQ(db_.Count("tasks WHERE created_by = 'post_action' AND status = 'pending'"), 1);
}

using PostCommandUnixTest = PostActionTest;

TEST_F(PostCommandUnixTest, AScriptIsFollowedToItsExitAndShownRedacted) {
  vault::RegisterNamed("KEY", "s3cr3t-value");
  const int64_t script = db_.InsertTask(
      {{"task_type", "script"}, {"repo_id", repo_}, {"description", "echo s3cr3t-value; exit 3"}});
  Follow({{"type", "script"}, {"id", script}});
  // The script runs detached, so its last event is sure to be there only once the background
  // follower has been joined.
  runner_.Background.Join();

  EXPECT_EQ(Events(task_, "post_script_started").at(0)["command"], "echo [KEY:secret]; exit 3");
  EXPECT_THAT(TaskLogOf("AB-1"), AllOf(HasSubstr("started detached"), Not(HasSubstr("s3cr3t"))));
  const json::Value finished = Events(task_, "post_script_finished").at(0);
  EXPECT_EQ(finished["code"], 3);
  EXPECT_EQ(finished["ok"], false);
}

TEST_F(PostCommandUnixTest, ADeployStartsOnlyWhenAskedFor) {
  vault::RegisterNamed("KEY", "s3cr3t-value");
  db_.Exec("UPDATE repos SET deploy_cmd = 'echo s3cr3t-value > deployed'");
  // Neither call may leave a trace: the first repo has not asked for a deploy, and repo 99 does
  // not exist, which is no read error.
  RunPostTaskDeploy(ctx_, runner_, repo_, task_, task_log_);
  RunPostTaskDeploy(ctx_, runner_, 99, task_, task_log_);
  EXPECT_TRUE(EventTypes(task_).empty());
  EXPECT_FALSE(log_.Contains("could not read repo"));

  db_.Exec("UPDATE repos SET deploy_on_success = TRUE");
  RunPostTaskDeploy(ctx_, runner_, repo_, task_, task_log_);
  EXPECT_EQ(Events(task_, "deploy_started").at(0)["command"], "echo [KEY:secret] > deployed");
  // The deploy is detached as well, so its file may appear after the call has returned.
  EXPECT_TRUE(test::Eventually([&] { return folder_.Exists("deployed"); }));

  db_.Exec("UPDATE repos SET gitea_url = $1", folder_.Path("missing"));
  RunPostTaskDeploy(ctx_, runner_, repo_, task_, task_log_);
  EXPECT_EQ(Events(task_, "deploy_failed").at(0)["repo"], "app");

  // Asked for with no command of its own, nothing runs, and the task log and the event say why.
  db_.Exec("UPDATE repos SET deploy_cmd = '  ', gitea_url = $1", folder_.Path());
  RunPostTaskDeploy(ctx_, runner_, repo_, task_, task_log_);
  const std::vector<json::Value> failed = Events(task_, "deploy_failed");
  // The event of the missing folder is still there, so this failure is the second.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed.at(1)["error"],
            "This repository has no deploy command — set one in the repo form. Here, give the repository a "
            "`deploy_cmd`.");
  EXPECT_THAT(TaskLogOf("AB-1"), HasSubstr("\n[deploy] not started: This repository has no deploy command"));
  EXPECT_EQ(Events(task_, "deploy_started").size(), 1u);
}

}  // namespace
}  // namespace qv::runner
