#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"

// What ScriptedAgent and its program exchange through files. Tests use scripted_agent.h.
namespace qv::test {

// Selects calls. Empty fields select all.
struct CallMatch {
  // The name it was installed under: "claude".
  std::string Program = {};
  // Text in the arguments, joined by blanks, or in standard input.
  std::string Contains = {};

  bool operator==(const CallMatch&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("program", self.Program);
    field("contains", self.Contains);
  }
};

// One start of the program.
struct AgentCall {
  std::string Program;
  // Without the program itself.
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string WorkDir;
  int64_t Pid = 0;
  // What it has read so far.
  std::string Stdin;

  bool HasArg(std::string_view argument) const { return std::ranges::find(Args, argument) != Args.end(); }

  // The argument that follows `flag`, or "".
  std::string ArgAfter(std::string_view flag) const {
    const auto found = std::ranges::find(Args, flag);
    return Args.end() - found > 1 ? found[1] : std::string();
  }

  // The arguments and standard input in one text, since the prompt may travel in either.
  std::string Text() const { return Join(Args, " ") + '\n' + Stdin; }

  bool Matches(const CallMatch& match) const {
    return (match.Program.empty() || match.Program == Program) && Text().contains(match.Contains);
  }

  static void Fields(auto& self, auto&& field) {
    field("program", self.Program);
    field("args", self.Args);
    field("env", self.Env);
    field("work_dir", self.WorkDir);
    field("pid", self.Pid);
  }
};

namespace agent_protocol {

// In the agent's folder. Beside each installed program, a file with kHomeSuffix names that folder.
inline constexpr std::string_view kHomeSuffix = ".home";
inline constexpr std::string_view kRulesFile = "rules.json";
inline constexpr std::string_view kCallsDir = "calls";  // <n>.json and <n>.stdin, from 1.
inline constexpr std::string_view kClaimsDir = "claims";
inline constexpr std::string_view kSignalsDir = "signals";
inline constexpr std::string_view kGatesDir = "gates";

// The program's own first argument when it runs as a grandchild; the steps follow as JSON.
inline constexpr std::string_view kStepsFlag = "--scripted-steps";

struct Step {
  std::string Op;
  std::string Name = {};
  // In Base64, so that any bytes survive.
  std::string Data = {};
  int64_t Number = 0;
  std::vector<std::string> Argv = {};
  std::vector<Step> Steps = {};

  static void Fields(auto& self, auto&& field) {
    field("op", self.Op);
    field("name", self.Name, json::kOmitEmpty);
    field("data", self.Data, json::kOmitEmpty);
    field("number", self.Number, json::kOmitEmpty);
    field("argv", self.Argv, json::kOmitEmpty);
    field("steps", self.Steps, json::kOmitEmpty);
  }
};

struct Rule {
  CallMatch Match;
  // Not empty for a rule that answers one call: the file that this call creates.
  std::string Claim;
  // The steps deal with standard input themselves.
  bool OwnsStdin = false;
  std::vector<Step> Steps;

  static void Fields(auto& self, auto&& field) {
    field("match", self.Match);
    field("claim", self.Claim);
    field("owns_stdin", self.OwnsStdin);
    field("steps", self.Steps);
  }
};

}  // namespace agent_protocol
}  // namespace qv::test
