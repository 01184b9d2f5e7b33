/*
 * Registers the tools that look at or act on the whole deployment, each with its hint,
 * description, required fields and handler. A handler first refuses remote mode. A reading tool
 * then passes on one answer from the worker, while a writing tool posts a proposal when the Ask
 * panel is in use and otherwise sends the change itself, except for mcp_server_add, which works by
 * proposal alone. The handlers hold a reference to the bridge, so it must outlive the server.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "bridges/mcp/tools.h"

// The operator tools: the deployment as a whole, for the Ask Agent assistant above all. None serves a peer.
namespace qv::bridges::mcp {
namespace {

using std::optional;
using std::string;

// `TaskKey` counts for the source `task` alone and is ignored for the other two.
struct LogTailArgs {
  string Source;
  optional<string> TaskKey;
  optional<int64_t> Lines;
  // `self` is a deduced reference, so one list of names serves both a const object and one being
  // filled. The names are those the agent sends and must match the tool's description and its list
  // of required fields.
  static void Fields(auto& self, auto&& field) {
    field("source", self.Source);
    field("task_key", self.TaskKey);
    field("lines", self.Lines);
  }
};

// Both may be left out: `Days` then becomes 7, and without `RepoID` the summary covers the whole
// deployment.
struct AnalyticsArgs {
  optional<int64_t> RepoID;
  optional<int64_t> Days;
  static void Fields(auto& self, auto&& field) {
    field("repo_id", self.RepoID);
    field("days", self.Days);
  }
};

// The message is sent on whole; it is cut for the summary of a proposal alone.
struct ContinueArgs {
  string TaskKey;
  string Message;
  static void Fields(auto& self, auto&& field) {
    field("task_key", self.TaskKey);
    field("message", self.Message);
  }
};

// A missing path means the root of the tree, and missing content is treated as empty text.
struct IdeaArgs {
  optional<string> Path;
  string Title;
  optional<string> Content;
  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("title", self.Title);
    field("content", self.Content);
  }
};

// The fields after the name are optional so that an omitted one stays distinct from a value:
// leaving out `SkipVerify` is not the same as sending false, nor is a missing `MaxTurns` the same
// as 0.
struct TemplateArgs {
  string Name;
  optional<string> Description;
  optional<string> Acceptance;
  optional<string> TaskType;
  optional<string> GitFlow;
  optional<string> AgentVendor;
  optional<string> ClaudeModel;
  optional<string> ClaudeMode;
  optional<int64_t> MaxTurns;
  optional<bool> SkipVerify;
  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("description", self.Description);
    field("acceptance", self.Acceptance);
    field("task_type", self.TaskType);
    field("git_flow", self.GitFlow);
    field("agent_vendor", self.AgentVendor);
    field("claude_model", self.ClaudeModel);
    field("claude_mode", self.ClaudeMode);
    field("max_turns", self.MaxTurns);
    field("skip_verify", self.SkipVerify);
  }
};

// Steps stay plain JSON objects whose keys are not read here, so a new kind of step needs a change
// to the tool's description but none to this type.
struct WorkflowTemplateArgs {
  string Name;
  optional<string> Description;
  std::vector<json::Object> Steps;
  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("description", self.Description);
    field("steps", self.Steps);
  }
};

// `Options` is passed on as one object, without its keys being read here.
struct WorkflowStartArgs {
  string Title;
  optional<string> Description;
  string Template;
  optional<int64_t> RepoID;
  optional<json::Object> Options;
  static void Fields(auto& self, auto&& field) {
    field("title", self.Title);
    field("description", self.Description);
    field("template", self.Template);
    field("repo_id", self.RepoID);
    field("options", self.Options);
  }
};

// For the lists and maps, a missing value and an empty one have the same effect: the handler
// leaves both out of the proposal. `Headers` and `Env` map a name to a reference into the secrets
// store, as the tool's description tells the agent.
struct MCPServerAddArgs {
  string Name;
  optional<string> DisplayName;
  optional<string> Transport;
  optional<string> Command;
  optional<std::vector<string>> Args;
  optional<string> URL;
  optional<std::map<string, string>> Headers;
  optional<std::map<string, string>> Env;
  optional<std::vector<string>> Vendors;
  optional<std::vector<int64_t>> RepoIDs;
  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("display_name", self.DisplayName);
    field("transport", self.Transport);
    field("command", self.Command);
    field("args", self.Args);
    field("url", self.URL);
    field("headers", self.Headers);
    field("env", self.Env);
    field("vendors", self.Vendors);
    field("repo_ids", self.RepoIDs);
  }
};

// A read-only tool that passes one worker answer on.
void AddReader(qv::mcp::Server& server, Bridge& bridge, std::string_view name, std::string description,
               std::string path) {
  // The handler runs long after this function has returned. It therefore owns copies of the name,
  // which arrives as a view, and of the path; the bridge alone is held by reference.
  AddTool<NoArgs>(
      server, name, Hint::kReadOnly, std::move(description), {},
      [&bridge, name = std::string(name), path = std::move(path)](const Call& call, const NoArgs&) {
        if (bridge.Config().Remote()) return RefuseRemote(name);
        return bridge.Direct(call.Ctx, "GET", path);
      });
}

// Joins a tool's own description to the shared paragraph about the Ask panel, so that the wording
// is kept in one place for the writing tools.
std::string WithPanel(std::string_view description) {
  return std::string(description) + std::string(kAskPanelParagraph);
}

// These tools change nothing: each handler makes at most one GET to the worker and hands back its
// answer or its error.
void RegisterViews(qv::mcp::Server& server, Bridge& bridge) {
  AddTool<TaskKeyArgs>(server, "task_diff", Hint::kReadOnly,
                       "What a task changed: a diff stat and a capped unified diff of its worktree (or, once "
                       "that is gone, its "
                       "branch against the default branch), plus the latest run's `pr_url` and status. "
                       "`truncated: true` means "
                       "the diff was cut — read the stat for the full file list. `retrieval_status: "
                       "no_match` means neither the "
                       "worktree nor the branch is on this host (a repo-less task, or a cleaned-up one).",
                       {"task_key"}, [&bridge](const Call& call, const TaskKeyArgs& args) {
                         if (bridge.Config().Remote()) return RefuseRemote("task_diff");
                         return bridge.Direct(call.Ctx, "GET", TaskPath(args.TaskKey, "/diff"));
                       });

  AddTool<LogTailArgs>(
      server, "log_tail", Hint::kReadOnly,
      "The end of a log on this host, secrets redacted. `source` is `worker` (the worker process — queue, "
      "runner and error traces), `web` (the dashboard server) or `task` (one task's own log; pass "
      "`task_key`). "
      "`lines` defaults to 120, at most 400. Use it to diagnose a failure before guessing at one.",
      {"source"}, [&bridge](const Call& call, const LogTailArgs& args) {
        if (bridge.Config().Remote()) return RefuseRemote("log_tail");
        // An omitted count gives 120, and one outside the range is moved to the nearest limit
        // instead of being refused: 0 becomes 1, and 5000 becomes 400.
        const url::Values query{
            {"lines", std::to_string(std::clamp<int64_t>(args.Lines.value_or(120), 1, 400))}};
        // Normalising first lets " Worker " match, and the cleaned word is also what goes into the
        // path below.
        const std::string source = TrimLower(args.Source);
        if (source == "task") {
          // Caught before sending, so the agent is told which argument is missing and no path is
          // built from an absent key.
          if (!Given(args.TaskKey)) return ErrText("log_tail source=task needs task_key");
          return bridge.Direct(call.Ctx, "GET", TaskPath(*args.TaskKey, "/log"), &query);
        }
        if (source == "worker" || source == "web") {
          // One of two fixed words reaches this line, so the source can go into the path without
          // escaping.
          return bridge.Direct(call.Ctx, "GET", "/internal/logs/" + source + "/tail", &query);
        }
        return ErrText("log_tail source must be worker, web or task");
      });

  AddTool<AnalyticsArgs>(server, "analytics_summary", Hint::kReadOnly,
                         "Spend and throughput over the last `days` (default 7): task counts by status, "
                         "runs, turns, `cost_usd`, "
                         "input and output tokens — for the whole deployment or one `repo_id`. Subscription "
                         "(`max`) runs report no "
                         "cost, so a low cost with many runs is not an error.",
                         {}, [&bridge](const Call& call, const AnalyticsArgs& args) {
                           if (bridge.Config().Remote()) return RefuseRemote("analytics_summary");
                           // Unlike the line count of log_tail, the number of days is passed on as
                           // given, without limits.
                           url::Values query{{"days", std::to_string(args.Days.value_or(7))}};
                           // The current repository is deliberately not filled in through RepoID
                           // here: no `repo_id` means the whole deployment.
                           SetGiven(query, "repo_id", args.RepoID);
                           return bridge.Direct(call.Ctx, "GET", "/internal/analytics/summary", &query);
                         });

  // The readers from here on take no arguments and differ in name, description and path. What the
  // worker returns is passed on unchanged, so a description has to follow its endpoint.
  AddReader(
      server, bridge, "repo_list",
      "The repositories registered on this deployment: `id`, `name`, default branch, git provider and the "
      "agent vendor/model a new task in it defaults to. Use the `id` as `repo_id` for task_create, "
      "memory_save and the search tools.",
      "/internal/repos");
  AddReader(server, bridge, "template_list",
            "The saved task templates (name, task type, git flow, vendor/model and a short description) the "
            "create-task form offers.",
            "/internal/templates");
  AddReader(
      server, bridge, "workflow_template_list",
      "The workflow templates with their full step lists, the built-ins `feature`, `bugfix` and "
      "`multi-review` first. Use them as examples for workflow_template_create, and pick one by name for "
      "workflow_start.",
      "/internal/workflow-templates");
  AddReader(server, bridge, "schedule_list",
            "The recurring schedules on this deployment: what each runs, its cron expression, whether it is "
            "enabled and when it last and next fires.",
            "/internal/schedules");
  AddReader(
      server, bridge, "mcp_server_list",
      "The external MCP servers registered on this deployment, with name, transport, review status "
      "(`approved`; `pending`, not yet discovered or edited; `held` true when a rediscovery added a write "
      "tool or changed a tool's description or schema, so that the server keeps mounting its approved "
      "tools while the new set waits for approval), whether each is enabled, and which secret references it "
      "uses (`has_secret` only, never a value). Only approved, enabled servers attached to a repository are "
      "mounted into that repository's agent runs.",
      "/internal/mcp-servers");
}

// The writing tools share an order: refuse remote mode, gather the fields, propose if the panel is
// in use, else send. The panel check must stay ahead of the sending, since it is what keeps a
// change waiting for the user's approval.
void RegisterActions(qv::mcp::Server& server, Bridge& bridge) {
  AddTool<ContinueArgs>(
      server, "task_continue", Hint::kWrite,
      WithPanel("Send a user instruction to an existing task and continue it in the same session — the "
                "dashboard's message-and-continue. Use it to steer a task that stopped short or needs a "
                "correction; use task_retry for a clean re-run instead."),
      {"task_key", "message"}, [&bridge](const Call& call, const ContinueArgs& args) {
        if (bridge.Config().Remote()) return RefuseRemote("task_continue");
        // The proposal carries the task's key and is made before the row id is looked up, so a
        // mistyped key does not show at this point.
        if (bridge.Config().AskPanel()) {
          // The message is cut to 100 characters in the summary that the user sees, while the
          // params hold it in full.
          return bridge.PanelProposal(call.Ctx, "task_continue",
                                      "Continue task " + args.TaskKey + ": " + Cap(args.Message, 100),
                                      json::Object{{"task_key", args.TaskKey}, {"message", args.Message}});
        }
        // The dashboard's path wants the row id, not the key, so the worker is asked first: AB-1
        // with row id 7 leads to "/api/kelm/tasks/7/messages/as-operator". If the lookup fails,
        // nothing is sent to the dashboard.
        auto id = bridge.TaskRowID(call.Ctx, args.TaskKey);
        if (!id) return ErrJSON(id.error());
        const json::Value body = json::Object{{"body", args.Message}, {"kind", "instruction"}};
        return bridge.WebDirect(call.Ctx, "POST", fmt::format("/api/kelm/tasks/{}/messages/as-operator", *id),
                                &body);
      });

  AddTool<TaskKeyArgs>(server, "task_retry", Hint::kWrite,
                       WithPanel("Queue a failed (or pending) task again from the start."), {"task_key"},
                       [&bridge](const Call& call, const TaskKeyArgs& args) {
                         if (bridge.Config().Remote()) return RefuseRemote("task_retry");
                         if (bridge.Config().AskPanel()) {
                           // The key alone is enough for the proposal; the row id is needed for
                           // the direct request below.
                           return bridge.PanelProposal(call.Ctx, "task_retry", "Retry task " + args.TaskKey,
                                                       json::Object{{"task_key", args.TaskKey}});
                         }
                         // Two requests again: the worker gives the row id, then the dashboard
                         // queues the task with a POST that has no body. For row id 7 the path is
                         // "/api/tasks/7/enqueue".
                         auto id = bridge.TaskRowID(call.Ctx, args.TaskKey);
                         if (!id) return ErrJSON(id.error());
                         return bridge.WebDirect(call.Ctx, "POST", fmt::format("/api/tasks/{}/enqueue", *id));
                       });

  AddTool<IdeaArgs>(
      server, "idea_create", Hint::kWrite,
      WithPanel(
          "Add an idea to the Ideas/Backlog tree. `path` is an existing folder (e.g. `Platform/Auth`, as "
          "backlog_read takes it); omit it for the root. `content` is the idea's markdown body."),
      {"title"}, [&bridge](const Call& call, const IdeaArgs& args) {
        if (bridge.Config().Remote()) return RefuseRemote("idea_create");
        if (bridge.Config().AskPanel()) {
          // PanelProposal drops empty text, so a missing path or content simply does not appear
          // among the params. The path goes in as the agent wrote it, without the trimming and
          // lookup of the direct way.
          return bridge.PanelProposal(call.Ctx, "idea_create", "Add idea: " + Cap(args.Title, 120),
                                      json::Object{{"path", args.Path.value_or("")},
                                                   {"title", args.Title},
                                                   {"content", args.Content.value_or("")}});
        }
        // Sent directly, an idea without content carries an empty `content`, since nothing filters
        // this body.
        json::Object body{{"kind", "idea"}, {"title", args.Title}, {"content", args.Content.value_or("")}};
        // Spaces go first, then slashes at the ends: " /Platform/Auth/ " becomes "Platform/Auth".
        // A lone "/" becomes empty and so means the root.
        const std::string folder(Trim(Trim(args.Path.value_or("")), "/"));
        if (!folder.empty()) {
          const url::Values query{{"path", folder}};
          // The dashboard wants the parent's id, so the worker is asked for the folder at this
          // path before anything is created.
          auto answer =
              bridge.RequestAt(call.Ctx, bridge.Config().WorkerURL, "GET", "/internal/backlog", &query);
          if (!answer) return ErrJSON(answer.error());
          const json::Value& folders = (*answer)["folders"];
          // An unknown folder ends the call. Going on without a parent would put the idea at the
          // root, where the agent did not ask for it.
          if (!folders.IsArray() || folders.Items().empty()) {
            return ErrText(fmt::format("no backlog folder {}", Quoted(Cap(folder, 80))));
          }
          // The first entry is taken as the folder that was asked for. At the root `parent_id` is
          // left out altogether.
          body.Set("parent_id", folders[0]["folder_id"]);
        }
        // WebDirect takes a pointer to a json::Value, so the object is moved into a named one that
        // lives until the call returns.
        const json::Value value = std::move(body);
        return bridge.WebDirect(call.Ctx, "POST", "/api/ideas", &value);
      });

  AddTool<TemplateArgs>(
      server, "template_create", Hint::kWrite,
      WithPanel("Save a task template the create-task form can start from. `claude_mode` is the billing mode "
                "(`max` = subscription, `api` = API key; omitted = the default)."),
      {"name"}, [&bridge](const Call& call, const TemplateArgs& args) {
        if (bridge.Config().Remote()) return RefuseRemote("template_create");
        // Built before the panel check, so that a proposal and a direct request are made from the
        // same fields.
        json::Object fields{{"name", args.Name}};
        // SetGiven leaves omitted arguments out, so the receiving side can tell them from values
        // that were really set and apply its own defaults.
        SetGiven(fields, "description", args.Description);
        SetGiven(fields, "acceptance", args.Acceptance);
        SetGiven(fields, "task_type", args.TaskType);
        SetGiven(fields, "git_flow", args.GitFlow);
        SetGiven(fields, "agent_vendor", args.AgentVendor);
        SetGiven(fields, "claude_model", args.ClaudeModel);
        SetGiven(fields, "claude_mode", args.ClaudeMode);
        SetGiven(fields, "max_turns", args.MaxTurns);
        SetGiven(fields, "skip_verify", args.SkipVerify);
        if (bridge.Config().AskPanel()) {
          return bridge.PanelProposal(call.Ctx, "template_create", "Save template: " + Cap(args.Name, 120),
                                      fields);
        }
        // The move is possible here because the panel branch, which also reads `fields`, has
        // already returned.
        const json::Value value = std::move(fields);
        return bridge.WebDirect(call.Ctx, "POST", "/api/templates", &value);
      });

  AddTool<WorkflowTemplateArgs>(
      server, "workflow_template_create", Hint::kWrite,
      WithPanel(
          "Save a workflow template: a named list of 1 to 24 steps that the Workflow task type runs in "
          "order. "
          "Each step is {`key`, `label`, `kind`, ...}. Kind `light` runs an enabled skill (`skill`) and "
          "writes "
          "`output` {kind, file}; with `vendors` (2 to 4 of anthropic, google, openai, pi) it runs on each "
          "vendor "
          "at once, the next step starting when all are done, and `models` {\"pi\": \"provider/id\"} pins a "
          "vendor's model (`pi` needs one). Kind `coding` implements its `inputs` (`allowlist_from` an "
          "earlier "
          "step whose contract requires files_to_touch; `review_rounds` 1 to 10 adds a review loop). Kind "
          "`condition` branches or loops (`rules`, `then`, `else`, `max_iterations`). `inputs` pin other "
          "steps' "
          "outputs; `contract` gates a light step's output (`sections`, `front_matter`, `word_cap`, "
          "`max_fence_lines`); `signoff` is always, never or if_option. Read workflow_template_list first "
          "for the "
          "built-ins."),
      {"name", "steps"}, [&bridge](const Call& call, const WorkflowTemplateArgs& args) {
        if (bridge.Config().Remote()) return RefuseRemote("workflow_template_create");
        // The steps are copied, since the arguments are const, and keep the order they were given
        // in, which is the order the workflow runs them in.
        json::Array steps(args.Steps.begin(), args.Steps.end());
        json::Object body{
            {"name", args.Name}, {"description", args.Description.value_or("")}, {"steps", std::move(steps)}};
        if (bridge.Config().AskPanel()) {
          // The whole body serves as params. An empty description is dropped there, but it is sent
          // as "" in the direct request.
          return bridge.PanelProposal(call.Ctx, "workflow_template_create",
                                      "Save workflow template: " + Cap(args.Name, 120), body);
        }
        const json::Value value = std::move(body);
        // Workflow templates are created on the worker, unlike task templates, which go to the
        // dashboard. The nullptr stands for the absent query.
        return bridge.Direct(call.Ctx, "POST", "/internal/workflow-templates", nullptr, &value);
      });

  AddTool<WorkflowStartArgs>(
      server, "workflow_start", Hint::kWrite,
      WithPanel(
          "Start a workflow from a workflow template by name. `description` is what every step's agent "
          "reads, so the details belong there (for a review: paths, the ref to review from, the focus). "
          "`repo_id` defaults to the current repository. `options` may set `auto_approve_plan`, "
          "`agent_vendor`, `claude_model`, `git_flow` (branch, patch, commit, untracked), `review_loop`, "
          "`max_cost_usd` and `workflow_max_cost_usd`."),
      {"title", "template"}, [&bridge](const Call& call, const WorkflowStartArgs& args) {
        if (bridge.Config().Remote()) return RefuseRemote("workflow_start");
        json::Object body{{"title", args.Title},
                          {"description", args.Description.value_or("")},
                          {"template", args.Template}};
        // Settled before the panel check, so a proposal names the repository of the current folder
        // and not whichever one applies when it is approved. A failed lookup does not stop the
        // call: the body then goes out without `repo_id`, as it also does for an id of 0 or less.
        if (auto repo = bridge.RepoID(call, args.RepoID); repo && *repo > 0) body.Set("repo_id", *repo);
        // An empty object is treated like a missing one, so the body has no `options` at all.
        if (args.Options && !args.Options->empty()) body.Set("options", *args.Options);
        if (bridge.Config().AskPanel()) {
          return bridge.PanelProposal(call.Ctx, "workflow_start", "Start workflow: " + Cap(args.Title, 120),
                                      body);
        }
        const json::Value value = std::move(body);
        return bridge.Direct(call.Ctx, "POST", "/internal/workflows", nullptr, &value);
      });

  AddTool<MCPServerAddArgs>(
      server, "mcp_server_add", Hint::kWrite,
      WithPanel(
          "Register an external MCP server (`POST /internal/mcp-servers`), attach it to repositories and "
          "test "
          "its connection (discover its tools and approve them). From a client configuration entry take "
          "`command` and `args` (stdio) or `url` (http). `name` is the entry's key as a slug matching "
          "^[a-z0-9_]{1,32}$ (a hyphen becomes an underscore). `headers` and `env` values are "
          "secrets-store references (`global/NAME`), never values, so the user stores a secret first "
          "(`POST /internal/vault/secrets`). `vendors` limits the agent programs it is mounted for "
          "(anthropic, openai, "
          "google; omitted = all). `repo_ids` are the repositories whose runs get it (omitted = the panel's "
          "repository). Only available in the Ask Agent panel."),
      {"name"}, [&bridge](const Call& call, const MCPServerAddArgs& args) {
        if (bridge.Config().Remote()) return RefuseRemote("mcp_server_add");
        // The test is the reverse of the one in the other writing tools. There is no direct
        // request further down, so without the panel the call ends here.
        if (!bridge.Config().AskPanel()) {
          return ErrText("mcp_server_add runs only from the Ask Agent panel, where the user approves it");
        }
        std::string transport(Trim(args.Transport.value_or("")));
        // A transport that was given wins. Otherwise a `url` means http, and anything else, such
        // as an entry with `command` and `args`, means stdio.
        if (transport.empty()) transport = Given(args.URL) ? "http" : "stdio";
        // Missing texts may be set to "" here because PanelProposal drops them: a stdio server
        // given by its command ends up with no `url` among its params.
        json::Object params{{"name", args.Name},
                            {"display_name", args.DisplayName.value_or("")},
                            {"transport", transport},
                            {"command", args.Command.value_or("")},
                            {"url", args.URL.value_or("")}};
        // Lists and maps are tested one by one because PanelProposal drops null and empty text but
        // would keep an empty list or object.
        if (args.Args && !args.Args->empty()) params.Set("args", *args.Args);
        if (args.Headers && !args.Headers->empty()) params.Set("headers", *args.Headers);
        if (args.Env && !args.Env->empty()) params.Set("env", *args.Env);
        if (args.Vendors && !args.Vendors->empty()) params.Set("vendors", *args.Vendors);
        // A list from the agent replaces the default and is not added to it. An empty list counts
        // as none given.
        if (args.RepoIDs && !args.RepoIDs->empty()) {
          params.Set("repo_ids", *args.RepoIDs);
        } else if (auto repo = bridge.RepoID(call, std::nullopt); repo && *repo > 0) {
          // The default is a list of one, such as [4] when the current repository has the id 4. If
          // that repository cannot be found, the proposal is still made, without `repo_ids`.
          params.Set("repo_ids", json::Array{*repo});
        }
        // The name is cut to 40 characters for the summary alone; the params keep it whole.
        return bridge.PanelProposal(call.Ctx, "mcp_server_add",
                                    "Add MCP server " + Cap(args.Name, 40) + " and test it", params);
      });
}

}  // namespace

// Registering sends no request: the worker and the dashboard are first contacted when a tool is
// called, so neither has to be running yet.
void RegisterOperatorTools(qv::mcp::Server& server, Bridge& bridge) {
  RegisterViews(server, bridge);
  RegisterActions(server, bridge);
}

}  // namespace qv::bridges::mcp
