#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/backend.h"
#include "base/collections.h"
#include "gitops/auth.h"

namespace qv::runner {

// What a run asks of the MCP mount.
struct MCPRequest {
  int64_t RepoID = 0;
  std::string CreatedBy;
  std::string Mode;
  bool ReadOnly = false;  // Only tools of the read class.
};

// One request to run an agent program.
struct AgentInvocation {
  // The caller walks a rotation profile, and wants a rate limit reported instead of waited out.
  bool RotationManaged = false;
  const vendors::Backend* Backend = nullptr;  // Required.
  std::string WorktreePath;
  std::string Prompt;
  std::string Model;
  std::string AllowedTools;     // Separated by commas, as is DisallowedTools.
  std::string SessionID;        // A session to resume.
  std::string NewSessionID;     // For a new session, if the backend accepts a preset id.
  int64_t TimeoutMinutes = 60;  // Of active time, for each start of the program.
  int64_t TaskID = 0;
  int64_t RunID = 0;       // 0 for none.
  std::string ClaudeMode;  // The billing mode.
  std::optional<int64_t> MaxTurns;
  std::string TaskKey;       // Without it the agent gets neither the worker's address nor hidden secrets.
  bool HasRepoRefs = false;  // The prompt refers to repositories that the agent reaches through the worker.
  std::vector<std::string> AddDirs;
  std::vector<std::string> ReadDirs;  // To read and no more: the referenced repositories' checkouts.
  std::vector<std::string> Images;
  std::vector<std::string> TurnImages;
  std::vector<std::string> Files;
  StringMap<std::string> SecretEnv;  // Plain and hidden alike.
  bool Unsandboxed = false;
  std::optional<gitops::AgentPush> GitPush;
  std::string DisallowedTools;
  StringMap<std::string> Env;
  std::optional<MCPRequest> MCP;  // Without it no server is mounted.
  // Gets the operator's messages that a Pi run took but did not deliver.
  std::function<void(std::string_view text)> OnUndelivered;
};

}  // namespace qv::runner
