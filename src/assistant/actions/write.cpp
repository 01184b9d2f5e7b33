/*
 * Carries out approved actions by calling HTTP routes of the dashboard (CallWeb) and the worker
 * (CallWorker), and words the outcome as a sentence. ExecWrite is the entrance: it turns away
 * kinds performed elsewhere, validates the parameters, then lets Perform choose the branch or
 * helper for the kind. Pick and Coerce shape most request bodies on the way, since numbers and
 * booleans may arrive as texts. The queries written here only look things up; the changes
 * themselves go through the routes.
 */
#include "assistant/actions/write.h"

#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "assistant/actions/mcp_input.h"
#include "base/text.h"
#include "context/backlogrefs/backlogrefs.h"
#include "platform/strutil/task_key.h"

namespace qv::actions {
namespace {

// Turns a text into the type that its key calls for, and returns the value untouched when the key
// is not listed or the text does not parse. So " 5 " under priority becomes the number 5, while
// "high" stays a text and is left for the route to judge.
json::Value Coerce(std::string_view key, const json::Value& value) {
  if (!value.IsString()) return value;
  const std::string_view text = Trim(value.String());
  if (key == "enqueue" || key == "skip_verify") {
    if (const std::optional<bool> flag = ParseBool(text)) return *flag;
  } else if (key == "repo_id" || key == "priority" || key == "max_turns" || key == "max_wall_seconds") {
    if (const std::optional<int64_t> number = ParseInt(text)) return *number;
  } else if (key == "max_cost_usd") {
    if (const std::optional<double> number = ParseDouble(text)) return *number;
  } else if (key == "skill_params") {
    if (Result<json::Value> parsed = json::Parse(text); parsed && parsed->IsObject()) return *parsed;
  }
  return value;
}

// "%v" of a JSON value: a number as printed, a text as it is, nothing as "<nil>".
std::string Plain(const json::Value& value) {
  if (value.IsNull()) return "<nil>";
  if (value.IsString()) return value.String();
  return json::Encode(value);
}

struct TaskRef {
  int64_t ID = 0;
  std::string Key;
};

// Finds the id that the routes need from the key in the parameters. Where rows share a key, the
// highest id wins. A failed query gives the same "no task" answer as a missing row.
Result<TaskRef> FindTask(const Context& ctx, db::Pool* pool, const Params& params) {
  const std::string key = Pstr(params["task_key"]);
  if (pool == nullptr) return Error("the database is unavailable — the task cannot be looked up");
  const auto id = pool->QueryOptional<int64_t>(
      ctx, "SELECT id FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1", key);
  if (!id || !*id) return Errorf("no task {}", ShortQuoted(key));
  return TaskRef{**id, key};
}

// Proposes a key for a task that came without one, raising n from 1 until the formatted key is not
// in the table: if the keys for 1 and 2 exist, the one for 3 is returned. Letter case is ignored
// in the comparison. Without a database the first candidate is returned unchecked.
std::string FreeTaskKey(const Context& ctx, db::Pool* pool, const Params& params) {
  const std::string type = Or(Pstr(params["task_type"]), "coding");
  const std::string title = Pstr(params["title"]);
  std::string repo;
  if (const Number id = Num(params["repo_id"]); id.Present && id.Value > 0 && pool != nullptr) {
    repo =
        pool->QueryOptional<std::string>(ctx, "SELECT COALESCE(name, '') FROM repos WHERE id = $1", id.Value)
            .value_or(std::nullopt)
            .value_or("");
  }
  for (int64_t n = 1;; ++n) {
    std::string candidate = strutil::FormatTaskKey(repo, type, title, n);
    if (pool == nullptr) return candidate;
    const auto taken = pool->QueryOne<bool>(
        ctx, "SELECT EXISTS(SELECT 1 FROM tasks WHERE UPPER(task_key) = $1)", ToUpper(candidate));
    // A failed query ends the search as well; otherwise a database that is down would keep the
    // loop going without end.
    if (!taken || !*taken) return candidate;
  }
}

Result<std::string> ExecTaskCreate(const Context& ctx, db::Pool* pool, const Params& params) {
  Params body = Pick(params, *EditableParams("task_create"));
  // Neither is sent as it came: enqueue decides on the second call below, and skill_name is
  // exchanged for skill_id.
  body.Erase("enqueue");
  body.Erase("skill_name");
  if (Pstr(body["task_key"]).empty()) body.Set("task_key", FreeTaskKey(ctx, pool, params));
  if (const std::string skill = Pstr(params["skill_name"]); !skill.empty()) {
    if (pool == nullptr) return Error("the database is unavailable — a skill task cannot be created now");
    const auto id =
        pool->QueryOptional<int64_t>(ctx, "SELECT id FROM skills WHERE name = $1", ToLower(skill));
    if (!id || !*id) return Errorf("no skill named {}", ShortQuoted(skill));
    body.Set("skill_id", **id);
  }
  const json::Object created = TRY(CallWeb(ctx, "POST", "/api/tasks", json::Value(body)));
  const int64_t id = Num(created["id"]).Value;
  const std::string key = Pstr(created["task_key"]);
  if (id < 1) return Error("the dashboard created no task (no id in its answer)");
  // Coerce is needed again because params holds the raw value: the text "false" has to hold the
  // task back just as the boolean does.
  if (Coerce("enqueue", params["enqueue"]).AsBool() == false) {
    return fmt::format("Created task {} (id {}); it is pending — not started.", key, id);
  }
  // The task exists by now, so a failure here still names its key and id; the reader can queue
  // that task instead of creating another.
  if (Result<json::Object> queued = CallWeb(ctx, "POST", fmt::format("/api/tasks/{}/enqueue", id)); !queued) {
    return Errorf("created task {} (id {}) but could not queue it: {}", key, id, queued.error().Message());
  }
  return fmt::format("Created task {} (id {}) and queued it.", key, id);
}

Result<std::string> ExecIdeaCreate(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                   const Params& params) {
  json::Object body{{"kind", "idea"}, {"title", Pstr(params["title"])}, {"content", Pstr(params["content"])}};
  std::string target = "the backlog root";
  // Outer slashes are dropped first: "/Plans/Q3/" is looked up as "@Backlog: Plans/Q3", while a
  // bare "/" becomes empty and so means the root.
  if (const std::string path(Trim(Pstr(params["path"]), "/")); !path.empty()) {
    if (pool == nullptr) return Error("the database is unavailable — the backlog folder cannot be resolved");
    const std::string mention = "@Backlog: " + path;
    const backlogrefs::Resolved resolved = backlogrefs::Resolve(ctx, pool, log, std::span(&mention, 1));
    if (resolved.Folders.empty()) {
      return Errorf("no backlog folder {} — create it first or pick an existing path", ShortQuoted(path));
    }
    body.Set("parent_id", resolved.Folders.front().FolderID);
    target = resolved.Folders.front().Path;
  }
  const json::Object created = TRY(CallWeb(ctx, "POST", "/api/ideas", json::Value(body)));
  return fmt::format("Idea {} added to {} (id {}).", Quoted(Pstr(params["title"])), target,
                     Plain(created["id"]));
}

// Registers the server, attaches it to repositories, then tests the connection; the later calls
// need the id from the first. Both parameter readers run before that call, so unusable input
// registers nothing. Afterwards nothing is rolled back: a failed attachment becomes a note, and a
// failed test an error that still tells what was registered.
Result<std::string> ExecMCPServerAdd(const Context& ctx, const Params& params) {
  const mcpreg::Input input = TRY(MCPServerInput(params));
  const std::vector<int64_t> repos = TRY(MCPRepoIDs(params));
  const Result<json::Object> created = CallWorker(ctx, "POST", "/internal/mcp-servers", json::Value(input));
  if (!created) {
    return Errorf("could not register MCP server {}: {}", ShortQuoted(input.Name), created.error().Message());
  }
  const int64_t id = Num((*created)["id"]).Value;
  if (id < 1) return Error("the registry created no server (no id in its answer)");
  std::vector<std::string> notes;
  for (const int64_t repo : repos) {
    const std::string path = fmt::format("/internal/repos/{}/mcp-servers", repo);
    // The PUT carries a whole list, so the present ids are read first and sent back with the new
    // one at the end: [3, 5] and a new 9 give [3, 5, 9]. If the read fails, the write is skipped
    // and the note gets the read's error.
    Result<json::Object> attached = CallWorker(ctx, "GET", path);
    if (attached) {
      json::Array ids;
      for (const json::Value& existing : (*attached)["server_ids"].Items()) {
        if (const int64_t other = Num(existing).Value; other > 0 && other != id) ids.emplace_back(other);
      }
      ids.emplace_back(id);
      attached = CallWorker(ctx, "PUT", path, json::Value(json::Object{{"server_ids", std::move(ids)}}));
    }
    notes.push_back(attached
                        ? fmt::format("attached to repository {}", repo)
                        : fmt::format("not attached to repository {}: {}", repo, attached.error().Message()));
  }
  if (repos.empty()) notes.emplace_back("attached to no repository");
  const std::string vendors =
      input.Vendors.empty() ? "every agent vendor" : Join(input.Vendors, ", ") + " runs only";
  const std::string registered =
      fmt::format("Registered MCP server {} (id {}, {}; {})", input.Name, id, vendors, Join(notes, "; "));
  const Result<json::Object> discovered =
      CallWorker(ctx, "POST", fmt::format("/internal/mcp-servers/{}/discover", id));
  if (!discovered) {
    return Errorf(
        "{}, but the connection test failed — fix it in Settings → MCP Servers and press Test & discover: "
        "{}\n"
        "Here, fix it with `PATCH /internal/mcp-servers/{{id}}` and test it again with `POST "
        "/internal/mcp-servers/{{id}}/discover`.",
        registered, discovered.error().Message());
  }
  std::string result = registered + fmt::format(". Connection test passed: {} tools discovered and approved",
                                                Num((*discovered)["tools"]).Value);
  std::vector<std::string> added;
  for (const json::Value& name : (*discovered)["added"].Items()) added.push_back(Pstr(name));
  if (!added.empty()) result += " (" + Join(added, ", ") + ")";
  return result + ".";
}

// Maps a kind to its route and words the outcome. It relies on ExecWrite having validated the
// parameters. TRY leaves at a failed call, so the sentences of success below are reached only
// after the route has answered.
Result<std::string> Perform(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                            std::string_view kind, const Params& params) {
  if (kind == "task_run" || kind == "task_retry" || kind == "task_cancel") {
    const TaskRef task = TRY(FindTask(ctx, pool, params));
    const bool cancel = kind == "task_cancel";
    TRY(CallWeb(ctx, "POST", fmt::format("/api/tasks/{}/{}", task.ID, cancel ? "cancel" : "enqueue")));
    return cancel ? "Task " + task.Key + " was cancelled." : "Task " + task.Key + " is queued.";
  }
  if (kind == "task_continue") {
    const TaskRef task = TRY(FindTask(ctx, pool, params));
    const json::Object answer =
        TRY(CallWeb(ctx, "POST", fmt::format("/api/kelm/tasks/{}/messages/as-operator", task.ID),
                    json::Value(json::Object{{"body", Pstr(params["message"])}, {"kind", "instruction"}})));
    return answer["triggered"].AsBool() == true
               ? "Message delivered to " + task.Key + "; the task was continued."
               : "Message delivered to " + task.Key + "; it reads it at its next turn.";
  }
  if (kind == "task_create") return ExecTaskCreate(ctx, pool, params);
  if (kind == "idea_create") return ExecIdeaCreate(ctx, pool, log, params);
  if (kind == "memory_save") {
    const int64_t repo = Num(params["repo_id"]).Value;
    // The default is settled before the body is built, so that body and sentence agree: with no
    // kind given, the answer reads "Saved a note to repository 4's memory."
    const std::string note_kind = Or(Pstr(params["kind"]), "note");
    json::Object body{{"content", Pstr(params["content"])}, {"kind", note_kind}, {"agent", "ask-agent"}};
    if (const std::string topic = Pstr(params["topic"]); !topic.empty()) body.Set("topic", topic);
    TRY(CallWorker(ctx, "POST", fmt::format("/internal/repos/{}/memory/save", repo), json::Value(body)));
    return fmt::format("Saved a {} to repository {}'s memory.", note_kind, repo);
  }
  if (kind == "memory_feedback") {
    const int64_t repo = Num(params["repo_id"]).Value;
    Params body = Pick(params, std::vector<std::string_view>{"memory_id", "fact_id", "signal", "reason"});
    // The route reads the ids as integers only, and the agent may have sent them as texts.
    for (const std::string_view id : {"memory_id", "fact_id"}) {
      // Pick leaves these two as they came, since Coerce has no rule for their keys. An id without
      // a readable number is not overwritten.
      if (const Number number = Num(body[id]); number.Present) body.Set(id, number.Value);
    }
    TRY(CallWorker(ctx, "POST", fmt::format("/internal/repos/{}/memory/feedback", repo), json::Value(body)));
    return fmt::format("Marked a memory in repository {} {}.", repo,
                       ReplaceAll(Pstr(params["signal"]), "_", " "));
  }
  if (kind == "template_create") {
    const json::Object answer = TRY(CallWeb(ctx, "POST", "/api/templates",
                                            json::Value(Pick(params, *EditableParams("template_create")))));
    return fmt::format("Template {} created (id {}).", Quoted(Pstr(params["name"])), Plain(answer["id"]));
  }
  if (kind == "workflow_template_create") {
    const json::Object answer = TRY(
        CallWorker(ctx, "POST", "/internal/workflow-templates",
                   json::Value(Pick(params, std::vector<std::string_view>{"name", "description", "steps"}))));
    return fmt::format(
        "Workflow template {} saved (id {}): start it from the Workflow task type or with workflow_start.",
        Quoted(Pstr(params["name"])), Plain(answer["id"]));
  }
  if (kind == "workflow_start") {
    const json::Object answer = TRY(
        CallWorker(ctx, "POST", "/internal/workflows",
                   json::Value(Pick(params, std::vector<std::string_view>{"title", "description", "template",
                                                                          "repo_id", "options"}))));
    return fmt::format("Workflow {} started from template {}: /workflows/{}", Plain(answer["key"]),
                       Quoted(Pstr(params["template"])), Plain(answer["id"]));
  }
  if (kind == "mcp_server_add") return ExecMCPServerAdd(ctx, params);
  return Errorf("this worker cannot execute {}", Quoted(kind));
}

}  // namespace

// Copies the listed keys that carry a value. Null and the empty text count as not set and are left
// out of the result; false, 0 and an empty list are kept, and so is a text of spaces.
Params Pick(const Params& params, std::span<const std::string_view> keys) {
  Params picked;
  for (const std::string_view key : keys) {
    const json::Value* value = params.Find(key);
    if (value == nullptr || value->IsNull() || (value->IsString() && value->String().empty())) continue;
    picked.Set(key, Coerce(key, *value));
  }
  return picked;
}

std::optional<Result<std::string>> ExecWrite(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                             std::string_view kind, const Params& params) {
  // Nothing, unlike an error, tells the caller that the kind is not performed here. That goes for
  // kinds without editable parameters and for the three named ones.
  if (!EditableParams(kind) || kind == "vault_keygen" || kind == "run_script" || kind == "skill_save") {
    return std::nullopt;
  }
  // Comes before Perform, so that a refused action has not reached any of its routes.
  if (Status valid = ValidateAction(ctx, pool, kind, params); !valid)
    return Result<std::string>(valid.error());
  return Perform(ctx, pool, log, kind, params);
}

}  // namespace qv::actions
