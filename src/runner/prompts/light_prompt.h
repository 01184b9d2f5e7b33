#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

// The prompts of tasks that run without the coding pipeline.
namespace qv::runner {

struct ResearchPromptInput {
  std::string TaskKey;
  std::string Title;
  std::string Request;
  std::string ResultDir;
  std::string RepoBlock;
  std::string Workspace;
  std::string ReferencedRepos;
  std::string Backlog;
};

std::string BuildResearchPrompt(const ResearchPromptInput& input);

struct SkillPromptInput {
  std::string TaskKey;
  std::string Title;
  std::string Description;
  std::string Acceptance;
  std::string Role;  // Completes the first line.
  std::string WorkDir;
  std::string ResultDir;
  std::string Contract;  // The skill's block, or the administrator's contract.
  std::string GateBlock;
  std::string RepoBlock;
  std::string Workspace;
  std::string ReferencedRepos;
  std::string Backlog;
  bool ReadOnly = false;  // The run's tools write no files.
};

std::string BuildSkillPrompt(const SkillPromptInput& input);

// A role: the "hint" of the metadata, without one its "domain_hint", else a sentence about the domain.
std::string DomainHint(std::string_view domain, const json::Object& metadata = {});

}  // namespace qv::runner
