#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_protocol.h"
#include "support/scoped_env.h"
#include "support/script.h"  // IWYU pragma: export
#include "support/temp_dir.h"

namespace qv::test {

// A real program that stands in for an agent, or for any other child, on every system. It needs nothing
// from its environment and records each call.
//
//   ScriptedAgent agent;
//   agent.PutOnPath();
//   agent.Once(Script().ClaudeFails("boom")).Always(Script().Write("a.txt", "hi").ClaudeSucceeds());
//   ...
//   EXPECT_THAT(agent.Calls()[1].Text(), HasSubstr("boom"));
//
// A call follows the first rule, in the order given, that matches it and is not used up; an Always without
// a match comes last. A call that no rule fits exits with 97, as does one that cannot write its record.
// The records lie in the agent's own folder, which Pi's sandbox keeps read-only: a test that has the agent
// stand in for Pi sets `pi_sandbox` to "off".
class ScriptedAgent {
 public:
  // Installs the program as claude, codex, agy and pi.
  ScriptedAgent();

  // The folder of the installed programs, and the path of one.
  std::string Dir() const;
  std::string Path(std::string_view name = "claude") const;

  // Installs it under one more name, in Dir() or in another folder, and gives the path.
  std::string Install(std::string_view name) const { return Install(name, Dir()); }
  std::string Install(std::string_view name, std::string_view folder) const;

  // Puts Dir() at the front of this process's PATH for as long as the agent lives.
  void PutOnPath();

  // Lets every user run the programs and keep their records, for a worker that runs as another user.
  void OpenToAll() const;

  // Answers one call, so that several in a row answer the first call, the second and so on.
  ScriptedAgent& Once(const Script& script) { return Once({}, script); }
  ScriptedAgent& Once(const CallMatch& match, const Script& script);

  // Answers every call, in place of an earlier Always with the same match.
  ScriptedAgent& Always(const Script& script) { return Always({}, script); }
  ScriptedAgent& Always(const CallMatch& match, const Script& script);

  // The calls so far in the order they began, and a wait until there are `count`.
  std::vector<AgentCall> Calls(const CallMatch& match = {}) const;
  std::vector<AgentCall> AwaitCalls(size_t count, const CallMatch& match = {}) const;

  // Waits for a script's Signal step and gives the id of the process that reached it.
  int64_t AwaitSignal(std::string_view name) const;
  // Lets every AwaitRelease step for this gate pass, now and later.
  void Release(std::string_view gate) const;

 private:
  ScriptedAgent& Add(const CallMatch& match, std::string claim, const Script& script);

  TempDir home_;
  ScopedEnv env_;
  std::vector<agent_protocol::Rule> rules_;
  int claims_ = 0;
};

}  // namespace qv::test
