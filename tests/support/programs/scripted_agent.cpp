// The program behind test::ScriptedAgent; support/script.h says what each step does.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/line_reader.h"
#include "os/process.h"
#include "os/stdio.h"
#include "platform/proc/proc.h"
#include "support/agent_protocol.h"

namespace qv::test {
namespace {

using namespace agent_protocol;

// The exit code for an error that reaches main, be it a failed step or a call that no rule
// matches.
constexpr int kExitUnscripted = 97;
// Well below a pipe's 64 KiB, so that under Wine no write waits half done: a signal then ends the
// writer with "partial write".
constexpr size_t kChunkSize = size_t{16} << 10;

// The test never sees the file half written.
Status Publish(const std::string& file, std::string_view content) {
  // The draft lies beside the file, since a rename replaces in one go only within a file system,
  // and carries the process id so that two processes publishing one name do not share a draft.
  const std::string draft = fmt::format("{}.{}", file, os::Getpid());
  TRY(os::WriteFile(draft, content));
  return os::Rename(draft, file);
}

Status Flood(os::File& stream, std::string_view unit, int64_t size) {
  // An empty unit would divide by zero below.
  if (unit.empty()) return {};
  // Whole units keep the pattern unbroken from chunk to chunk, and the added one keeps the chunk
  // from being empty: for "abc" and size 10, 10 / 3 + 1 = 4 units make 12 bytes.
  const std::string chunk = Repeat(unit, std::min(static_cast<size_t>(size), kChunkSize) / unit.size() + 1);
  for (; size > 0; size -= std::ssize(chunk)) {
    // substr stops at the chunk's end, so just the last write is cut: of those 12 bytes 10 go out,
    // and size falls to -2, which ends the loop.
    TRY(stream.Write(std::string_view(chunk).substr(0, static_cast<size_t>(size))));
  }
  return {};
}

// Plays one process. A call goes through Answer, which picks a rule from the home folder and
// performs its steps; a child made by Spawn or SpawnBound goes straight to Perform.
class Agent {
 public:
  Agent(std::string program, std::string home, AgentCall call)
      : program_(std::move(program)), home_(std::move(home)), call_(std::move(call)) {}

  Status Answer() {
    // Comes first because it opens input_log_, into which ReadInput copies what is read from here
    // on.
    const std::string record = TRY(TakeCallNumber());
    const std::string rules_text = TRY(os::ReadFile(path::Join(home_, kRulesFile)));
    const auto rules = TRY(json::Decode<std::vector<Rule>>(rules_text));
    // Only looks whether the claim is still free; the search below takes it.
    const auto is_dialogue = [&](const Rule& rule) {
      return rule.OwnsStdin && call_.Matches(rule.Match) &&
             (rule.Claim.empty() || !os::Exists(ClaimFile(rule)));
    };
    // A caller in a dialogue may keep the pipe open, and reading to the end would then block. So
    // the input is read before matching only if no rule that owns it could apply.
    if (std::ranges::none_of(rules, is_dialogue)) TRY(ReadAllInput());
    // The first match wins. The claim is tried last, so that a call uses up no claim of a rule
    // that does not match. CreateNew fails on an existing file, so of two calls racing for a claim
    // one gets it and the other looks further down the list.
    const auto rule = std::ranges::find_if(rules, [&](const Rule& candidate) {
      return call_.Matches(candidate.Match) &&
             (candidate.Claim.empty() || os::File::CreateNew(ClaimFile(candidate)).has_value());
    });
    // Needed when a dialogue rule was possible but another was chosen, as when that one stands
    // earlier in the list or the claim was lost meanwhile.
    if (rule != rules.end() && !rule->OwnsStdin) TRY(ReadAllInput());
    // Published before the steps, which may wait long or leave through _Exit, and also when no
    // rule matched. What a dialogue reads later goes to the .stdin log, not into this record.
    TRY(Publish(record, json::Encode(call_)));
    if (rule == rules.end()) return Errorf("no script for this call of {}", call_.Program);
    return Perform(rule->Steps);
  }

  Status Perform(const std::vector<Step>& steps) {
    for (const Step& step : steps) TRY(Perform(step).Wrap("step {}", step.Op));
    return {};
  }

 private:
  Status Perform(const Step& step) {
    const std::string data = TRY(Base64Decode(step.Data));
    const std::string& op = step.Op;
    if (op == "stdout") return Flood(os::Stdout(), data, step.Number);
    if (op == "stderr") return Flood(os::Stderr(), data, step.Number);
    // Only a reply expands its data; printed bytes and file contents go out as they are.
    if (op == "reply") return os::Stdout().Write(Expand(data) + '\n');
    if (op == "write") return os::WriteFile(TRY(WithFolder(step.Name)), data);
    if (op == "append") return os::AppendFile(TRY(WithFolder(step.Name)), data);
    if (op == "delete") return os::RemoveAll(Expand(step.Name));
    if (op == "run") return Run(step.Argv);
    if (op == "spawn") return Spawn(step.Steps);
    if (op == "spawn_bound") return SpawnBound(step.Steps, step.Name);
    if (op == "signal") return Publish(path::Join(home_, kSignalsDir, step.Name), std::to_string(call_.Pid));
    if (op == "await_file") return AwaitFile(Expand(step.Name));
    if (op == "await_release") return AwaitFile(path::Join(home_, kGatesDir, step.Name));
    if (op == "read_stdin") return ReadAllInput();
    if (op == "expect") return Expect(step.Name);
    if (op == "serve") return Serve(step.Steps);
    // Leaves at once without running destructors, so no later step follows, not even those of an
    // enclosing serve.
    if (op == "exit") std::_Exit(static_cast<int>(step.Number));
    if (op != "sleep") return Errorf("unknown step");
    std::this_thread::sleep_for(Duration(step.Number));
    return {};
  }

  // Opens the log of standard input, and gives the path for the call's record.
  Result<std::string> TakeCallNumber() {
    // Creating the log takes the number, so calls running at once cannot share one: with 1.stdin
    // and 2.stdin there, the next call creates 3.stdin and records itself in 3.json.
    for (int number = 1;; ++number) {
      const std::string stem = path::Join(home_, kCallsDir, std::to_string(number));
      auto log = os::File::CreateNew(stem + ".stdin");
      if (log.Is(os::kErrExist)) continue;
      // An error other than kErrExist returns here; trying further numbers might never end.
      input_log_ = TRY(std::move(log));
      return stem + ".json";
    }
  }

  std::string ClaimFile(const Rule& rule) const { return path::Join(home_, kClaimsDir, rule.Claim); }

  // Both ReadAllInput and lines_ read through here, so input is recorded whichever way a step
  // takes it. A count of 0 is the end. The log is not open in a spawned child, which never calls
  // Answer.
  Result<size_t> ReadInput(std::span<char> buffer) {
    const size_t count = TRY(os::Stdin().Read(buffer));
    const std::string_view bytes(buffer.data(), count);
    call_.Stdin += bytes;
    if (input_log_.IsOpen()) TRY(input_log_.Write(bytes));
    return count;
  }

  Status ReadAllInput() {
    std::array<char, kChunkSize> buffer;
    // Starts at 1 only to enter the loop.
    for (size_t count = 1; count > 0;) count = TRY(ReadInput(buffer));
    return {};
  }

  // False at the end of the input; last_line_ then keeps the line before, which "${json:...}"
  // still looks into.
  Result<bool> ReadLine() {
    const auto line = TRY(lines_.Next());
    if (line) last_line_ = *line;
    return line.has_value();
  }

  Status Expect(std::string_view text) {
    for (;;) {
      // Returning would let the next step run, so the process ends here.
      if (!TRY(ReadLine())) std::_Exit(0);
      if (last_line_.contains(text)) return {};
    }
  }

  Status Serve(const std::vector<Step>& handlers) {
    for (;;) {
      if (!TRY(ReadLine())) return {};
      // The first handler whose text fits wins: with "init" listed before "initialized", a line
      // holding "initialized" goes to "init". A line that fits none is passed over.
      const auto handler =
          std::ranges::find_if(handlers, [&](const Step& step) { return last_line_.contains(step.Name); });
      if (handler != handlers.end()) TRY(Perform(handler->Steps));
    }
  }

  // Gives nullopt only for an unknown kind. A file that cannot be read counts as empty, and a line
  // that does not parse as a default Value.
  std::optional<std::string> Placeholder(std::string_view text) const {
    const auto [kind, name, found] = Cut(text, ":");
    if (kind == "env") return os::Getenv(name);
    if (kind == "arg") return call_.ArgAfter(name);
    if (kind == "file") return Trim(os::ReadFile(name).value_or(""));
    if (kind == "json") return json::Encode(json::Parse(last_line_).value_or(json::Value())[name]);
    return std::nullopt;
  }

  std::string Expand(std::string_view text) const {
    std::string expanded;
    for (;;) {
      const auto [before, rest, opened] = Cut(text, "${");
      const auto [inside, after, closed] = Cut(rest, "}");
      if (!closed) return expanded.append(text);
      // An unknown placeholder is put back as it was: the doubled braces stand for single ones, so
      // "x:y" becomes "${x:y}" again. Values put in are not expanded a second time, as text moves
      // on past them.
      expanded.append(before).append(Placeholder(inside).value_or(fmt::format("${{{}}}", inside)));
      text = after;
    }
  }

  Result<std::string> WithFolder(std::string_view name) const {
    std::string file = Expand(name);
    TRY(os::MkdirAll(path::Dir(file)));
    return file;
  }

  // Takes its own copy of the arguments, because a step under serve may run again and must then
  // expand them for the new line.
  Status Run(proc::Argv argv) const {
    for (std::string& argument : argv) argument = Expand(argument);
    const auto pass_on = [](std::string_view, std::string_view bytes) { os::Stderr().Write(bytes).Ignore(); };
    const proc::Output output =
        TRY(proc::Run(Context::Background(), argv, {.OnOutput = pass_on, .KeepLast = 0}));
    if (output.ExitCode != 0) std::_Exit(output.ExitCode);
    return {};
  }

  // Starts this same program with kStepsFlag and the steps as JSON, so the child matches no rule
  // and leaves no call record.
  Status Spawn(const std::vector<Step>& steps) const {
    const std::string log = path::Join(home_, "grandchildren.log");
    TRY(os::AppendFile(log, ""));
    const os::Command command{.Argv = {program_, std::string(kStepsFlag), json::Encode(steps)}};
    TRY(os::StartDetached(command, log));
    return {};
  }

  // Let go of at once, the child is reaped in the background.
  Status SpawnBound(const std::vector<Step>& steps, const std::string& name) const {
    const std::string log = path::Join(home_, "grandchildren.log");
    const os::Command command{.Argv = {program_, std::string(kStepsFlag), json::Encode(steps)},
                              .EndsWithParent = true};
    const auto child = TRY(os::LoggedChild::Start(command, log, log));
    // The file holds the child's id, whereas a signal step writes the id of the process that
    // performs it.
    return Publish(path::Join(home_, kSignalsDir, name), std::to_string(child->ID()));
  }

  // Gives up when the test is over, or has died without cleaning up, so that no process stays behind.
  Status AwaitFile(const std::string& file) const {
    const Instant give_up = Clock::System().Steady() + 10min;
    while (!os::Exists(file)) {
      // The rules file serves as the sign that the test is still there.
      if (!os::Exists(path::Join(home_, kRulesFile)) || Clock::System().Steady() > give_up) {
        return Errorf("{} never appeared", file);
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  const std::string program_;
  const std::string home_;
  AgentCall call_;
  os::File input_log_;
  // The callback holds this, so an Agent must stay where it was constructed.
  os::LineReader lines_{[this](std::span<char> buffer) { return ReadInput(buffer); }};
  std::string last_line_;
};

Status Main(const std::vector<std::string>& args) {
  const std::string program = TRY(os::Executable());
  // Arguments and environment belong to the caller, so the home folder is found through a file
  // named after the executable. Its content is used as it stands; a line feed at the end would
  // become part of the path.
  std::string home = TRY(os::ReadFile(program + std::string(kHomeSuffix)));
  AgentCall call{.Program = TrimSuffix(path::Base(program), ".exe"), .Args = args, .Pid = os::Getpid()};
  call.WorkDir = TRY(os::Getwd());
  for (const auto& [name, value] : proc::Env::Current()) call.Env[name] = value;

  Agent agent(program, std::move(home), std::move(call));
  if (args.size() != 2 || args[0] != kStepsFlag) return agent.Answer();
  const auto steps = TRY(json::Decode<std::vector<Step>>(args[1]));
  return agent.Perform(steps);
}

}  // namespace
}  // namespace qv::test

int main(int argc, char** argv) {
  const qv::Status status = qv::test::Main(qv::os::StartProgram(argc, argv));
  if (status) return 0;
  qv::os::Stderr().Write(fmt::format("scripted agent: {}\n", status.error())).Ignore();
  return qv::test::kExitUnscripted;
}
