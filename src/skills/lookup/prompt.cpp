/*
 * Builds the Markdown that tells an agent about skills. A block for one skill is a header, a
 * parameter section and the instructions, joined in that order; called and attached skills differ
 * only in the middle part. The instructions either point at installed files, with the body's
 * relative links rewritten to reach them, or carry the supporting Markdown inline within a byte
 * budget. A catalog has one heading and a short line for each skill. Sections with nothing to say
 * come back empty, so the callers join them without checks.
 */
#include "skills/lookup/prompt.h"

#include <cstddef>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "os/fs.h"
#include "skills/bundle/files.h"

namespace qv::skills {
namespace {

// In bytes, shared by all supporting files of one skill rather than granted to each.
constexpr size_t kInlineBudget = 8192;
constexpr size_t kMaxCatalogDescription = 200;

// Keeps the later lines of a value inside its list entry.
std::string IndentContinuation(std::string_view value) {
  // The CRLF pair has its own entry so that no carriage return is left behind: "a\r\nb" becomes
  // "a", then "b" indented by two blanks.
  return ReplaceEach(value, {{"\r\n", "\n  "}, {"\n", "\n  "}});
}

std::string Header(const Skill& skill) {
  return fmt::format("## Skill: {}\n_{}_\n", skill.Name, skill.Description);
}

// Undeclared values alone are enough to produce the section, so a task's extra values still reach
// the agent when the skill declares no parameters.
std::string BoundParameters(const ParamBinding& binding) {
  if (binding.Bound.empty() && binding.Undeclared.empty()) return {};
  std::string text =
      "\n### Parameters for this call\n"
      "Use these values. Do not ask for them and do not invent others.\n\n";
  for (const SkillParam& param : binding.Bound) {
    // An empty value is spelled out, since a bare `=` would leave the agent to wonder whether
    // something got lost.
    text += fmt::format("- `{}` = {}", param.Name, Or(IndentContinuation(param.Default), "(not provided)"));
    if (!param.Description.empty()) text += "  — " + param.Description;
    text += '\n';
  }
  for (const SkillParam& param : binding.Undeclared) {
    text += fmt::format("- `{}` = {}  — (not declared by this skill)\n", param.Name,
                        IndentContinuation(param.Default));
  }
  // Comes after the lists because it overrides their tone: a gap must stop the agent, not invite a
  // guess.
  if (!binding.Missing.empty()) {
    text += fmt::format(
        "\nMissing required parameter(s): {}. Do NOT guess a value: stop and report which one is missing.\n",
        Join(binding.Missing, ", "));
  }
  return text;
}

// Nothing is bound here, so a required parameter may show its default as well, which
// BoundParameters would withhold.
std::string DeclaredInputs(const std::vector<SkillParam>& params) {
  if (params.empty()) return {};
  std::string text =
      "\n### Declared inputs (not bound)\n"
      "This skill is attached to the task, not called with arguments: take each value from the task itself. "
      "A default applies only when the task gives none.\n\n";
  for (const SkillParam& param : params) {
    std::vector<std::string> notes;
    if (param.Required) notes.emplace_back("required by the skill");
    if (!param.Default.empty()) notes.push_back("default " + IndentContinuation(param.Default));
    text += fmt::format("- `{}`", param.Name);
    if (!notes.empty()) text += fmt::format(" ({})", Join(notes, "; "));
    if (!param.Description.empty()) text += "  — " + IndentContinuation(param.Description);
    text += '\n';
  }
  return text;
}

// The body's links are relative to the skill's folder, but the agent resolves paths from its
// working directory. With `dir` ".claude/skills/s", "./a.md" becomes ".claude/skills/s/a.md" and
// "../b" becomes ".claude/skills/b".
std::string RewriteRelativeLinks(std::string_view body, std::string_view dir) {
  // Captures the target between `](` and `)`. It admits no blanks, so a link with a title after
  // its target does not match and stays as written.
  static const Regex kLink(R"(\]\(([^)\s]+)\))");
  return kLink.ReplaceAllFunc(body, [dir](const RegexMatch& link) {
    const std::string_view target = link[1];
    const bool relative = !target.contains("://") && !target.starts_with('#') && !target.starts_with('/') &&
                          !target.starts_with("mailto:");
    return relative ? fmt::format("]({})", path::kSlash.Join(dir, target)) : link.Str();
  });
}

std::string InlinedSupport(const Skill& skill, const std::vector<std::string>& files) {
  std::string text;
  std::vector<std::string_view> set_aside;
  size_t budget = kInlineBudget;
  for (const std::string& file : files) {
    // The remaining budget is the read limit, so a larger file fails to read and is set aside like
    // one that is not Markdown. The loop goes on, and a smaller file later in the list may still
    // fit.
    const std::optional<std::string> content =
        EndsWithFold(file, ".md") ? os::ReadFile(path::Join(skill.Dir(), file), budget).Optional()
                                  : std::nullopt;
    if (!content) {
      set_aside.push_back(file);
      continue;
    }
    // Charges the size as read, before trimming. It cannot wrap below zero because the read was
    // limited to this same budget.
    budget -= content->size();
    text += fmt::format("\n\n### Supporting file: {}\n{}", file, Trim(*content));
  }
  if (!set_aside.empty()) {
    text += fmt::format(
        "\n\nThis skill also ships {}, which could not be provided in this run — do not improvise their "
        "contents; say so if the instructions depend on them.",
        Join(set_aside, ", "));
  }
  return text;
}

std::string Instructions(const Skill& skill, std::string_view installed_dir) {
  const std::vector<std::string> files = SupportFiles(skill);
  // Without an installed folder the links stay as they are, for there is no path to point them at.
  // With no files, InlinedSupport adds nothing and the body stands alone.
  if (files.empty() || installed_dir.empty()) return "\n" + skill.Body + InlinedSupport(skill, files);
  const std::string dir = path::kWindows.ToSlash(installed_dir);
  return fmt::format(
      "\nSupporting files for this skill are at `{}/` ({}) — read them when the instructions reference them; "
      "never improvise their contents.\n\n{}",
      dir, Join(files, ", "), RewriteRelativeLinks(skill.Body, dir));
}

}  // namespace

std::string RenderCalledSkillBlock(const Skill& skill, const ParamValues& task_values,
                                   const ParamValues& operator_defaults, std::string_view installed_dir) {
  return Header(skill) + BoundParameters(BindParamsWith(skill, task_values, operator_defaults)) +
         Instructions(skill, installed_dir);
}

std::string RenderAttachedSkillBlock(const Skill& skill, std::string_view installed_dir) {
  return Header(skill) + DeclaredInputs(skill.Params) + Instructions(skill, installed_dir);
}

std::string CatalogHeader(std::string_view skills_dir) {
  return fmt::format(
      "## Available skills\nThese skills are installed{}. Load one — with your skill tool, or by "
      "reading its SKILL.md — only when the task clearly matches its description; ignore the rest.\n",
      skills_dir.empty() ? "" : fmt::format(" under `{}/`", path::kWindows.ToSlash(skills_dir)));
}

std::string CatalogLine(const Skill& skill) {
  // The limit counts characters, not bytes, and the marker comes on top of it: 201 characters turn
  // into 200 and "…".
  return fmt::format("- `{}` — {}\n", skill.Name,
                     CapWithMarker(skill.Summary(), kMaxCatalogDescription, "…"));
}

}  // namespace qv::skills
