/*
 * Answers a slash command by looking its word up in one table, which gives the function to run,
 * whether it needs the database and which arguments it accepts. Dispatch checks the word, then the
 * arguments, then the database, and only then calls the function with a Call made of the context,
 * the Commands object and the arguments. DispatchSafe wraps this: a reply passes through the
 * redactor, and an error or a crash becomes a log line and the empty reply.
 */
#include "messaging/telegram/commands.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "messaging/telegram/command_call.h"
#include "messaging/telegram/markdown.h"
#include "os/crash.h"
#include "platform/config/config.h"
#include "platform/httpapi/middleware.h"
#include "platform/queue/pause.h"
#include "platform/settings/store.h"
#include "vault/redactor.h"

namespace qv::telegram {
namespace internal {

// The caller gives only a path, and SelfURL goes in front of it here. The limit is set on the
// context, in addition to the client's own timeout.
Result<httpx::Response> Call::AskWorker(httpx::Request request, Duration limit) const {
  request.URL.insert(0, Env.SelfURL);
  // Read from the current configuration on each call rather than kept. An empty token sends no
  // header at all.
  const std::string token = config::Current()->InternalAPIToken;
  if (!token.empty()) request.Headers.Set(httpapi::kTokenHeader, token);
  return Env.Client.Do(Ctx.WithTimeout(limit), std::move(request));
}

std::string FailureReply(std::string_view reason) { return fmt::format("❌ {}", reason); }

}  // namespace internal

namespace {

using internal::Call;

// A raw string, so the backslashes reach Telegram, where they keep the Markdown from reading the
// character after them as markup.
constexpr std::string_view kHelpText = R"(*Quorvantelisk Bot Commands*
/status — worker status
/approve TASK\-KEY — approve pending task
/reject TASK\-KEY — cancel pending/blocked task
/cancel TASK\-KEY — cancel task in any status
/retry TASK\-KEY — retry failed task
/reply TASK\-KEY <msg> — message the agent's inbox
/inbox \[N\] — show N unread operator messages (default 5)
/pause — pause queue
/resume — resume queue
/mode autonomous|interactive — set mode
/budget TASK\-KEY — show task budget status)";

std::string Help(const Call& call) {
  return fmt::format(
      "{0}\n\nThis instance is `{1}`. When several share this chat, aim a command at one with `@name` — e.g. "
      "`/status@{1}`.",
      kHelpText, call.Env.InstanceLabel);
}

// No answer within five seconds, or a body that is not JSON, counts as not running, so /status can
// still reply.
bool WorkerRunning(const Call& call) {
  const Result<httpx::Response> answer = call.AskWorker(httpx::Get("/internal/status"), 5s);
  return answer && answer->JSON().value_or(json::Value())["worker_running"].Bool();
}

std::string ShowStatus(const Call& call) {
  // A query that fails counts as no tasks, for the same reason.
  const auto keys = [&](std::string_view sql) {
    return call.DB().Query<std::string>(call.Ctx, sql).value_or(std::vector<std::string>());
  };
  const auto active = keys("SELECT task_key FROM tasks WHERE status IN ('running','verifying')");
  const auto queued =
      keys("SELECT task_key FROM tasks WHERE status IN ('pending','queued') ORDER BY priority");
  const std::string mode = settings::Get(call.Ctx, &call.DB(), "mode").AsString().value_or("autonomous");
  const bool paused = queue::Paused(call.Ctx, call.DB()).value_or(false);
  return fmt::format(
      "*Quorvantelisk Status*\nMode: `{}` | Paused: `{}` | Worker: `{}`\nActive ({}): {}\nQueued ({}): {}",
      mode, paused ? "True" : "False", WorkerRunning(call) ? "running" : "stopped", active.size(),
      CodeList(active), queued.size(), CodeList(queued));
}

// Pause and Resume share this. The given reply is used only once the flag has been written.
std::string SetPaused(const Call& call, bool paused, std::string_view reply) {
  const Status written = queue::SetPaused(call.Ctx, call.DB(), paused);
  if (written) return std::string(reply);
  call.Env.Log.Warn("telegram pause write failed", {{"paused", paused}, {"err", written.error()}});
  return "Could not change the pause flag: " + written.error().Message();
}

std::string Pause(const Call& call) { return SetPaused(call, true, "⏸ Dispatching paused"); }
std::string Resume(const Call& call) { return SetPaused(call, false, "▶️ Dispatching resumed"); }

// Only the first word counts, in any case: "AUTO now" gives "autonomous". No word, or another one,
// gives nothing.
std::optional<std::string> ParseMode(std::span<const std::string> args) {
  const std::string word = args.empty() ? "" : ToLower(args.front());
  if (word == "auto") return "autonomous";
  if (word == "autonomous" || word == "interactive") return word;
  return std::nullopt;
}

std::string SetMode(const Call& call) {
  // Needs no check: the table pairs this function with NamesMode, which has already parsed the
  // same arguments.
  const std::string mode = *ParseMode(call.Args);
  const Status written = settings::Set(call.Ctx, &call.DB(), "mode", mode);
  if (written) return fmt::format("Mode set to `{}`", mode);
  call.Env.Log.Warn("telegram setting upsert failed", {{"key", "mode"}, {"err", written.error()}});
  return internal::FailureReply(written.error().Message());
}

// Sets a lower bound only. Extra words pass, so "/approve T-1 now" is accepted.
template <size_t kCount>
bool AtLeast(std::span<const std::string> args) {
  return args.size() >= kCount;
}

bool NamesMode(std::span<const std::string> args) { return ParseMode(args).has_value(); }

enum class Needs { kNothing, kDatabase };

struct Command {
  std::string_view Word;
  std::string (*Run)(const Call& call);
  Needs Requires;
  // Null accepts any arguments. Otherwise it runs before Run, which may then rely on what it
  // checked.
  bool (*Accepts)(std::span<const std::string> args) = nullptr;
  std::string_view Usage{};  // The reply to arguments that it does not accept.
};

// Words are compared exactly, so each must be in lower case with its "/". A function that reads
// its first argument unchecked needs an Accepts that ensures there is one.
constexpr Command kCommands[] = {
    {"/help", Help, Needs::kNothing},
    {"/status", ShowStatus, Needs::kDatabase},
    {"/approve", internal::Approve, Needs::kDatabase, AtLeast<1>, "Usage: /approve TASK-KEY"},
    {"/reject", internal::Reject, Needs::kDatabase, AtLeast<1>, "Usage: /reject TASK-KEY"},
    {"/cancel", internal::Cancel, Needs::kDatabase, AtLeast<1>, "Usage: /cancel TASK-KEY"},
    {"/retry", internal::Retry, Needs::kDatabase, AtLeast<1>, "Usage: /retry TASK-KEY"},
    {"/reply", internal::Reply, Needs::kNothing, AtLeast<2>, "Usage: /reply TASK-KEY <message>"},
    {"/inbox", internal::Inbox, Needs::kNothing},
    {"/pause", Pause, Needs::kDatabase},
    {"/resume", Resume, Needs::kDatabase},
    {"/mode", SetMode, Needs::kDatabase, NamesMode, "Usage: /mode autonomous|interactive"},
    {"/budget", internal::Budget, Needs::kDatabase, AtLeast<1>, "Usage: /budget TASK-KEY"},
};

}  // namespace

Result<std::string> Commands::Dispatch(const Context& ctx, std::string_view command,
                                       std::span<const std::string> args) const {
  const Command* found = std::ranges::find(kCommands, command, &Command::Word);
  if (found == std::end(kCommands)) return std::string();
  // Comes before the database check, so a bare "/approve" gets its usage text even without a pool.
  if (found->Accepts != nullptr && !found->Accepts(args)) return std::string(found->Usage);
  if (found->Requires == Needs::kDatabase && Pool == nullptr) return kErrNoDatabase;
  return found->Run({ctx, *this, args});
}

std::string Commands::DispatchSafe(const Context& ctx, std::string_view command,
                                   std::span<const std::string> args) const {
  Result<std::string> reply;
  if (const auto crash = os::CatchCrash([&] { reply = Dispatch(ctx, command, args); })) {
    // The crash may have come before `reply` was assigned. As an error it takes the same path as a
    // failed Dispatch.
    reply = Error(crash->What);
  }
  // Covers the whole reply, but recognises only secrets that are still complete. A function that
  // shortens text must redact it before the cut.
  if (reply) return vault::Redact(*reply).Text;
  Log.Error("telegram command panic", {{"cmd", command}, {"recover", reply.error()}});
  return {};
}

}  // namespace qv::telegram
