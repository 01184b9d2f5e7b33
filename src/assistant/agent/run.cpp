/*
 * Carries out one agent turn: it prepares a temporary folder with the tool server's configuration
 * and the skills, starts the vendor's command-line program there and relays its output as events.
 * RunAssistantAgent passes the lines to ReadLine, which emits events and notes in Reading what the
 * verdict needs. An error result ends the turn at once; a crash or a silent run is recognised
 * after the output has ended. The session returned is meant to come back as CLISessionID in the
 * next request.
 */
#include <deque>
#include <string>
#include <utility>

#include "assistant/agent/agent.h"
#include "backends/billing/billing.h"
#include "backends/llm/delta_tracker.h"
#include "backends/vendors/registry.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/proc/stream.h"
#include "vault/redactor.h"

namespace qv::agent {
namespace {

constexpr int64_t kMaxTurns = 24;
// Bounds the standard error kept for an error message to the newest lines: after seven, the third
// to the seventh remain.
constexpr size_t kKeptStderr = 5;
constexpr std::string_view kMCPProgram = "quorvantelisk-mcp";

// What a run has read of the program's output so far.
struct Reading {
  std::string CLISession;
  bool Emitted = false;  // An event other than usage.
  // Set by a result line whose subtype is "success" or missing; it excuses a non-zero exit
  // afterwards.
  bool Succeeded = false;
  // Empty until the exit line arrives. A status that does not read as a number is stored as -1 and
  // so counts as a crash.
  std::optional<int> ExitCode;
  std::deque<std::string> Stderr;
};

// Handles one line of standard output; an error ends the run.
Status ReadLine(std::string_view text, llm::AnthropicDeltaTracker& tracker, Reading& reading,
                const chat::EmitFn& emit) {
  const Result<json::Value> parsed = json::Parse(text);
  // Stray output that is not a JSON object is passed over instead of ending the run.
  if (!parsed || !parsed->IsObject()) return {};
  const json::Value& line = *parsed;
  if (const std::string& session = line["session_id"].String(); !session.empty())
    reading.CLISession = session;
  const std::string& type = line["type"].String();
  const auto relay = [&](json::Object event) {
    reading.Emitted = true;
    emit(std::move(event));
  };
  if (type == "stream_event") {
    if (line["event"].IsObject()) {
      if (std::optional<llm::ChatStreamEvent> event = tracker.Handle(line["event"])) relay(std::move(*event));
    }
  } else if (type == "user") {
    for (json::Object& event : ToolResultEvents(line)) {
      // A tool may have read something that contains a secret, so its result is redacted before it
      // reaches the caller.
      event.Set("content", vault::Redact(event["content"].String()).Text);
      relay(std::move(event));
    }
  } else if (type == "result") {
    // Sent with emit and not with relay, so that usage alone does not pass for output. It comes
    // before the subtype check, so that a failed run still reports its usage.
    if (line["usage"].IsObject()) emit({{"type", "usage"}, {"usage", line["usage"]}});
    const std::string& subtype = line["subtype"].String();
    // The program's own text is preferred: "error_max_turns" with an empty result gives "agent run
    // ended: error_max_turns"; with a result, that text alone is the error.
    if (!subtype.empty() && subtype != "success") {
      const std::string& result = line["result"].String();
      return Error(result.empty() ? "agent run ended: " + subtype : result);
    }
    reading.Succeeded = true;
  }
  return {};
}

std::string Prompt(const chat::AssistantAgentRequest& request) {
  // A resumed session already has the system prompt from its first turn, so only the new message
  // is sent.
  const std::string prompt = request.CLISessionID.empty() && !IsBlank(request.SystemPrompt)
                                 ? request.SystemPrompt + "\n\n---\n\n" + request.Message
                                 : request.Message;
  // The agent's provider sees nothing that the vault holds.
  return vault::Redact(prompt).Text;
}

}  // namespace

Result<std::string> Engine::RunAgent(const Context& ctx, db::Pool* pool, const logging::Logger& /*log*/,
                                     const chat::AssistantAgentRequest& request,
                                     const chat::EmitFn& emit) const {
  return RunAssistantAgent(ctx, emit, pool, request);
}

Result<std::string> MCPBinary() {
  if (const std::string configured = Trim(os::Getenv("QUORVANTELISK_MCP_BIN")); !configured.empty()) {
    if (os::Exists(configured)) return configured;
  }
  if (const Result<std::string> self = os::Executable(); self) {
    const std::string dir = path::Dir(*self);
    for (const std::string& name : {std::string(kMCPProgram), std::string(kMCPProgram) + ".exe"}) {
      if (const std::string beside = path::Join(dir, name); os::Exists(beside)) return beside;
    }
  }
  if (const std::optional<std::string> found = proc::LookPath(kMCPProgram)) return *found;
  return Error("quorvantelisk-mcp binary not found beside the worker");
}

Result<std::string> WriteMCPConfig(std::string_view dir, std::string_view server, std::string_view session_id,
                                   std::optional<int64_t> repo_id) {
  // Holding the pointer keeps one snapshot alive, so the ports and the token come from the same
  // settings even if these are replaced meanwhile.
  const std::shared_ptr<const config::Settings> settings = config::Current();
  json::Object env{
      {"QUORVANTELISK_WORKER_URL", fmt::format("http://127.0.0.1:{}", settings->WorkerPort)},
      {"QUORVANTELISK_ASSISTANT_SESSION", session_id},
      {"QUORVANTELISK_WEB_URL",
       fmt::format("http://127.0.0.1:{}", settings->WebPort == 0 ? 3200 : settings->WebPort)},
  };
  if (repo_id) env.Set("QUORVANTELISK_REPO_ID", std::to_string(*repo_id));
  // A blank token is left out, so the tool server finds no variable instead of an empty one.
  if (const std::string token(Trim(settings->InternalAPIToken)); !token.empty())
    env.Set("QUORVANTELISK_TOKEN", token);
  const json::Object config{
      {"mcpServers",
       json::Object{{"agent", json::Object{{"command", server}, {"args", json::Array{}}, {"env", env}}}}}};
  const std::string file = path::Join(dir, "mcp.json");
  TRY(os::WriteFile(file, json::Encode(config), os::kPrivateFile));
  return file;
}

Result<std::string> RunAssistantAgent(const Context& ctx, const chat::EmitFn& emit, db::Pool* pool,
                                      const chat::AssistantAgentRequest& request) {
  if (IsBlank(request.SessionID)) return Error("an agent turn needs an assistant session");
  const vendors::Backend& backend = vendors::Get(request.Vendor);
  const std::string mode =
      IsBlank(request.Mode) ? std::string(billing::kModeMax) : billing::Normalize(request.Mode);
  // Both programs are looked up before the folder is made, so a missing one leaves nothing to
  // remove.
  if (backend.ResolveBin().empty()) return Errorf("{} CLI not installed", backend.CLIBin());
  const std::string server = TRY(MCPBinary());

  const std::string dir = TRY(os::MkdirTemp("", "agent-assistant-*"));
  // Runs on each return from here on, including those hidden in TRY. A failed removal is ignored
  // and does not alter the turn's result.
  const ScopeExit remove_dir([&] { os::RemoveAll(dir).Ignore(); });
  const std::string mcp_config = TRY(WriteMCPConfig(dir, server, request.SessionID, request.RepoID));
  auto [allowed, refused] = AssistantToolLists();
  if (InstallAssistantSkills(ctx, dir, backend.Vendor(), pool) > 0) allowed += ",Skill";

  const std::string prompt = Prompt(request);
  const proc::Argv argv = backend.BuildCommand(
      ctx, {.Prompt = prompt,
            .Model = request.Model,
            .AllowedTools = allowed,
            .SessionID = request.CLISessionID,
            .MaxTurns = kMaxTurns,
            .MCPConfigPath = mcp_config,
            .StreamJSON = true,
            .ExtraArgs = {"--permission-mode", "default", "--disallowedTools", refused}});
  std::unique_ptr<proc::Stream> stream = TRY(proc::RunStreamed(ctx, argv, 0,
                                                               {.WorkDir = dir,
                                                                .Env = backend.BuildEnv(mode),
                                                                .Stdin = backend.StdinPayload(prompt),
                                                                .EndsWithParent = true}));
  // The stream goes before the folder: closing it ends the program, which may still be writing there.
  const ScopeExit close_stream([&] { stream->Close(); });

  llm::AnthropicDeltaTracker tracker;
  Reading reading;
  // Receives without the caller's context: after a cancel the loop still reads until the stream
  // ends, so late lines and the exit status can be taken in.
  for (Result<proc::Line> line = stream->C().Receive(Context::Background()); line;
       line = stream->C().Receive(Context::Background())) {
    if (line->Channel == proc::kStderr) {
      if (std::string text(Trim(line->Text)); !text.empty()) {
        reading.Stderr.push_back(std::move(text));
        if (reading.Stderr.size() > kKeptStderr) reading.Stderr.pop_front();
      }
      continue;
    }
    if (line->Channel == proc::kExit) reading.ExitCode = ParseInt(Trim(line->Text)).value_or(-1);
    // The exit line passes through here as well: its text, such as "3", is valid JSON but no
    // object, so ReadLine ignores it.
    TRY(ReadLine(Trim(line->Text), tracker, reading, emit));
  }
  const std::string stderr_text = Join(reading.Stderr, "; ");
  // A program that crashed after some output has not answered, unless it reported success first. One that the
  // caller stopped is let be.
  if (reading.ExitCode.value_or(0) != 0 && !reading.Succeeded && !ctx.Done()) {
    return Errorf("the agent exited with status {}{}", *reading.ExitCode,
                  stderr_text.empty() ? "" : ": " + stderr_text);
  }
  if (!reading.Emitted) return Error(stderr_text.empty() ? "the agent produced no output" : stderr_text);
  // The last event, sent only when no error is returned. A run that the caller stopped after some
  // output gets it too.
  emit({{"type", "done"}});
  return reading.CLISession;
}

}  // namespace qv::agent
