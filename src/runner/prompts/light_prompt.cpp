#include "runner/prompts/light_prompt.h"

#include <fmt/format.h>

#include "base/text.h"
#include "runner/prompts/prompt_text.h"

namespace qv::runner {
namespace {

std::string Ground(const SkillPromptInput& input) {
  if (!input.RepoBlock.empty()) return input.RepoBlock;
  if (input.ReadOnly) {
    return "This is a read/answer non-coding task: there is no code repo, no build/test, and no pull "
           "request. Do not write, edit or delete files.";
  }
  return "Save every deliverable (drafts, research notes, trackers) as files in " +
         ResultPlace(input.ResultDir) +
         ". This is a non-coding task: there is no code repo, no build/test, and no pull request.";
}

std::string HowToFinishSkill(const SkillPromptInput& input) {
  if (input.ReadOnly) {
    return "Put your complete answer in your final message — do not write RESULT.md or any other file, then "
           "stop.";
  }
  return "When done, write a short RESULT.md in " + ResultPlace(input.ResultDir) +
         " summarising what you produced and where, then stop.";
}

}  // namespace

std::string BuildResearchPrompt(const ResearchPromptInput& input) {
  PromptText text;
  text.Line(
      "You are a research assistant. Answer the request below thoroughly and accurately. Use web "
      "search/fetch to gather and verify current information when useful, and cite sources inline.");
  text.Line(fmt::format("Task: {} - {}", input.TaskKey, input.Title));
  text.Line(kCallThemUser);
  if (!input.ResultDir.empty()) text.Block("Result folder: " + input.ResultDir);
  text.Block(input.RepoBlock);
  text.Block(input.Workspace);
  text.Block(input.ReferencedRepos);
  text.Block(input.Backlog);
  text.Section(fmt::format("## Request: {} — {}", input.TaskKey, input.Title),
               Or(input.Request, "(no prompt provided)"));
  text.Block(
      "Put your COMPLETE answer in your final message — it is printed verbatim to the user's Task Log. "
      "You may also save long supporting material as files in " +
      ResultPlace(input.ResultDir) + ", but the final message must stand on its own as the answer.");
  return text.String();
}

std::string BuildSkillPrompt(const SkillPromptInput& input) {
  PromptText text;
  text.Line("You are an autonomous agent working a non-coding task. " + input.Role);
  text.Line(fmt::format("Task: {} - {}", input.TaskKey, input.Title));
  text.Block("Working directory: " + input.WorkDir);
  if (!input.ResultDir.empty()) text.Line("Result folder: " + input.ResultDir);
  text.Line(Ground(input));
  text.Block(input.Workspace);
  text.Block(input.ReferencedRepos);
  text.Block(input.Backlog);
  text.Section(fmt::format("## Task: {} — {}", input.TaskKey, input.Title),
               Or(input.Description, "(no description)"));
  if (!input.Acceptance.empty()) text.Section("## Acceptance criteria", input.Acceptance);
  text.Block(input.Contract);
  text.LineIfAny(input.GateBlock);
  text.Block(HowToFinishSkill(input));
  return text.String();
}

std::string DomainHint(std::string_view domain, const json::Object& metadata) {
  const json::Value& hint = metadata[metadata.Has("hint") ? "hint" : "domain_hint"];
  return Or(hint.String(), fmt::format("a single agent action in the '{}' domain", Or(domain, "generic")));
}

}  // namespace qv::runner
