#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "support/agent_protocol.h"

namespace qv::test {

// Claude Code's closing record. Without a SessionID the caller's own id stands.
struct ClaudeResult {
  std::string Result = "Done.";
  std::string Subtype = "success";
  bool IsError = false;
  std::vector<std::string> Errors = {};
  std::string SessionID = {};
  std::string Model = "claude-sonnet-4-6";
  double CostUSD = 0.25;
  int64_t NumTurns = 3;
  int64_t InputTokens = 1000;
  int64_t OutputTokens = 200;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;

  std::string JSON() const;
};

// What the scripted agent does in one call, step by step. It exits with 0 after the last step.
//
// Relative paths start at the call's working folder. In a path, a command's arguments and a Reply,
// "${env:NAME}" is a variable, "${arg:--flag}" the argument after that flag, "${file:a.txt}" a file's trimmed
// content, and "${json:id}" a member, as JSON, of the line of standard input that was read last.
class Script {
 public:
  // Exactly these bytes; no line feed is added.
  Script& Print(std::string_view bytes);
  Script& PrintErr(std::string_view bytes);
  // Repeats `unit` until `size` bytes are written.
  Script& Flood(int64_t size, std::string_view unit = "x");
  Script& FloodErr(int64_t size, std::string_view unit = "x");

  // Write and Append create missing folders; Delete takes a whole tree.
  Script& Write(std::string_view path, std::string_view content);
  Script& Append(std::string_view path, std::string_view content);
  Script& Delete(std::string_view path);

  // Runs a command, whose output goes to standard error. If it fails, the agent exits with its code.
  Script& Run(std::vector<std::string> argv);
  // Starts a process of a session of its own that follows `script`, and goes on.
  Script& Spawn(const Script& script);
  // Starts a process that follows `script` and ends with this one, as an agent ends with the worker, signals
  // `name` with its id, and goes on.
  Script& SpawnBound(const Script& script, std::string_view name);

  Script& Sleep(Duration duration);
  // The waits end the program when its ScriptedAgent is gone.
  Script& Hang();
  Script& AwaitFile(std::string_view path);
  // The counterparts of ScriptedAgent's AwaitSignal and Release.
  Script& Signal(std::string_view name);
  Script& AwaitRelease(std::string_view gate);

  Script& Exit(int code);

  // Standard input is normally read to its end before the first step. A script with one of the next four
  // steps reads only what they read, and is matched on the arguments alone.
  Script& IgnoreStdin();
  Script& ReadStdin();
  // Reads up to a line that holds `text`. The end of the input ends the program with 0.
  Script& Expect(std::string_view text = {});
  // To the end of the input, answers each line with the first script whose text it holds.
  Script& Serve(const std::vector<std::pair<std::string, Script>>& handlers);
  // Prints `line`, expanded, and a line feed.
  Script& Reply(std::string_view line);

  // Prints Claude Code's record and exits, with 1 if it tells of an error.
  Script& ClaudeAnswers(const ClaudeResult& result);
  Script& ClaudeSucceeds(std::string_view text = "Done.");
  Script& ClaudeFails(std::string_view text, std::string_view subtype = "error_during_execution");

 private:
  friend class ScriptedAgent;

  Script& Add(agent_protocol::Step step);
  Script& AddReading(agent_protocol::Step step);

  std::vector<agent_protocol::Step> steps_;
  bool owns_stdin_ = false;
};

}  // namespace qv::test
