/*
 * Folds a stream of JSON lines into one AgentResult in a single pass. ReadCodexOutput gives the
 * lines in order to EventStream::Add, which picks a handler by the event's type; later answers,
 * models and usage replace earlier ones, while errors accumulate. Finish must run once, after the
 * last line, because only then is it known whether commands could start and whether an answer
 * came.
 */
#include "backends/vendors/codex/output.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backends/vendors/json_view.h"
#include "backends/vendors/log.h"
#include "backends/vendors/loose_json.h"
#include "base/collections.h"
#include "base/text.h"
#include "platform/coerce/coerce.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::vendors {
namespace {

constexpr std::string_view kSetupMarker = "helper_unknown_error: setup refresh had errors";
constexpr std::string_view kSetupExplanation =
    "Codex command runner failed to initialise: helper_unknown_error: setup refresh had errors. On Windows "
    "this is the sandbox failing to rewrite the DACL of a workspace root it does not own "
    "(SetNamedSecurityInfoW error 5); the offending path is named in ~/.codex/.sandbox/sandbox.<date>.log "
    "and is fixed by making the worker's account its owner: icacls \"<path>\" /setowner \"<user>\" /T /C";

constexpr size_t kErrorsInResult = 3;
constexpr size_t kRawResultLimit = 2000;

std::string FirstText(const JSONView& object, std::string_view key, std::string_view fallback) {
  std::string text = object.Text(key);
  if (text.empty()) return object.Text(fallback);
  return text;
}

// Prefers "message" to "error". An object gives its own "message" or, lacking that, its whole
// content as text, so {"code":7} becomes "map[code:7]".
std::string ErrorText(const JSONView& event) {
  json::Value error = event.Get("message");
  if (!IsTruthy(error)) error = event.Get("error");
  if (!error.IsObject()) return error.String();
  return IsTruthy(error["message"]) ? error["message"].String() : CoerceText(error);
}

// 0 when the usage gives none.
int64_t TotalTokens(const json::Value& usage) {
  // A stated total wins over the sum, and when it cannot be read the answer is 0 rather than the
  // sum.
  if (!usage["total_tokens"].IsNull() || !usage["total"].IsNull()) {
    return coerce::Int(FirstTruthy(usage, "total_tokens", "total")).value_or(0);
  }
  double sum = 0;
  for (const std::string_view key : {"input_tokens", "output_tokens"}) {
    const auto count = usage[key].IsNull() ? 0.0 : coerce::Float(usage[key]);
    // One unreadable count voids the whole sum, so that AddUsage keeps the earlier total instead
    // of taking a partial one.
    if (!count || !std::isfinite(*count)) return 0;
    sum += *count;
  }
  return json::Value(sum).Int();
}

// Whether the command's "exit_code" reads as the integer 0; the plain "0" is most of them.
bool ExitedCleanly(const JSONView& command) {
  // The optional from Int equals 0 only when it holds a value, so a code that fails to coerce is
  // not clean.
  return command.Source("exit_code") == "0" || coerce::Int(command.Get("exit_code")) == 0;
}

class EventStream {
 public:
  explicit EventStream(AgentResult& result) : result_(result) {}

  void Add(const JSONView& line) {
    // Older versions wrap each event in "msg", and write "_" for the "." of a type.
    const JSONView* wrapped = line.Object("msg");
    const JSONView& event = wrapped != nullptr ? *wrapped : line;
    const auto either_text = [&](std::string_view key) {
      std::string text = event.Text(key);
      return text.empty() && wrapped != nullptr ? line.Text(key) : text;
    };
    std::string type = either_text("type");
    // From here on only the dotted spelling matters: "task_complete" is compared as
    // "task.complete". An item's type does not pass through here, which is why AddItem tests both
    // spellings.
    std::ranges::replace(type, '_', '.');
    if (std::string model = either_text("model"); !model.empty()) result_.Model = std::move(model);

    if (type == "item.completed") {
      if (const JSONView* item = event.Object("item")) AddItem(*item);
    } else if (IsOneOf(type, {"error", "turn.failed"})) {
      AddError(ErrorText(event));
    } else if (IsOneOf(type, {"message", "agent.message"})) {
      AddMessage(FirstText(event, "message", "content"));
    } else if (IsOneOf(type, {"task.started", "thread.started"})) {
      result_.SessionID = FirstNonEmpty(FirstText(event, "thread_id", "session_id"),
                                        FirstText(line, "thread_id", "session_id"), result_.SessionID);
    } else if (IsOneOf(type, {"task.complete", "thread.completed"})) {
      // Goes to SetAnswer and not AddMessage, since the closing event sums up the task and is no
      // turn of its own.
      SetAnswer(FirstText(event, "last_agent_message", "message"));
    } else if (type == "turn.completed") {
      AddUsage(event.Get("usage"));
    }
  }

  // The order matters. The explanation joins Errors first, so that it can stand in for a missing
  // answer; the token count goes in last, or it would be taken for the first error and shown as
  // the answer.
  void Finish() {
    if (commands_cannot_start_ || setup_error_reported_) {
      result_.Errors.emplace_back(kSetupExplanation);
      result_.Error = kSetupExplanation;
      result_.Subtype = "infrastructure_error";
    }
    if (result_.Result.empty()) StandInForAnswer();
    if (total_tokens_ != 0) {
      result_.Errors.insert(result_.Errors.begin(), fmt::format("total_tokens={}", total_tokens_));
    }
  }

 private:
  // An empty text leaves the earlier answer in place.
  void SetAnswer(std::string text) {
    if (!text.empty()) result_.Result = std::move(text);
  }

  void AddMessage(std::string text) {
    if (!text.empty()) ++result_.NumTurns;
    SetAnswer(std::move(text));
  }

  // A failed turn repeats the error event before it, word for word: the task shows it once.
  void AddError(std::string text) {
    if (text.contains(kSetupMarker)) setup_error_reported_ = true;
    if (text.empty() || Contains(result_.Errors, text)) return;
    result_.Errors.push_back(std::move(text));
  }

  void AddItem(const JSONView& item) {
    if (item.TextIs("type", "command_execution")) {
      AddCommand(item);
    } else if (item.TextIs("type", "agent_message") || item.TextIs("type", "agent.message")) {
      AddMessage(FirstText(item, "text", "message"));
    }
  }

  void AddCommand(const JSONView& command) {
    // A command that ran to a clean end proves that commands can start, and so cancels an earlier
    // sign that they cannot.
    if (ExitedCleanly(command) && command.TextIs("status", "completed")) {
      commands_cannot_start_ = false;
      return;
    }
    const std::string output = command.Text("aggregated_output");
    // The marker must open the output: a command that merely prints it, say by searching a log,
    // has started well enough.
    if (TrimPrefix(Trim(output), "Script failed: ").starts_with(kSetupMarker)) commands_cannot_start_ = true;
  }

  // Counts are replaced and not added up, because a resumed thread reports its usage so far. A
  // count that is missing or not positive keeps the earlier value: totals of 18 and then 12 leave
  // 12.
  void AddUsage(const json::Value& usage) {
    TokenUsage& counts = result_.Usage;
    counts.InputTokens = Or(FirstPositive(usage, {"input_tokens"}), counts.InputTokens);
    counts.OutputTokens = Or(FirstPositive(usage, {"output_tokens"}), counts.OutputTokens);
    counts.CacheReadTokens =
        Or(FirstPositive(usage, {"cached_input_tokens", "cached_tokens", "cache_read_input_tokens"}),
           counts.CacheReadTokens);
    total_tokens_ = Or(TotalTokens(usage), total_tokens_);
  }

  void StandInForAnswer() {
    const std::span<const std::string> errors = result_.Errors;
    if (!errors.empty()) {
      result_.Result = Join(errors.first(std::min(errors.size(), kErrorsInResult)), "\n");
      result_.Error = errors.front();
      Log().Warn("OpenAI Codex reported errors", {{"first", vault::Redact(errors.front()).Text}});
    } else if (!result_.RawOutput.empty()) {
      // Once the cut has split a secret, nobody could hide it any more.
      result_.Result = vault::Excerpt(result_.RawOutput, kRawResultLimit);
      Log().Warn("OpenAI Codex produced no agent.message events; storing raw output");
    }
  }

  // Held by reference, so the result must outlive the stream.
  AgentResult& result_;
  int64_t total_tokens_ = 0;
  // Follows the latest telling command, whereas setup_error_reported_ is not taken back once set.
  bool commands_cannot_start_ = false;
  bool setup_error_reported_ = false;
};

}  // namespace

void ReadCodexOutput(AgentResult& result) {
  EventStream stream(result);
  ForEachJSONLine(result.RawOutput, [&](const JSONView& line) { stream.Add(line); });
  stream.Finish();
}

}  // namespace qv::vendors
