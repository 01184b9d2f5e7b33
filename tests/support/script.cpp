/*
 * Builds the list of steps that the scripted agent later performs in a process of its own; nothing
 * runs while a script is put together. Methods append steps and return the same Script, so calls
 * chain. The op strings must be those that the agent's Perform compares with. Steps that read
 * standard input go through AddReading, which also marks the script as owning it.
 */
#include "support/script.h"

#include "base/encoding.h"
#include "base/json.h"

namespace qv::test {
namespace {

using agent_protocol::Step;

Step MakeStep(std::string_view op, std::string_view name = {}, std::string_view data = {},
              int64_t number = 0) {
  // Base64 carries bytes that are not valid text through the JSON of the rules; the agent decodes
  // them before a step.
  return {.Op = std::string(op), .Name = std::string(name), .Data = Base64Encode(data), .Number = number};
}

}  // namespace

std::string ClaudeResult::JSON() const {
  // The whole cost and all output tokens are put down to the one Model, so modelUsage agrees with
  // the totals.
  json::Value record = json::Object{
      {"type", "result"},
      {"subtype", Subtype},
      {"is_error", IsError},
      {"result", Result},
      {"errors", Errors},
      {"total_cost_usd", CostUSD},
      {"num_turns", NumTurns},
      {"usage", json::Object{{"input_tokens", InputTokens},
                             {"output_tokens", OutputTokens},
                             {"cache_creation_input_tokens", CacheCreationTokens},
                             {"cache_read_input_tokens", CacheReadTokens}}},
      {"modelUsage",
       json::Object{{Model, json::Object{{"costUSD", CostUSD}, {"outputTokens", OutputTokens}}}}},
  };
  if (!SessionID.empty()) record.Set("session_id", SessionID);
  return json::Encode(record);
}

Script& Script::Add(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}

// The mark holds for the whole script, wherever the reading step stands in it.
Script& Script::AddReading(Step step) { return IgnoreStdin().Add(std::move(step)); }

// A size equal to the length writes the bytes once: "abc" with size 3 makes the agent build
// "abcabc" and cut it to 3.
Script& Script::Print(std::string_view bytes) { return Flood(std::ssize(bytes), bytes); }
Script& Script::PrintErr(std::string_view bytes) { return FloodErr(std::ssize(bytes), bytes); }
Script& Script::Flood(int64_t size, std::string_view unit) { return Add(MakeStep("stdout", {}, unit, size)); }
Script& Script::FloodErr(int64_t size, std::string_view unit) {
  return Add(MakeStep("stderr", {}, unit, size));
}

Script& Script::Write(std::string_view path, std::string_view content) {
  return Add(MakeStep("write", path, content));
}
Script& Script::Append(std::string_view path, std::string_view content) {
  return Add(MakeStep("append", path, content));
}
Script& Script::Delete(std::string_view path) { return Add(MakeStep("delete", path)); }

Script& Script::Run(std::vector<std::string> argv) { return Add({.Op = "run", .Argv = std::move(argv)}); }
// Copies the steps as they are now; what is added to `script` later does not reach the child.
Script& Script::Spawn(const Script& script) { return Add({.Op = "spawn", .Steps = script.steps_}); }
Script& Script::SpawnBound(const Script& script, std::string_view name) {
  return Add({.Op = "spawn_bound", .Name = std::string(name), .Steps = script.steps_});
}

// Stored as a bare count, from which the agent makes a Duration again, so both sides must agree on
// its unit.
Script& Script::Sleep(Duration duration) { return Add({.Op = "sleep", .Number = duration.count()}); }
// Waits at a gate like any other, so releasing "never" would end it, as does the agent's limit of
// ten minutes.
Script& Script::Hang() { return AwaitRelease("never"); }
Script& Script::AwaitFile(std::string_view path) { return Add(MakeStep("await_file", path)); }
Script& Script::Signal(std::string_view name) { return Add(MakeStep("signal", name)); }
Script& Script::AwaitRelease(std::string_view gate) { return Add(MakeStep("await_release", gate)); }

Script& Script::Exit(int code) { return Add({.Op = "exit", .Number = code}); }

Script& Script::IgnoreStdin() {
  owns_stdin_ = true;
  return *this;
}

Script& Script::ReadStdin() { return AddReading({.Op = "read_stdin"}); }
Script& Script::Expect(std::string_view text) { return AddReading(MakeStep("expect", text)); }

Script& Script::Serve(const std::vector<std::pair<std::string, Script>>& handlers) {
  Step serve{.Op = "serve"};
  for (const auto& [text, script] : handlers) {
    // "handler" is no step that the agent can perform by itself: its Serve looks for Name in the
    // line and performs Steps. The order is kept, so a more specific text must come before one
    // that it contains.
    serve.Steps.push_back({.Op = "handler", .Name = text, .Steps = script.steps_});
  }
  return AddReading(std::move(serve));
}

Script& Script::Reply(std::string_view line) { return Add(MakeStep("reply", {}, line)); }

Script& Script::ClaudeAnswers(const ClaudeResult& result) {
  // The exit ends the agent, so steps added after this are not reached.
  return Print(result.JSON() + '\n').Exit(result.IsError ? 1 : 0);
}

Script& Script::ClaudeSucceeds(std::string_view text) { return ClaudeAnswers({.Result = std::string(text)}); }

Script& Script::ClaudeFails(std::string_view text, std::string_view subtype) {
  return ClaudeAnswers({.Result = std::string(text),
                        .Subtype = std::string(subtype),
                        .IsError = true,
                        .Errors = {std::string(text)}});
}

}  // namespace qv::test
