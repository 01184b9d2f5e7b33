/*
 * Answers `/skill` with Markdown by joining two sources: the skills discovered in the libraries
 * and their rows in the database. SkillCommand loads both afresh on each known subcommand, then
 * lists the skills, shows one, or prepares a run. The database side may be missing without
 * stopping list or show, but a run needs the row's id. Preparing a run files nothing: Run returns
 * a link to a prefilled form and the matching JSON for the user to submit.
 */
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "assistant/commands/commands.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "skills/bundle/files.h"
#include "skills/library/discovery.h"
#include "skills/library/source.h"
#include "skills/lookup/params.h"

namespace qv::commands {
namespace {

// What the database knows about a discovered skill. A skill without one of these is listed as "not
// synced" and cannot be run.
struct Registration {
  int64_t ID = 0;
  bool Enabled = false;
};

// Maps skill names to their rows. A null pool or a failed query gives an empty map rather than an
// error, so the list still works but marks its skills "not synced", and Run reports the skill as
// not registered.
std::map<std::string, Registration, std::less<>> Registered(const Context& ctx, db::Pool* pool) {
  std::map<std::string, Registration, std::less<>> rows;
  if (pool == nullptr) return rows;
  const auto read =
      pool->Query<std::tuple<int64_t, std::string, bool>>(ctx, "SELECT id, name, enabled FROM skills");
  if (!read) return rows;
  for (const auto& [id, name, enabled] : *read) rows.insert_or_assign(name, Registration{id, enabled});
  return rows;
}

// Required parameters get a star, so a required `repo` and an optional `branch` read `repo*,
// branch`.
std::string ParamList(const std::vector<skills::SkillParam>& params) {
  if (params.empty()) return "—";
  std::vector<std::string> names;
  for (const skills::SkillParam& param : params) names.push_back(param.Name + (param.Required ? "*" : ""));
  return Join(names, ", ");
}

// Only the requested name is lower-cased, so this relies on skill names being stored in lower
// case. The result points into `found`, which must outlive it.
const skills::Skill* Find(const skills::Discovered& found, std::string_view name) {
  const std::string lower = ToLower(name);
  for (const skills::Skill& skill : found.Skills) {
    if (skill.Name == lower) return &skill;
  }
  return nullptr;
}

// `filter` must arrive in lower case, because it is searched for in lower-cased text. It is
// matched as one piece against the name, a space and the description, so `git commit` finds those
// words only side by side and in that order.
std::string List(const skills::Discovered& found,
                 const std::map<std::string, Registration, std::less<>>& registered,
                 const std::string& filter) {
  std::string text;
  int64_t matches = 0;
  for (const skills::Skill& skill : found.Skills) {
    if (!filter.empty() && ToLower(skill.Name + " " + skill.Description).find(filter) == std::string::npos)
      continue;
    // The table header waits for the first match, so a search that finds nothing returns just the
    // message below.
    if (matches++ == 0) text += "| skill | description | parameters | |\n|---|---|---|---|\n";
    std::vector<std::string> flags;
    if (skill.UserInvoked) flags.emplace_back("user-invoked");
    if (skill.Source != "local") flags.push_back(skill.Source);
    const auto registration = registered.find(skill.Name);
    if (registration == registered.end()) {
      flags.emplace_back("not synced");
    } else if (!registration->second.Enabled) {
      flags.emplace_back("disabled");
    }
    text += fmt::format("| `/{}` | {} | {} | {} |\n", skill.Name, MDCell(skill.Description),
                        ParamList(skill.Params), Join(flags, ", "));
  }
  if (matches == 0) {
    return filter.empty() ? "No skills yet — create one on the **Skills** page, or add a library there."
                          : fmt::format("No skill matches {}.", Quoted(filter));
  }
  text += fmt::format("\n{} skill(s)", matches);
  if (!found.Shadowed.empty()) {
    text += fmt::format("; {} shadowed by a same-named skill in an earlier library", found.Shadowed.size());
  }
  return text + ". `/skill show <name>` for details, `/skill run <name> key=value` to prefill a task.";
}

std::string ShowSkill(const skills::Skill& skill) {
  std::string text = fmt::format("### /{}\n{}\n\n- library: {}", skill.Name, skill.Description, skill.Source);
  if (!skill.RelPath.empty()) text += " (`" + skill.RelPath + "`)";
  text += "\n";
  if (skill.UserInvoked) text += "- user-invoked: an agent never picks it on its own\n";
  if (!skill.ArgumentHint.empty()) text += "- argument hint: " + skill.ArgumentHint + "\n";
  if (skill.Git) text += "- git-capable: may commit/branch/merge in the task's repository, never push\n";
  if (!skill.Vendors.empty()) text += "- vendors: " + Join(skill.Vendors, ", ") + "\n";
  if (const std::vector<std::string> calls = skills::SkillRequires(skill); !calls.empty()) {
    text += "- calls: " + Join(calls, ", ") + "\n";
  }
  if (const std::vector<std::string> files = skills::SupportFiles(skill); !files.empty()) {
    text += "- files: " + Join(files, ", ") + "\n";
  }
  if (!skill.Params.empty()) {
    text += "\n| parameter | required | default | description |\n|---|---|---|---|\n";
    for (const skills::SkillParam& param : skill.Params) {
      text += fmt::format("| `{}` | {} | {} | {} |\n", param.Name, param.Required ? "yes" : "",
                          MDCell(param.Default), MDCell(param.Description));
    }
  }
  return text;
}

// Checks that the skill is registered and enabled, parses the key=value words, and describes the
// task twice: as a link to the form and as a JSON body. `skill_id` comes from the row, which is
// why an unregistered skill stops here.
Result<std::string> Run(const Context& ctx, const CommandDeps& deps, const skills::Skill& skill,
                        const std::map<std::string, Registration, std::less<>>& registered,
                        std::span<const std::string> args) {
  const auto registration = registered.find(skill.Name);
  if (registration == registered.end()) {
    return Errorf(
        "{} is not registered yet — press Sync on the Skills page first; here, register it with `POST "
        "/internal/skills/sync`",
        Quoted(skill.Name));
  }
  if (!registration->second.Enabled) return Errorf("{} is disabled", Quoted(skill.Name));
  std::map<std::string, std::string, std::less<>> values;
  for (const std::string& arg : args) {
    // Splits at the first `=`, so `query=a=b` sets `query` to `a=b`. The key is trimmed and the
    // value is kept as typed, even when empty. A blank key is refused, and a repeated key keeps
    // its last value.
    const size_t equals = arg.find('=');
    if (equals == std::string::npos || IsBlank(arg.substr(0, equals))) {
      return Errorf("arguments are key=value, got {}", Quoted(arg));
    }
    values.insert_or_assign(std::string(Trim(arg.substr(0, equals))), arg.substr(equals + 1));
  }
  json::Object task = json::Object::Ordered(
      {{"task_type", "skill"}, {"title", "/" + skill.Name}, {"skill_id", registration->second.ID}});
  if (!values.empty()) {
    json::Object params;
    for (const auto& [key, value] : values) params.Set(key, value);
    task.Set("skill_params", std::move(params));
  }
  // The binding serves only to name the parameters still missing. The stored defaults go into that
  // check, but the task and the link carry just the values the user typed.
  skills::ParamValues given;
  for (const auto& [key, value] : values) given.insert_or_assign(key, value);
  const skills::ParamBinding binding = skills::BindParamsWith(
      skill, given, skills::LoadSkillParamDefaults(ctx, deps.Pool, deps.Log).For(skill));
  std::string query = "skillId=" + std::to_string(registration->second.ID);
  // The values are encoded as JSON first and escaped second, so an `&` or `=` inside a value
  // cannot split the query: `{"a":"1"}` becomes `%7B%22a%22%3A%221%22%7D`.
  if (!values.empty()) query += "&skillParams=" + url::QueryEscape(json::Encode(values));
  // The doubled braces around `id` are fmt's escape and print as a literal `{id}`.
  std::string text = fmt::format(
      "[Open the New Task form for /{}](/tasks/new?{}) — prefilled, nothing is submitted until you press "
      "Create.\n\nHere, file the task with `POST /api/tasks` of the stand-in, with a `repo_id` if it works "
      "on a repository, and queue it with `POST /api/tasks/{{id}}/enqueue`; nothing is filed until you "
      "do:\n\n```json\n{}\n```",
      skill.Name, query, json::EncodeIndented(task));
  if (!binding.Missing.empty()) text += "\n\nStill required: " + Join(binding.Missing, ", ") + ".";
  return text;
}

}  // namespace

Result<std::string> SkillCommand(const Context& ctx, const CommandDeps& deps,
                                 const std::vector<std::string>& args) {
  const std::string word = args.empty() ? "list" : ToLower(args[0]);
  const Subcommand* sub = FindSubcommand(CommandKind::kSkill, word);
  if (sub == nullptr) return Errorf("unknown /skill subcommand {} — try list, show or run", Quoted(word));
  // A view into `args`, so nothing is copied. The empty case is separate because `subspan(1)` of
  // an empty span is undefined.
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  const skills::Discovered found =
      skills::DiscoverSkillsFrom(ctx, skills::LoadSkillSources(ctx, deps.Pool), skills::Bodies::kDrop);
  const auto registered = Registered(ctx, deps.Pool);
  // Handled before the word count check, as the words after `list` form a free-text filter:
  // `/skill list Git Commit` searches for `git commit`.
  if (sub->Name == "list") return List(found, registered, ToLower(Join(rest, " ")));
  if (!sub->Takes(rest.size())) {
    return Error(sub->Name == "show" ? "usage: /skill show <name>" : "usage: /skill run <name> key=value …");
  }
  const skills::Skill* skill = Find(found, rest[0]);
  if (skill == nullptr) return Errorf("no skill named {}", Quoted(rest[0]));
  if (sub->Name == "show") return ShowSkill(*skill);
  // Drops the skill's name, leaving only the key=value words for Run.
  return Run(ctx, deps, *skill, registered, rest.subspan(1));
}

}  // namespace qv::commands
