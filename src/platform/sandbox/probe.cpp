/*
 * Finds out by trial which sandbox this machine can make. Find collects the facts, Judge turns
 * them into a verdict without touching the system, and ProbeOnce keeps both for the life of the
 * process. Available hands out the verdict, and Wrap also takes the path of bwrap from the
 * findings.
 */
#include "platform/sandbox/probe.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "os/system.h"
#include "platform/proc/proc.h"
#include "platform/sandbox/bwrap.h"

namespace qv::sandbox {
namespace internal {
namespace {

// Holds for one trial; Find may make two.
constexpr Duration kTrialLimit = 10s;

// Any port serves: the guard is what is tried.
constexpr int kTrialPort = 9;

// An empty sandbox around bwrap's own version, which cannot be missing: it fails where namespaces are not
// allowed, and bwrap says why.
Status Trial(const std::string& bwrap, const std::vector<int>& denied_ports = {}) {
  const CancelScope ctx = Context::Background().WithTimeout(kTrialLimit);
  const proc::Output ran = TRY(
      proc::Run(ctx, BwrapCommand(bwrap, {bwrap, "--version"}, "", {}), {.DeniedTcpPorts = denied_ports}));
  if (ran.ExitCode == 0) return {};
  // The first line of stderr, or of stdout when stderr is blank. If both are blank the exit code
  // has to do, as in "it exited with 1".
  const std::string said = std::string(Trim(FirstLine(Or(Trim(ran.Stderr), Trim(ran.Stdout)))));
  return Errorf("{}", Or(said, fmt::format("it exited with {}", ran.ExitCode)));
}

Findings Find() {
  Findings found{.Bwrap = proc::LookPath("bwrap").value_or(""), .Ports = os::ProbePortGuard()};
  if (found.Bwrap.empty()) return found;
  found.Trial = Trial(found.Bwrap);
  // A trial that is not made keeps its default Status, which reads as success. Judge therefore has
  // to test Bwrap, Trial and Ports before it looks at GuardedTrial.
  if (found.Trial && found.Ports.Available) found.GuardedTrial = Trial(found.Bwrap, {kTrialPort});
  return found;
}

}  // namespace

Availability Judge(const Findings& found) {
  if (found.Bwrap.empty()) return {.Reason = "bubblewrap is not installed (no bwrap on the search path)"};
  if (!found.Trial)
    return {.Reason = fmt::format("bwrap cannot make a sandbox here: {}", found.Trial.error())};
  if (!found.Ports.Available) {
    return {.Kind = std::string(kBwrap), .Reason = "local ports are not guarded: " + found.Ports.Reason};
  }
  if (!found.GuardedTrial) {
    return {
        .Kind = std::string(kBwrap),
        .Reason = fmt::format("local ports are not guarded: bwrap cannot start under Landlock's rules: {}",
                              found.GuardedTrial.error())};
  }
  return {.Kind = std::string(kBwrapLandlock)};
}

const Probed& ProbeOnce() {
  // Initialisation of a local static happens once even when several threads arrive together; the
  // others wait for the trials to end.
  static const Probed kProbed = [] {
    Findings found = Find();
    // Must come before the findings are moved from.
    Availability verdict = Judge(found);
    return Probed{.Found = std::move(found), .Verdict = std::move(verdict)};
  }();
  return kProbed;
}

}  // namespace internal

Availability Available() {
  if (os::kWindows) return {.Reason = fmt::format("no OS sandbox on {}", os::kName)};
  return internal::ProbeOnce().Verdict;
}

}  // namespace qv::sandbox
