// The input is what Pi wrote on its standard output in RPC mode, one record a line. An empty line stands for
// a tick of the clock, at which the operator has written something new.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backends/vendors/pi/pi.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fuzz/harness.h"
#include "runner/pi/dialogue.h"

namespace qv::fuzz {
namespace {

constexpr std::string_view kSession = "session";

struct Observed {
  std::vector<json::Value> Commands;
  std::vector<std::string> Lines;
  size_t Polled = 0;
  size_t UndeliveredCalls = 0;
  std::string UndeliveredText;
};

// The commands of ours with that id. A dismissed dialog is answered under whatever id Pi gave it.
size_t CountSent(const Observed& seen, std::string_view id) {
  size_t count = 0;
  for (const json::Value& command : seen.Commands) {
    count += command["id"].String() == id && command["type"].String() != "extension_ui_response";
  }
  return count;
}

void CheckCommand(std::string_view command, Observed& seen) {
  Require(!command.contains('\n'));
  const auto parsed = json::Parse(command);
  Require(parsed && parsed->IsObject() && (*parsed)["type"].IsString() && (*parsed)["id"].IsString());
  seen.Commands.push_back(*parsed);
}

void CheckEnvelope(const vendors::PiEnvelope& envelope, bool valid_input) {
  Require(envelope.SessionID == kSession && envelope.Turns >= 0);
  Require(std::isfinite(envelope.CostUSD) && envelope.CostUSD >= 0);
  const vendors::TokenUsage& usage = envelope.Usage;
  Require(usage.InputTokens >= 0 && usage.OutputTokens >= 0 && usage.CacheCreationTokens >= 0 &&
          usage.CacheReadTokens >= 0);
  if (valid_input) {
    for (const std::string& text : {envelope.Result, envelope.ErrorMessage, envelope.Model})
      Require(utf8::IsValid(text));
  }

  // The Pi backend reads the envelope as the run's output, and must find in it what the driver put there.
  const std::string output = json::Encode(envelope);
  RequireEqual(json::Encode(json::Decode<vendors::PiEnvelope>(output).value()), output);
  const vendors::AgentResult result = vendors::PiBackend().ParseOutput(output, "other");
  Require(result.SessionID == kSession && result.NumTurns == envelope.Turns);
  Require(result.CostUSD == envelope.CostUSD && result.Usage == envelope.Usage);
  RequireEqual(result.Result, envelope.Result);
  RequireEqual(result.Model, envelope.Model);
}

void CheckSession(std::string_view input, bool resume, int64_t max_turns) {
  Observed seen;
  const runner::PiRun run{.Prompt = "Do it.",
                          .SessionID = std::string(kSession),
                          .Resume = resume,
                          .MaxTurns = max_turns,
                          .Poll = [&seen] { return fmt::format("operator note {}", ++seen.Polled); },
                          .Undelivered =
                              [&seen](std::string_view text) {
                                ++seen.UndeliveredCalls;
                                seen.UndeliveredText = text;
                              },
                          .Line = [&seen](std::string_view line) { seen.Lines.emplace_back(line); }};
  runner::PiDialogue dialogue(run, [&seen](std::string command) { CheckCommand(command, seen); });

  dialogue.Open();
  for (const std::string_view line : Split(input, "\n")) {
    if (dialogue.Finished()) break;
    line.empty() ? dialogue.Steer() : dialogue.Handle(line);
  }
  const vendors::PiEnvelope envelope = dialogue.Envelope();
  dialogue.ReportUndelivered();

  // Each of these goes out once at most, whatever Pi says, and a run ends well only by its closing
  // statistics.
  for (const std::string_view id :
       {"stats-start", "state", "prompt", "clear-abort", "abort", "clear-final", "stats-end"})
    Require(CountSent(seen, id) <= 1);
  Require(CountSent(seen, "prompt") == 0 || envelope.Subtype != "session_lost");
  if (dialogue.Finished() && CountSent(seen, "stats-end") == 0) Require(!envelope.ErrorMessage.empty());
  if (max_turns < 1) Require(CountSent(seen, "clear-abort") == 0 && envelope.Subtype != "error_max_turns");

  // An operator's text reaches the agent or comes back to the caller; Pi may add texts of its own.
  Require(seen.UndeliveredCalls <= 1);
  const size_t undelivered = seen.UndeliveredCalls == 0 ? 0 : Split(seen.UndeliveredText, "\n\n").size();
  size_t delivered = 0;
  for (const std::string& line : seen.Lines)
    delivered += line == "[steer] operator message delivered to the agent";
  Require(delivered + undelivered >= seen.Polled);

  const bool valid_input = utf8::IsValid(input);
  for (const std::string& line : seen.Lines) {
    Require(!IsBlank(line));
    if (valid_input) Require(utf8::IsValid(line));
  }
  CheckEnvelope(envelope, valid_input);
}

}  // namespace

void Run(std::string_view input) {
  CheckSession(input, false, 3);
  CheckSession(input, true, 0);
}

}  // namespace qv::fuzz
