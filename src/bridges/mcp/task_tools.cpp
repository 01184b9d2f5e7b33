/*
 * Registers the task tools and turns their arguments into requests. A tool that changes something
 * has up to three ways out: in the Ask Agent panel it returns a proposal, for a remote peer it
 * goes through the gateway, and otherwise it calls the worker's own routes. Tools that only read
 * have no proposal step. Creating a task takes the most work, since a key has to be settled first
 * and each way out needs its own shape of request. The handlers hold the Bridge by reference, so
 * it must outlive the server they are registered with.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "bridges/mcp/tools.h"
#include "platform/strutil/task_key.h"

// The task tools: locally the worker's task routes, for a peer the dashboard's gateway.
namespace qv::bridges::mcp {
namespace {

using std::optional;
using std::string;

// Arguments of task_create. Everything but the title is optional, so the builders below can tell a
// value that was left out from one such as false or 0, and each decides whether to omit it or fill
// in a default.
struct TaskCreateArgs {
  string Title;
  optional<string> Description;
  optional<int64_t> RepoID;
  optional<string> TaskKey;
  optional<string> TaskType;
  optional<string> AgentVendor;
  optional<string> ClaudeModel;
  optional<string> ClaudeMode;
  optional<string> Acceptance;
  optional<int64_t> Priority;
  optional<string> GitFlow;
  optional<int64_t> MaxTurns;
  optional<bool> SkipVerify;
  optional<bool> Enqueue;
  optional<string> SkillName;
  optional<json::Object> SkillParams;
  optional<std::vector<int64_t>> DependsOn;
  optional<double> MaxCostUSD;
  optional<int64_t> MaxWallSeconds;

  // Ties each argument name to its member. As self is deduced, the same list works on a const
  // object and on one being filled in. A new member also needs a line here, and then one in each
  // builder that should send it.
  static void Fields(auto& self, auto&& field) {
    field("title", self.Title);
    field("description", self.Description);
    field("repo_id", self.RepoID);
    field("task_key", self.TaskKey);
    field("task_type", self.TaskType);
    field("agent_vendor", self.AgentVendor);
    field("claude_model", self.ClaudeModel);
    field("claude_mode", self.ClaudeMode);
    field("acceptance", self.Acceptance);
    field("priority", self.Priority);
    field("git_flow", self.GitFlow);
    field("max_turns", self.MaxTurns);
    field("skip_verify", self.SkipVerify);
    field("enqueue", self.Enqueue);
    field("skill_name", self.SkillName);
    field("skill_params", self.SkillParams);
    field("depends_on", self.DependsOn);
    field("max_cost_usd", self.MaxCostUSD);
    field("max_wall_seconds", self.MaxWallSeconds);
  }

  // The single place for the default type, so the key, the proposal, the worker body and the
  // gateway message agree on "coding" when none is given.
  string Type() const { return TaskType.value_or("coding"); }
};

struct TaskListArgs {
  optional<string> Status;
  optional<int64_t> Limit;
  static void Fields(auto& self, auto&& field) {
    field("status", self.Status);
    field("limit", self.Limit);
  }
};

struct TaskOutputArgs {
  string TaskKey;
  optional<int64_t> Lines;
  static void Fields(auto& self, auto&& field) {
    field("task_key", self.TaskKey);
    field("lines", self.Lines);
  }
};

constexpr std::string_view kCreateDescription =
    "Create a task and (by default) start it on the local worker.\n\n"
    "`coding`, `test` and `script` tasks need a repository: pass `repo_id`, or leave it blank to target the "
    "repository of the current folder. `skill` and `research` tasks run without one. Pick `agent_vendor` and "
    "`claude_model` from `task_options`. `claude_mode` is the billing mode (`max` = subscription, `api` = "
    "API "
    "key; omitted = the default). It returns `{task_id, task_key, status, enqueued}`; then poll "
    "`task_status` "
    "and read `task_output`.\n\n"
    "A `skill` task is a call: name the procedure with `skill_name` (from `skill_list`) and bind its "
    "declared "
    "inputs in `skill_params`, instead of acceptance criteria. `depends_on` (task ids) holds the task back "
    "until those finish; a failed, missing or cyclic prerequisite blocks it rather than running it early. "
    "`max_cost_usd` and `max_wall_seconds` are the budget circuit breaker: crossing one stops the task as "
    "`blocked`, not `failed`. Both are ignored under `claude_mode` \"max\", which reports no cost.";

// The repository of the current folder, when the worker knows it.
optional<int64_t> KnownRepo(Bridge& bridge, const Call& call, optional<int64_t> given) {
  // A given id is returned as it is, even 0; the positive check below applies just to an id that
  // was looked up.
  if (given) return given;
  auto id = bridge.RepoID(call, std::nullopt);
  // A failed lookup and an id of 0 or less both become "no repository", so callers leave repo_id
  // out instead of sending a meaningless number.
  if (id && *id > 0) return *id;
  return std::nullopt;
}

// Asks the worker for a key and falls back to one built here, so a failed request doesn't stop the
// creation. Only called when the caller gave no key.
std::string ResolveTaskKeyForCreate(Bridge& bridge, const Call& call, const TaskCreateArgs& args) {
  // The title is sent as the description, because it is the one text that must be present.
  json::Object body{{"description", args.Title}, {"task_type", args.Type()}};
  if (auto repo = KnownRepo(bridge, call, args.RepoID)) body.Set("repo_id", *repo);
  // RequestAt takes the body by pointer, so it needs a named value that lives until the call
  // returns; body is moved from and not used again.
  const json::Value request = std::move(body);
  // Names the worker's address outright, so the question goes there even when the task itself will
  // go through the gateway.
  auto answer = bridge.RequestAt(call.Ctx, bridge.Config().WorkerURL, "POST", "/internal/generate-task",
                                 nullptr, &request);
  // An answer without a task_key, or with an empty one, is treated like a failed request.
  if (answer && !(*answer)["task_key"].String().empty()) return (*answer)["task_key"].String();
  // Built from the last part of the repository's path, the type and the title, with 1 as the
  // number; no check is made here that the key is free.
  return strutil::FormatTaskKey(path::Base(bridge.GitToplevel(call.Ctx)), args.Type(), args.Title, 1);
}

// Parameters for a proposal in the panel. Unlike CreateBody it fills in no defaults beyond the
// type: what the caller left out stays out, so the proposal shows only what was asked for or
// looked up.
json::Object CreateParams(Bridge& bridge, const Call& call, const TaskCreateArgs& args, const string& key) {
  json::Object params{{"title", args.Title}, {"task_key", key}, {"task_type", args.Type()}};
  SetGiven(params, "description", args.Description);
  SetGiven(params, "acceptance", args.Acceptance);
  SetGiven(params, "agent_vendor", args.AgentVendor);
  SetGiven(params, "claude_model", args.ClaudeModel);
  SetGiven(params, "claude_mode", args.ClaudeMode);
  SetGiven(params, "git_flow", args.GitFlow);
  SetGiven(params, "skill_name", args.SkillName);
  SetGiven(params, "priority", args.Priority);
  SetGiven(params, "max_turns", args.MaxTurns);
  SetGiven(params, "skip_verify", args.SkipVerify);
  SetGiven(params, "enqueue", args.Enqueue);
  SetGiven(params, "max_cost_usd", args.MaxCostUSD);
  SetGiven(params, "max_wall_seconds", args.MaxWallSeconds);
  if (args.SkillParams && !args.SkillParams->empty()) params.Set("skill_params", *args.SkillParams);
  // The repository is looked up now, while the current folder is at hand, and its id goes into the
  // proposal. If it isn't known, the proposal carries no repo_id.
  if (auto repo = KnownRepo(bridge, call, args.RepoID)) params.Set("repo_id", *repo);
  return params;
}

// Body for the worker's create route. Most fields are always present, with defaults filled in
// here: priority 3, git flow "branch", verification on and enqueued at once. A missing model or
// turn limit is sent as an empty JSON value, whereas the optional fields added further down are
// left out altogether.
json::Object CreateBody(Bridge& bridge, const Call& call, const TaskCreateArgs& args, const string& key) {
  json::Object body{
      {"title", args.Title},
      {"description", args.Description.value_or("")},
      {"acceptance", args.Acceptance.value_or("")},
      {"task_key", key},
      {"task_type", args.Type()},
      {"agent_vendor", args.AgentVendor.value_or("anthropic")},
      {"claude_model", Given(args.ClaudeModel) ? json::Value(*args.ClaudeModel) : json::Value()},
      {"priority", args.Priority.value_or(3)},
      {"git_flow", args.GitFlow.value_or("branch")},
      {"max_turns", args.MaxTurns ? json::Value(*args.MaxTurns) : json::Value()},
      {"skip_verify", args.SkipVerify.value_or(false)},
      {"enqueue", args.Enqueue.value_or(true)}};
  SetGiven(body, "claude_mode", args.ClaudeMode);
  // Exactly one of the two is sent. Without an id the worker gets the path of the repository, so
  // no id lookup is needed on this route.
  if (args.RepoID) {
    body.Set("repo_id", *args.RepoID);
  } else {
    body.Set("repo_path", bridge.GitToplevel(call.Ctx));
  }
  // Parameters travel only along with a skill name. A skill called without any gets an empty
  // object, so both fields are present together.
  if (Given(args.SkillName)) {
    body.Set("skill_name", *args.SkillName);
    body.Set("skill_params", args.SkillParams.value_or(json::Object{}));
  }
  // An empty list is dropped, which makes it the same as giving no prerequisites.
  if (args.DependsOn && !args.DependsOn->empty()) body.Set("depends_on", *args.DependsOn);
  SetGiven(body, "max_cost_usd", args.MaxCostUSD);
  SetGiven(body, "max_wall_seconds", args.MaxWallSeconds);
  // Marks the task with the agent that made it: an agent called "dev" gives "mcp:dev". With no
  // agent configured the field is absent.
  if (!bridge.Config().Agent.empty()) body.Set("created_by", "mcp:" + bridge.Config().Agent);
  return body;
}

// Wraps the task as a user message for the gateway's message/send. The text part holds what is to
// be done, and the metadata carries the type, title, acceptance criteria and repository id.
json::Object A2AMessage(const TaskCreateArgs& args, const string& key) {
  json::Object metadata{{"taskType", args.Type()}, {"title", args.Title}};
  SetGiven(metadata, "acceptance", args.Acceptance);
  // Only an id that the caller gave is passed on; the current folder isn't consulted for a peer.
  SetGiven(metadata, "repoId", args.RepoID);
  // The message needs some text, so the title stands in for a description that wasn't given.
  const string text = Given(args.Description) ? *args.Description : args.Title;
  return json::Object{
      {"message", json::Object{{"role", "user"},
                               {"messageId", "mcp-" + (key.empty() ? Cap(args.Title, 32) : key)},
                               {"parts", json::Array{json::Object{{"kind", "text"}, {"text", text}}}},
                               {"metadata", std::move(metadata)}}}};
}

// Settles the key, then picks the way out. The panel and remote cases can't both hold, as
// AskPanel() is false for a remote server.
ToolResult CreateTask(Bridge& bridge, const Call& call, const TaskCreateArgs& args) {
  // A lambda, so that the possible request to the worker is made where the key is used. Each
  // branch calls it once; a second call could ask the worker again and get a different key.
  const auto key = [&] {
    return Given(args.TaskKey) ? *args.TaskKey : ResolveTaskKeyForCreate(bridge, call, args);
  };
  if (bridge.Config().AskPanel()) {
    // Nothing is created here. The title is capped at 120 for the summary line, while the
    // parameters keep it in full.
    return bridge.PanelProposal(call.Ctx, "task_create", "Create task: " + Cap(args.Title, 120),
                                CreateParams(bridge, call, args, key()));
  }
  if (bridge.Config().Remote()) return bridge.Gateway(call, "message/send", A2AMessage(args, key()));
  // Kept in a named value because Direct takes the body by pointer.
  const json::Value body = CreateBody(bridge, call, args, key());
  return bridge.Direct(call.Ctx, "POST", "/internal/tasks/create", nullptr, &body);
}

}  // namespace

// Registered apart from the other task tools. It has no panel or gateway branch and reads the
// worker's registry directly, so register it only where that route can be reached.
void RegisterTaskOptions(qv::mcp::Server& server, Bridge& bridge) {
  AddTool<NoArgs>(
      server, "task_options", Hint::kReadOnly,
      "List the valid agent vendors, models, task types, git flows, billing modes and priorities for a new "
      "task. Call this before `task_create` to pick a supported model.\n\nThe task types are `coding`, "
      "`test` "
      "and `script` (all need a repo), plus the repo-less `skill` and `research`. A `skill` task calls one "
      "of "
      "the procedures `skill_list` returns.",
      {}, [&bridge](const Call& call, const NoArgs&) {
        return bridge.Direct(call.Ctx, "GET", "/internal/agent-registry");
      });
}

// Registers the six tools that act on tasks. In the handlers that write, the panel check must stay
// ahead of any request, or a side effect would happen without a proposal.
void RegisterTaskTools(qv::mcp::Server& server, Bridge& bridge) {
  AddTool<TaskCreateArgs>(
      server, "task_create", Hint::kWrite, std::string(kCreateDescription) + std::string(kAskPanelParagraph),
      {"title"},
      [&bridge](const Call& call, const TaskCreateArgs& args) { return CreateTask(bridge, call, args); });

  AddTool<TaskKeyArgs>(
      server, "task_run", Hint::kWrite,
      "Start (or re-run) an existing task by key on the local worker." + std::string(kAskPanelParagraph),
      {"task_key"}, [&bridge](const Call& call, const TaskKeyArgs& args) {
        if (bridge.Config().AskPanel()) {
          return bridge.PanelProposal(call.Ctx, "task_run", "Run task " + args.TaskKey,
                                      json::Object{{"task_key", args.TaskKey}});
        }
        // Refused before any request is made, with a message that points the peer to task_create,
        // which does have a way through the gateway.
        if (bridge.Config().Remote()) {
          return ErrText("task_run is not available to remote peers — use task_create to submit new work");
        }
        return bridge.Direct(call.Ctx, "POST", TaskPath(args.TaskKey, "/run"));
      });

  AddTool<TaskListArgs>(server, "task_list", Hint::kReadOnly,
                        "List tasks (newest first), optionally filtered by status "
                        "(pending/queued/running/verifying/done/failed/blocked/cancelled).",
                        {}, [&bridge](const Call& call, const TaskListArgs& args) {
                          // The default of 20 is set before the branch, so local and remote
                          // callers get the same page size.
                          const int64_t limit = args.Limit.value_or(20);
                          if (bridge.Config().Remote())
                            return bridge.Gateway(call, "tasks/list", json::Object{{"limit", limit}});
                          // Query values are text, hence the conversion; the gateway gets the
                          // limit as a number.
                          url::Values query{{"limit", std::to_string(limit)}};
                          SetGiven(query, "status", args.Status);
                          return bridge.Direct(call.Ctx, "GET", "/internal/tasks", &query);
                        });

  AddTool<TaskKeyArgs>(server, "task_status", Hint::kReadOnly,
                       "Current state of a task plus its latest run (status, pr_url, cost, turns, error).",
                       {"task_key"}, [&bridge](const Call& call, const TaskKeyArgs& args) {
                         // The gateway knows the task by "id", so the task key is sent under that
                         // name; the worker takes it as part of the path.
                         if (bridge.Config().Remote()) {
                           return bridge.Gateway(call, "tasks/get", json::Object{{"id", args.TaskKey}});
                         }
                         return bridge.Direct(call.Ctx, "GET", TaskPath(args.TaskKey));
                       });

  AddTool<TaskOutputArgs>(server, "task_output", Hint::kReadOnly,
                          "Tail a task's log — the agent's output / deliverable (the answer for research & "
                          "skill tasks; progress + "
                          "result for coding tasks).",
                          {"task_key"}, [&bridge](const Call& call, const TaskOutputArgs& args) {
                            // A peer gets the same tasks/get answer as from task_status. The line
                            // count belongs to the worker's log route.
                            if (bridge.Config().Remote())
                              return bridge.Gateway(call, "tasks/get", json::Object{{"id", args.TaskKey}});
                            // Without a count the last 120 lines are asked for, which bounds the
                            // answer for a long log.
                            const url::Values query{{"lines", std::to_string(args.Lines.value_or(120))}};
                            return bridge.Direct(call.Ctx, "GET", TaskPath(args.TaskKey, "/log"), &query);
                          });

  AddTool<TaskKeyArgs>(server, "task_cancel", Hint::kDestructive,
                       "Cancel a running, queued or pending task by key." + std::string(kAskPanelParagraph),
                       {"task_key"}, [&bridge](const Call& call, const TaskKeyArgs& args) {
                         // In the panel the task keeps running: this returns a proposal that holds
                         // just the key.
                         if (bridge.Config().AskPanel()) {
                           return bridge.PanelProposal(call.Ctx, "task_cancel", "Cancel task " + args.TaskKey,
                                                       json::Object{{"task_key", args.TaskKey}});
                         }
                         if (bridge.Config().Remote())
                           return bridge.Gateway(call, "tasks/cancel", json::Object{{"id", args.TaskKey}});
                         // Reached only by a local caller outside the panel, for whom the cancel
                         // request goes to the worker at once.
                         return bridge.Direct(call.Ctx, "POST", TaskPath(args.TaskKey, "/cancel"));
                       });
}

}  // namespace qv::bridges::mcp
