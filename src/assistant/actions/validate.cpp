/*
 * Checks the parameters of a proposed action before it may go further. ValidateAction picks the
 * validator by kind, and that validator returns the first failure it meets, or success. Values are
 * mostly read through Pstr and Num, so a number may come as a number or as a text, and an empty
 * text counts as not given. The validators change nothing and keep no state beyond constants and
 * one compiled pattern.
 */
#include <string>
#include <vector>

#include "assistant/actions/mcp_input.h"
#include "assistant/actions/params.h"
#include "assistant/actions/script.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "knowledge/memkind/memkind.h"
#include "platform/scripts/scripts.h"
#include "skills/authoring/save_draft.h"

namespace qv::actions {
namespace {

constexpr std::string_view kTaskTypes[] = {"coding", "test", "script", "skill", "research", "admin"};
constexpr std::string_view kVendors[] = {"anthropic", "google", "openai", "pi"};
constexpr std::string_view kGitFlows[] = {"branch", "commit", "patch", "untracked"};
// The error messages spell out 300 and 24 themselves, so a new limit has to be changed there as
// well.
constexpr size_t kMaxTitle = 300;
constexpr size_t kMaxSteps = 24;

// The comparison is exact: "Coding" does not match "coding".
template <size_t N>
bool Among(const std::string_view (&list)[N], std::string_view value) {
  return std::ranges::find(list, value) != std::end(list);
}

template <size_t N>
std::string Listed(const std::string_view (&list)[N]) {
  return Join(list, ", ");
}

// A key has 1 to 128 characters and starts with a letter or digit: "AB-1" matches, "A B" and "-a"
// do not.
const Regex& TaskKeyPattern() {
  static const Regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return pattern;
}

Status ValidKey(const Params& params) {
  // A missing key reads as an empty text, which the pattern refuses too.
  if (!TaskKeyPattern().Matches(Pstr(params["task_key"]))) return Error("a valid task_key is required");
  return {};
}

// Shared by tasks and templates. Empty texts are passed over, but max_turns needs the test for
// presence: when absent it reads as 0, which would otherwise be refused like a given 0.5, which is
// truncated to 0.
Status ValidateTaskShape(const Params& params) {
  if (const std::string vendor = Pstr(params["agent_vendor"]); !vendor.empty() && !Among(kVendors, vendor)) {
    return Errorf("agent_vendor must be one of {}", Listed(kVendors));
  }
  if (const std::string flow = Pstr(params["git_flow"]); !flow.empty() && !Among(kGitFlows, flow)) {
    return Errorf("git_flow must be one of {}", Listed(kGitFlows));
  }
  if (const std::string mode = Pstr(params["claude_mode"]); !mode.empty() && mode != "max" && mode != "api") {
    return Error("claude_mode must be max (subscription) or api");
  }
  if (const Number turns = Num(params["max_turns"]); turns.Present && turns.Value <= 0) {
    return Error("max_turns must be a positive integer");
  }
  return {};
}

Status ValidateTaskCreate(const Params& params) {
  const std::string title = Pstr(params["title"]);
  if (title.empty()) return Error("task_create needs a title");
  // The limit is in characters, so a title in a multi-byte script gets the same room.
  if (utf8::Count(title) > kMaxTitle) return Error("task_create title is longer than 300 characters");
  // Without a type the task is a coding task, so a title alone fails below for want of a repo_id.
  const std::string type = Or(Pstr(params["task_type"]), "coding");
  if (!Among(kTaskTypes, type)) return Errorf("task_type must be one of {}", Listed(kTaskTypes));
  // A missing repo_id reads as 0 and a text such as "x" as -1, so one comparison refuses both. The
  // types skill, research and admin go without one.
  if ((type == "coding" || type == "test" || type == "script") && Num(params["repo_id"]).Value < 1) {
    return Errorf("a {} task needs repo_id", type);
  }
  if (const std::string key = Pstr(params["task_key"]); !key.empty() && !TaskKeyPattern().Matches(key)) {
    return Error("task_key may hold letters, digits, '.', '_' and '-' only");
  }
  // An absent priority is allowed, a given 0 is not. The number 2.7 is read as 2 and passes;
  // "high" is read as -1 and fails.
  if (const Number priority = Num(params["priority"]);
      priority.Present && (priority.Value < 1 || priority.Value > 4)) {
    return Error("priority must be 1 (critical) to 4 (low)");
  }
  return ValidateTaskShape(params);
}

// Unlike a task, a template gets no default type and is not asked for a repo_id.
Status ValidateTemplateCreate(const Params& params) {
  if (Pstr(params["name"]).empty()) return Error("template_create needs a name");
  if (const std::string type = Pstr(params["task_type"]); !type.empty() && !Among(kTaskTypes, type)) {
    return Errorf("task_type must be one of {}", Listed(kTaskTypes));
  }
  return ValidateTaskShape(params);
}

Status ValidateMemorySave(const Params& params) {
  if (Num(params["repo_id"]).Value < 1) return Error("memory_save needs the repo_id it belongs to");
  if (Pstr(params["content"]).empty()) return Error("memory_save needs content");
  // Letter case is left to NoteKind, which takes "Gotcha"; the signals of memory_feedback are
  // matched as written.
  if (const std::string kind = Pstr(params["kind"]); !memkind::NoteKind(kind)) {
    return Errorf("memory kind {} is not writable (note, experience, insight, gotcha, decision, pattern)",
                  ShortQuoted(kind));
  }
  return {};
}

Status ValidateMemoryFeedback(const Params& params) {
  if (Num(params["repo_id"]).Value < 1)
    return Error("memory_feedback needs the repo_id the memory belongs to");
  // Equal answers mean both or neither. Ids 2 and 3 give true and true and are refused, as are two
  // missing ids with false and false; memory_id "2" alone gives true and false and passes. An id
  // of 0 or less counts as not given.
  if ((Num(params["memory_id"]).Value > 0) == (Num(params["fact_id"]).Value > 0)) {
    return Error("memory_feedback needs exactly one of memory_id or fact_id");
  }
  if (const std::string signal = Pstr(params["signal"]); !memkind::FeedbackSignals().contains(signal)) {
    return Errorf("feedback signal {} is not one of helpful, not_helpful, stale, wrong", ShortQuoted(signal));
  }
  return {};
}

Status ValidateWorkflowStart(const Params& params) {
  if (Pstr(params["title"]).empty() || Pstr(params["template"]).empty()) {
    return Error("workflow_start needs a title and a template name");
  }
  if (Num(params["repo_id"]).Value < 1) return Error("workflow_start needs the repo_id it runs in");
  const json::Value& options = params["options"];
  if (options.IsNull()) return {};
  // A text that holds an object, such as "{}", is refused here, unlike the headers and env of
  // mcp_server_add.
  if (!options.IsObject()) return Error("workflow_start options must be an object");
  // An option that is missing or empty passes; `vendor` chooses which of the two lists a given one
  // must be in.
  const auto check = [&](std::string_view key, bool vendor, std::string_view message) -> Status {
    const std::string value = Pstr(options[key]);
    if (value.empty() || (vendor ? Among(kVendors, value) : Among(kGitFlows, value))) return {};
    return Error(std::string(message));
  };
  TRY(check("agent_vendor", true, "agent_vendor must be one of " + Listed(kVendors)));
  TRY(check("git_flow", false, "git_flow must be one of " + Listed(kGitFlows)));
  TRY(check("review_vendor", true, "review_vendor must be one of " + Listed(kVendors)));
  if (const std::string mode = Pstr(options["claude_mode"]);
      !mode.empty() && mode != "max" && mode != "api") {
    return Error("claude_mode must be max (subscription) or api");
  }
  return {};
}

Status ValidateWorkflowTemplate(const Params& params) {
  if (Pstr(params["name"]).empty()) return Error("workflow_template_create needs a name");
  const json::Value& steps = params["steps"];
  if (!steps.IsArray() || steps.Items().empty() || steps.Items().size() > kMaxSteps) {
    return Error("workflow_template_create needs 1 to 24 steps");
  }
  // Steps are counted from 1 in the messages.
  int64_t number = 0;
  for (const json::Value& step : steps.Items()) {
    ++number;
    // A step that is no object gets an empty key and is refused on the next line, so the lookups
    // after that can rely on an object.
    const std::string key = step.IsObject() ? Pstr(step["key"]) : "";
    if (key.empty()) return Errorf("step {} needs a key", number);
    if (const std::string kind = Pstr(step["kind"]);
        kind != "light" && kind != "coding" && kind != "condition") {
      return Errorf("step {} {}: kind must be light, coding or condition", number, Quoted(key));
    }
    const json::Value& vendors = step["vendors"];
    if (vendors.IsNull()) continue;
    if (!vendors.IsArray())
      return Errorf("step {} {}: vendors must be an array of vendor names", number, Quoted(key));
    for (const json::Value& vendor : vendors.Items()) {
      // Aliases are resolved first, so "Claude" passes as "anthropic". The agent_vendor of a task
      // has no such step and must be the id itself.
      if (!Among(kVendors, FanOutVendor(Pstr(vendor)))) {
        return Errorf("step {} {}: vendors are {}", number, Quoted(key), Listed(kVendors));
      }
    }
  }
  return {};
}

// Covers run_script and skill_save; vault_keygen takes no parameters and falls through to success.
Status ValidateLegacy(const Context& ctx, db::Execer* db, std::string_view kind, const Params& params) {
  if (kind == "run_script") {
    const std::string key(Trim(TextParam(params, "script")));
    // Has to come before ScriptMayRun, which lets unknown keys pass.
    if (!scripts::Lookup(key)) {
      return Errorf("unknown script key {} — allowed: {}", ShortQuoted(key), Join(scripts::Keys(), ", "));
    }
    TRY(ScriptMayRun(key));
  } else if (kind == "skill_save") {
    const std::string name = TextParam(params, "name");
    // TextParam does not trim, so the draft is checked with its leading and trailing blanks and
    // line breaks.
    const std::string content = TextParam(params, "content");
    const std::string sha = TextParam(params, "expected_sha256");
    TRY(skills::ValidateSkillDraft(ctx, db, {.Name = name, .Content = content, .ExpectedSHA256 = sha}));
  }
  return {};
}

}  // namespace

// The kinds named here must match the table behind Kinds, or a listed kind would be refused as
// unknown. Only skill_save makes use of `ctx` and `db`.
Status ValidateAction(const Context& ctx, db::Execer* db, std::string_view kind, const Params& params) {
  if (kind == "task_run" || kind == "task_retry" || kind == "task_cancel") return ValidKey(params);
  if (kind == "task_continue") {
    TRY(ValidKey(params));
    if (Pstr(params["message"]).empty()) return Error("task_continue needs the message to send the task");
    return {};
  }
  if (kind == "task_create") return ValidateTaskCreate(params);
  if (kind == "template_create") return ValidateTemplateCreate(params);
  if (kind == "idea_create") {
    if (Pstr(params["title"]).empty()) return Error("idea_create needs a title");
    return {};
  }
  if (kind == "memory_save") return ValidateMemorySave(params);
  if (kind == "memory_feedback") return ValidateMemoryFeedback(params);
  if (kind == "workflow_start") return ValidateWorkflowStart(params);
  if (kind == "workflow_template_create") return ValidateWorkflowTemplate(params);
  if (kind == "mcp_server_add") return ValidateMCPServerAdd(params);
  if (kind == "run_script" || kind == "skill_save" || kind == "vault_keygen")
    return ValidateLegacy(ctx, db, kind, params);
  return Errorf("unknown action kind {}", ShortQuoted(kind));
}

}  // namespace qv::actions
