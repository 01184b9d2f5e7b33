#pragma once

#include <string>
#include <string_view>
#include <vector>

// The prompt of a coding, test or script task. Like all of prompts/, it is made from its input alone.
namespace qv::runner {

// Every text may be empty. A block is inserted as it stands.
struct PromptInput {
  std::string RepoName;
  std::string Branch;
  std::string TaskKey;
  std::string Title;
  std::string Description;
  std::string Acceptance;
  std::string ErrorContext;  // How the previous attempt failed.
  std::string ReferencedRepos;
  std::string Workspace;
  std::string Backlog;
  std::string RepoMap;
  std::string RealitySignal;
  std::string MemoryRecall;
  std::string ApprovedPlan;
  std::string CompactedContext;  // Takes the place of RepoMap, RealitySignal and MemoryRecall.
  bool Continuation = false;     // The agent resumes a session that holds the full prompt.
  bool SkipVerify = false;
  std::string GateBlock;
  std::string SkillBlock;
  std::string GitFlow;
  bool LocalRepo = false;
  std::vector<std::string> CarriedChanges;  // The git status of a local checkout when the task started.
  std::string TaskType;
  bool KelmLanes = false;
  bool ArtifactsLane = false;
  std::string DeliverablesDir;
  std::string Handover;  // For a model that takes over.
};

std::string BuildPrompt(const PromptInput& input);

// The error context as a prompt carries it: marked as untrusted.
std::string EnclosedError(const PromptInput& input);

struct PromptSections {
  std::string Trusted;  // The execution constraints, which name no task.
  std::string Task;

  std::string Joined() const { return Trusted + Task; }
};

// The full prompt in two parts, with `required` at the end of the constraints. A continuation has no parts:
// its text is that of BuildPrompt, and this function does not look at the flag.
PromptSections BuildPromptSections(const PromptInput& input, std::string_view required = {});

}  // namespace qv::runner
