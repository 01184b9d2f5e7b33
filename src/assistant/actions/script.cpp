/*
 * Runs one allow-listed script for an approved action and reports its output. ExecScript looks the
 * key up, asks ScriptMayRun, and then takes one of two paths: a detached script is launched and
 * its log file named, while any other is read line by line until its stream ends. A Mask built
 * before the start filters the output lines before they are emitted or kept for the result.
 */
#include "assistant/actions/script.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "assistant/actions/params.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/proc/proc.h"
#include "platform/proc/stream.h"
#include "platform/scripts/scripts.h"
#include "vault/key_files.h"
#include "vault/redactor.h"

namespace qv::actions {
namespace {

using namespace std::chrono_literals;

constexpr Duration kScriptLimit = 900s;
constexpr size_t kScriptWindow = 30;

// The vault's values and the worker's own secrets, read as they are when the script starts.
class Mask {
 public:
  Mask() {
    const auto settings = config::Current();
    own_.RegisterNamed("INTERNAL_API_TOKEN", settings->InternalAPIToken);
    own_.RegisterNamed("VAULT_ENCRYPTION_KEY", vault::CurrentKeyText().Text);
    // The key text in use, registered above, and the settings of these names are read separately
    // and may differ, so both are registered.
    for (const std::string_view name :
         {"VAULT_ENCRYPTION_KEY", "VAULT_ENCRYPTION_KEY_OLD", "PGPASSWORD", "BACKUP_PASSPHRASE"}) {
      own_.RegisterNamed(name, config::Get(name));
    }
    own_.RegisterNamed("BACKUP_PASSPHRASE", os::Getenv("QUORVANTELISK_BACKUP_PASSPHRASE"));
    if (const Result<db::ConnConfig> database = db::ConnConfig::Parse(settings->NormalizedDatabaseURL())) {
      // The password is registered by itself, so that it is also found outside the full URL.
      own_.RegisterNamed("DATABASE_URL", database->Get("password"));
    }
  }

  std::string operator()(std::string_view text) const {
    const std::string known = vault::Redact(text).Text;
    // Matches are positions in the text that was searched, so both calls take the result of the
    // vault's pass and not the original text.
    return vault::ReplaceMatches(known, own_.FindMatches(known)).Text;
  }

 private:
  vault::Redactor own_;
};

// Either source is enough, and a text of blanks counts as unset.
bool HasBackupPassphrase() {
  return !IsBlank(os::Getenv("QUORVANTELISK_BACKUP_PASSPHRASE")) ||
         !IsBlank(config::Get("BACKUP_PASSPHRASE"));
}

}  // namespace

// Only "backup" has a condition. An unknown key passes as well, so callers look the key up first.
Status ScriptMayRun(std::string_view key) {
  if (key == "backup" && !HasBackupPassphrase()) {
    return Error(
        "no backup passphrase is set, so the archive would not be protected, and it holds .env with the API "
        "keys, the database password and the token — set BACKUP_PASSPHRASE, 8 characters or more, in the "
        "state folder's .env, then ask again");
  }
  return {};
}

Result<std::string> ExecScript(const Context& ctx, const Action& action, const chat::EmitFn& emit) {
  const std::string key(Trim(Pstr(action.Parameters["script"])));
  const std::optional<scripts::Script> script = scripts::Lookup(key);
  if (!script) return Errorf("script {} is not on the allow-list", Quoted(key));
  // Asked again at run time, since the passphrase may have gone after the proposal was validated.
  TRY(ScriptMayRun(key));
  const scripts::Invocation command = TRY(scripts::Command(*script));
  // The file name used in messages is taken from index 1 after "bash" and from index 6 otherwise,
  // so this line depends on the argument layout that scripts::Command returns.
  const std::string file = path::Base(command.Argv[command.Argv[0] == "bash" ? 1 : 6]);
  const Mask mask;
  // Expects text that is already masked.
  const auto show = [&](std::string masked) {
    emit({{"type", "action_output"}, {"text", std::move(masked)}});
  };
  if (script->Detached) {
    // In the state folder's logs, with those of the system that it restarts, never in a checkout's files.
    const std::string root = config::RootDir();
    const std::string log = path::Join(os::Abs(root).value_or(root), "logs", "deploy.log");
    const proc::Detached started =
        TRY(proc::SpawnDetached(command.Argv, command.WorkDir, log, "", scripts::Environment()));
    const std::string text = fmt::format(
        "{} started detached (pid {}).\nIt takes this worker down and brings it back, so the output "
        "continues in {} rather than here.",
        file, started.ID, log);
    show(mask(text) + "\n");
    return mask(text);
  }
  const CancelScope limited = ctx.WithTimeout(kScriptLimit);
  Result<std::unique_ptr<proc::Stream>> started = proc::RunStreamed(
      limited, command.Argv, 0, {.WorkDir = command.WorkDir, .Env = scripts::Environment()});
  if (!started) return Errorf("could not start {}: {}", file, mask(started.error().Message()));
  std::unique_ptr<proc::Stream> stream = std::move(*started);
  std::deque<std::string> window;
  std::optional<int> exit_code;
  // Receives under a background context, so that lines still waiting when the limit strikes are
  // read too. The limit reaches the process through RunStreamed, and the loop ends when the stream
  // does.
  for (Result<proc::Line> line = stream->C().Receive(Context::Background()); line;
       line = stream->C().Receive(Context::Background())) {
    const std::string text(TrimRight(line->Text, "\r\n"));
    if (line->Channel == proc::kExit) {
      // The exit code arrives as a line on its own channel and is not shown. One that cannot be
      // read becomes -1 and so counts as a failure.
      exit_code = ParseInt(text).value_or(-1);
      continue;
    }
    std::string masked = mask(text);
    show(masked + "\n");
    window.push_back(std::move(masked));
    // Only the last 30 lines go into the result; the earlier ones have already been emitted.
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

}  // namespace qv::actions
