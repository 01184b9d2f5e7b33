/*
 * Mounts the MCP servers for an agent process and reports afterwards which of their tools it
 * called. PrepareMCP runs before the agent starts, and its result has to be stored in the call's
 * Mount, where AuditMCP looks for it. The audit works on text: it searches the agent's raw output,
 * and for Claude the session's transcript too, for tool calls.
 */
#include "runner/invoke/mcp.h"

#include <cstddef>
#include <vector>

#include "backends/vendors/claude/claude.h"
#include "base/text.h"
#include "os/file.h"
#include "os/line_reader.h"
#include "platform/catalog/models.h"
#include "platform/config/config.h"
#include "runner/invoke/mcp_hosts.h"

namespace qv::runner {
namespace {

// A backend driven over RPC gets the mode "none", as does a call without an MCP request; the mount
// is still prepared in that mode.
MCPRequest Wanted(const AgentCall& call) {
  if (call.Request.MCP && !call.Backend().DrivenOverRPC()) return *call.Request.MCP;
  return {.Mode = std::string(mcpreg::kModeNone)};
}

// As far as it can be read.
std::vector<std::string> ReadTranscript(std::string_view session_id) {
  Result<os::File> file = vendors::OpenClaudeTranscript(session_id);
  if (!file) return {};
  std::vector<std::string> lines;
  // A read error ends the loop just as the end of the file does, so the lines before it are kept.
  os::LineReader reader(*file, vendors::kMaxTranscriptLine);
  while (const auto line = reader.Next().value_or(std::nullopt)) lines.emplace_back(*line);
  return lines;
}

// Leaves out the lines that cannot be events, or an index of a flood of short ones would outweigh the output.
std::vector<std::string_view> EventLines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const auto [line, rest, found] = Cut(output, "\n");
    // Blanks before the brace are allowed. The views point into `output`, so its text must outlive
    // them.
    if (TrimLeft(line).starts_with('{')) lines.push_back(line);
    output = rest;
  }
  return lines;
}

}  // namespace

Result<mcpreg::Mount> PrepareMCP(const AgentCall& call) {
  const MCPRequest wanted = Wanted(call);
  const mcpreg::Request request{
      .Pool = &call.Worker.Pool,
      .RepoID = wanted.RepoID,
      .TaskKey = call.Request.TaskKey,
      .CreatedBy = wanted.CreatedBy,
      .Mode = wanted.Mode,
      .ReadOnly = wanted.ReadOnly,
      .Vendor = call.Backend().Vendor(),
      .LogDir = config::Current()->LogRoot(),
      .WritableEnabled = config::MCPWriteToolsEnabled(),
      .CodexHostServers = [&](const Context& ctx) { return CodexHostServers(ctx, call.Request); },
  };
  // The lambda above refers to this function's `call`, so the request must not be kept beyond it.
  mcpreg::Mount mount = TRY(mcpreg::Prepare(call.Ctx, request));
  for (const mcpreg::Event& event : mount.Events) {
    call.Emit(event.Type, event.Payload);
    // A successful mount is published but not logged; the other events are logged as warnings too.
    if (event.Type == mcpreg::kEventServersMounted) continue;
    call.Log().Warn("mcp: " + event.Type,
                    {{"task", call.Request.TaskKey}, {"server", event.Payload["server"].String()}});
  }
  return mount;
}

void AuditMCP(const AgentCall& call, const vendors::AgentResult& result, Time started) {
  if (!call.Mount.HasServers()) return;
  // Declared out here because `lines` will hold views of these strings until the audit below is
  // done.
  std::vector<std::string> transcript;
  // The id comes from the result, not the request: a new session may have got its id during the
  // run. If the transcript cannot be opened, the audit goes by the output alone.
  if (call.Backend().Vendor() == catalog::kAnthropic) transcript = ReadTranscript(result.SessionID);

  std::vector<std::string_view> lines = EventLines(result.RawOutput);
  AppendAll(lines, transcript);
  for (const mcpreg::Call& tool_call : call.Mount.Audit(lines, started)) {
    call.Emit(mcpreg::kEventToolCall, tool_call.Payload());
  }
}

// "Read" with {"a", "b"} gives "Read,a,b". A blank base is dropped, which avoids a leading comma,
// but without extras it is returned unchanged.
std::string JoinTools(std::string_view base, std::span<const std::string> extra) {
  if (extra.empty()) return std::string(base);
  const std::string names = Join(extra, ",");
  return IsBlank(base) ? names : Join({base, names}, ",");
}

}  // namespace qv::runner
