/*
 * Turns the shared state of one agent call into events, log lines, a command line and failure
 * results. The helpers read the call and change nothing in it, so their answers depend on how far
 * the preparation has come.
 */
#include "runner/invoke/call.h"

#include <utility>
#include <vector>

#include "platform/catalog/models.h"
#include "runner/core/status.h"
#include "runner/invoke/mcp.h"

namespace qv::runner {

bool AgentCall::IsSandboxedCodex() const {
  return Backend().Vendor() == catalog::kOpenAI && !Request.Unsandboxed;
}

void AgentCall::Emit(std::string_view type, const events::Payload& payload) const {
  EmitRun(Ctx, Worker, Request.TaskID, Request.RunID, type, payload);
}

void AgentCall::EmitLine(std::string_view stream, std::string_view line) const {
  EmitLogLine(Ctx, Worker, Request.TaskID, Request.RunID, stream, line);
}

// The attributes reach the worker's log alone; the task's stream shows the bare text as a line of
// stderr.
void AgentCall::Warn(std::string_view text, logging::Attrs attrs) const {
  Log().Warn(text, attrs);
  EmitLine(proc::kStderr, text);
}

// Needs Mount and Pi filled in first: the mount gives the configuration path, extra arguments and
// further disallowed tools, and Pi its package entries.
proc::Argv AgentCall::BuildCommand() const {
  const vendors::CommandOpts opts{
      .Prompt = Request.Prompt,
      .Model = Request.Model,
      .AllowedTools = Request.AllowedTools,
      .SessionID = Request.SessionID,
      .NewSessionID = Request.NewSessionID,
      .PiExtensions = Pi ? Pi->Packages.Entries : std::vector<std::string>(),
      .MaxTurns = Request.MaxTurns,
      .MCPConfigPath = Mount.ConfigPath,
      .DisallowedTools = JoinTools(Request.DisallowedTools, Mount.Disallowed),
      .AddDirs = Request.AddDirs,
      .WorkDir = Request.WorktreePath,
      .ExtraArgs = Mount.ExtraArgs,
      .Unsandboxed = Request.Unsandboxed,
      .Images = Request.Images,
      .TurnImages = Request.TurnImages,
      .Files = Request.Files,
  };
  return Backend().BuildCommand(Ctx, opts);
}

// Keeps the session id of the request, so a caller still has the session to resume; the exit code
// of -1 stands for no real exit.
vendors::AgentResult AgentCall::ErrorResult(std::string text) const {
  return {.SessionID = Request.SessionID, .ExitCode = -1, .Error = std::move(text)};
}

}  // namespace qv::runner
