#include "support/scripted_agent.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace qv::test {
namespace {

using namespace agent_protocol;

constexpr std::string_view kProgramName = "scripted_agent";

std::string ProgramFile(std::string_view folder, std::string_view name) {
  return path::Join(folder, name).append(os::kExeSuffix);
}

// The program finds its script through its own path, which a symbolic link would not change.
void LinkOrCopy(const std::string& from, const std::string& to) {
  // A hard link cannot span two file systems, so a copy takes its place there, and only a failed
  // copy throws.
  if (!os::HardLink(from, to)) Must(os::CopyFileTo(from, to));
}

bool IsFallback(const Rule& rule) { return rule.Claim.empty() && rule.Match == CallMatch(); }

}  // namespace

ScriptedAgent::ScriptedAgent() {
  for (const std::string_view folder : {kCallsDir, kClaimsDir, kSignalsDir, kGatesDir}) home_.Mkdir(folder);
  home_.Write(kRulesFile, "[]");
  LinkOrCopy(ProgramFile(path::Dir(Must(os::Executable())), kProgramName),
             ProgramFile(home_.Path(), kProgramName));
  for (const std::string_view name : {"claude", "codex", "agy", "pi"}) Install(name);
}

std::string ScriptedAgent::Dir() const { return home_.Path("bin"); }

std::string ScriptedAgent::Path(std::string_view name) const { return ProgramFile(Dir(), name); }

std::string ScriptedAgent::Install(std::string_view name, std::string_view folder) const {
  const std::string program = ProgramFile(folder, name);
  Must(os::MkdirAll(folder));
  // A hard link cannot take a name that is in use, so a program installed earlier under it goes
  // first.
  Must(os::RemoveAll(program));
  LinkOrCopy(ProgramFile(home_.Path(), kProgramName), program);
  Must(os::WriteFile(program + std::string(kHomeSuffix), home_.Path()));
  return program;
}

void ScriptedAgent::OpenToAll() const {
  for (const std::string& folder : {home_.Path(), Dir()}) Must(os::Chmod(folder, os::kPublicDir));
  for (const std::string_view folder : {kCallsDir, kClaimsDir, kSignalsDir, kGatesDir}) {
    Must(os::Chmod(home_.Path(folder), 0777));
  }
}

void ScriptedAgent::PutOnPath() { env_.Set("PATH", Dir() + (os::kWindows ? ';' : ':') + os::Getenv("PATH")); }

ScriptedAgent& ScriptedAgent::Once(const CallMatch& match, const Script& script) {
  // The counter gives each of these rules a claim of its own, "1" and then "2", so Add never takes
  // one for an earlier rule, even with the same match.
  return Add(match, std::to_string(++claims_), script);
}

ScriptedAgent& ScriptedAgent::Always(const CallMatch& match, const Script& script) {
  return Add(match, "", script);
}

ScriptedAgent& ScriptedAgent::Add(const CallMatch& match, std::string claim, const Script& script) {
  Rule rule{
      .Match = match, .Claim = std::move(claim), .OwnsStdin = script.owns_stdin_, .Steps = script.steps_};
  const auto replaced = std::ranges::find_if(
      rules_, [&](const Rule& other) { return other.Claim == rule.Claim && other.Match == match; });
  if (replaced != rules_.end()) {
    *replaced = std::move(rule);
  } else {
    // Goes before the fallback, or to the end when there is none: an Always without a match and
    // then a Once are stored as Once, Always, since the first rule that fits wins.
    rules_.insert(std::ranges::find_if(rules_, IsFallback), std::move(rule));
  }
  // The rename puts the full list in place at once, so that a process that starts meanwhile does
  // not read half of it.
  Must(os::Rename(home_.Write("rules.new", json::Encode(rules_)), home_.Path(kRulesFile)));
  return *this;
}

std::vector<AgentCall> ScriptedAgent::Calls(const CallMatch& match) const {
  std::vector<AgentCall> calls;
  for (int number = 1;; ++number) {
    const std::string stem = fmt::format("{}/{}", kCallsDir, number);
    if (!home_.Exists(stem + ".stdin")) return calls;
    // A call with its input but no record yet is passed over and the count goes on: with 1 and 3
    // complete and 2 not, the result holds two calls, and its [1] is call 3.
    if (!home_.Exists(stem + ".json")) continue;
    auto call = Must(json::Decode<AgentCall>(home_.Read(stem + ".json")));
    call.Stdin = home_.Read(stem + ".stdin");
    if (call.Matches(match)) calls.push_back(std::move(call));
  }
}

std::vector<AgentCall> ScriptedAgent::AwaitCalls(size_t count, const CallMatch& match) const {
  if (!Eventually([&] { return Calls(match).size() >= count; })) {
    throw std::runtime_error(fmt::format("the agent got {} of {} calls", Calls(match).size(), count));
  }
  // Read afresh, so it may hold more than `count`.
  return Calls(match);
}

int64_t ScriptedAgent::AwaitSignal(std::string_view name) const {
  const std::string file = path::Join(kSignalsDir, name);
  if (!Eventually([&] { return home_.Exists(file); })) {
    throw std::runtime_error(fmt::format("the agent never signalled {}", Quoted(name)));
  }
  return ParseInt(home_.Read(file)).value();
}

void ScriptedAgent::Release(std::string_view gate) const { home_.Write(path::Join(kGatesDir, gate), ""); }

}  // namespace qv::test
