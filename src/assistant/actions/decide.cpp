#include "assistant/actions/decide.h"

#include <chrono>
#include <deque>
#include <string>

#include "assistant/actions/params.h"
#include "assistant/actions/write.h"
#include "assistant/agent/agent.h"
#include "assistant/chat/model.h"
#include "backends/llm/events.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/proc/stream.h"
#include "platform/scripts/scripts.h"
#include "skills/authoring/save_draft.h"
#include "vault/keygen.h"
#include "vault/redactor.h"

namespace qv::actions {
namespace {

using namespace std::chrono_literals;

constexpr Duration kSettleLimit = 960s;
constexpr Duration kScriptLimit = 900s;
constexpr size_t kScriptWindow = 30;

void Output(const chat::EmitFn& emit, std::string_view text) {
  emit({{"type", "action_output"}, {"text", vault::Redact(text).Text}});
}

Result<std::string> ExecVaultKeygen(const Context& ctx, db::Pool* pool, const logging::Logger& log) {
  const vault::VaultKeygenResult result = TRY(vault::GenerateVaultKey(ctx, pool, log));
  return result.Warning.empty() ? result.Summary : result.Summary + "\n\n" + result.Warning;
}

Result<std::string> ExecScript(const Context& ctx, const Action& action, const chat::EmitFn& emit) {
  const std::string key(Trim(Pstr(action.Parameters["script"])));
  const std::optional<scripts::Script> script = scripts::Lookup(key);
  if (!script) return Errorf("script {} is not on the allow-list", Quoted(key));
  const scripts::Invocation command = TRY(scripts::Command(*script));
  const std::string file = path::Base(command.Argv[command.Argv[0] == "bash" ? 1 : 6]);
  if (script->Detached) {
    // In the state folder's logs, with those of the system that it restarts, never in a checkout's files.
    const std::string root = config::RootDir();
    const std::string log = path::Join(os::Abs(root).value_or(root), "logs", "deploy.log");
    const proc::Detached started = TRY(proc::SpawnDetached(command.Argv, command.WorkDir, log, ""));
    const std::string text = fmt::format(
        "{} started detached (pid {}).\nIt takes this worker down and brings it back, so the output "
        "continues in "
        "{} rather than here.",
        file, started.ID, log);
    Output(emit, text + "\n");
    return text;
  }
  const CancelScope limited = ctx.WithTimeout(kScriptLimit);
  Result<std::unique_ptr<proc::Stream>> started =
      proc::RunStreamed(limited, command.Argv, 0, {.WorkDir = command.WorkDir});
  if (!started) return Errorf("could not start {}: {}", file, started.error().Message());
  std::unique_ptr<proc::Stream> stream = std::move(*started);
  std::deque<std::string> window;
  std::optional<int> exit_code;
  for (Result<proc::Line> line = stream->C().Receive(Context::Background()); line;
       line = stream->C().Receive(Context::Background())) {
    const std::string text(TrimRight(line->Text, "\r\n"));
    if (line->Channel == proc::kExit) {
      exit_code = ParseInt(text).value_or(-1);
      continue;
    }
    Output(emit, text + "\n");
    window.push_back(vault::Redact(text).Text);
    if (window.size() > kScriptWindow) window.pop_front();
  }
  stream->Close();
  const std::string last = Join(window, "\n");
  // A stream that the limit cut off has no exit line: that is no success.
  if (!exit_code) {
    return Errorf("{} did not finish within {} and was stopped. Last lines:\n{}", file,
                  FormatDuration(kScriptLimit), last);
  }
  if (*exit_code != 0) return Errorf("{} exited {}:\n{}", file, *exit_code, last);
  return fmt::format("{} completed (exit 0). Last lines:\n{}", file, last);
}

}  // namespace

Result<std::string> Execute(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                            const Action& action, const chat::EmitFn& emit) {
  if (std::optional<Result<std::string>> written =
          ExecWrite(ctx, pool, log, action.Kind, action.Parameters)) {
    return std::move(*written);
  }
  if (action.Kind == "run_script") return ExecScript(ctx, action, emit);
  if (action.Kind == "skill_save") {
    const std::string name = TextParam(action.Parameters, "name");
    const std::string content = TextParam(action.Parameters, "content");
    const std::string sha = TextParam(action.Parameters, "expected_sha256");
    return skills::SaveSkillDraft(ctx, pool, log, {.Name = name, .Content = content, .ExpectedSHA256 = sha});
  }
  if (action.Kind == "vault_keygen") return ExecVaultKeygen(ctx, pool, log);
  return Errorf("this worker cannot execute {}", Quoted(action.Kind));
}

std::string Settle(const Context& ctx, db::Pool* pool, const logging::Logger& log, const Action& action,
                   const chat::EmitFn& emit) {
  const std::string kind = "`" + action.Kind + "`";
  if (action.Decision == "reject") {
    Output(emit, "Rejected — nothing was run.\n");
    return "SYSTEM: the user REJECTED your proposed action " + kind + " (" + action.Summary +
           "). Nothing ran. Do not propose it again or attempt it another way; acknowledge briefly and offer "
           "an "
           "alternative only if they ask.";
  }
  Output(emit, "▶ " + action.Summary + "\n");
  const Result<std::string> result = Execute(ctx, pool, log, action, emit);
  if (!result) {
    const std::string error = vault::Redact(result.error().Message()).Text;
    Output(emit, "\n✗ " + error + "\n");
    return "SYSTEM: the user APPROVED your proposed action " + kind + " and it FAILED.\n\nError:\n" + error +
           "\n\nTell the user what failed and what would fix it, in two sentences at most. Do not retry "
           "without "
           "asking.";
  }
  const std::string text = vault::Redact(*result).Text;
  Output(emit, "\n✓ " + text + "\n");
  return "SYSTEM: the user APPROVED your proposed action " + kind +
         " and it has now been executed.\n\nResult:\n" + text +
         "\n\nConfirm to the user what changed, in two sentences at most, and name anything they must still "
         "do "
         "themselves. Do not propose another action unless they ask.";
}

void RunDecision(const Context& request_ctx, db::Pool* pool, const logging::Logger& log, const Action& action,
                 bool follow_up, const chat::EmitFn& emit, chat::Sessions& sessions) {
  emit({{"type", "session"},
        {"session_id", action.SessionID},
        {"engine", "agent"},
        {"vendor", ""},
        {"model", ""}});
  // The action finishes even when the operator closes the panel.
  const CancelScope settling = request_ctx.Detached().WithTimeout(kSettleLimit);
  const std::string message = Settle(settling, pool, log, action, emit);
  const auto done = [&] { emit({{"type", "done"}}); };
  if (!follow_up) return done();
  const std::string cli_session = sessions.CLISessionFor(action.SessionID).value_or("");
  if (cli_session.empty()) {
    emit(llm::NoticeEvent(
        action.Decision == "reject"
            ? "Nothing ran, and the agent conversation could not be resumed — ask again to keep "
              "going."
            : "The action ran, but the agent conversation could not be resumed — ask again to keep "
              "going."));
    return done();
  }
  const chat::AssistantLLM choice = chat::ReadAssistantLLM(request_ctx, pool);
  const std::function<void()> detach = sessions.RegisterEmitter(action.SessionID, emit);
  Result<std::string> resumed = agent::RunAssistantAgent(request_ctx, emit, pool,
                                                         {.SessionID = action.SessionID,
                                                          .CLISessionID = cli_session,
                                                          .Vendor = choice.Vendor,
                                                          .Model = choice.Model,
                                                          .Mode = choice.Mode,
                                                          .Message = message});
  detach();
  if (resumed) {
    sessions.RememberCLISession(action.SessionID, *resumed);
    return;
  }
  const std::string error = vault::Redact(resumed.error().Message()).Text;
  log.Warn("assistant action follow-up failed", {{"action", action.ID}, {"err", error}});
  emit(llm::NoticeEvent((action.Decision == "reject" ? "Nothing ran; " : "The action finished; ") +
                        std::string("the agent could not be resumed to comment on it (") + error + ")."));
  done();
}

}  // namespace qv::actions
