/*
 * Checks a policy and turns a command into one that runs inside the sandbox. Wrap refuses a bad
 * policy before it looks at the machine, then builds the bwrap command and, where Landlock is
 * there, the list of ports to deny. DenyExcept helps callers to fill a policy's DenyPaths: it
 * walks down from a root and collects what lies beside the allowed paths.
 */
#include "platform/sandbox/sandbox.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "os/port_guard.h"
#include "os/system.h"
#include "platform/sandbox/bwrap.h"
#include "platform/sandbox/probe.h"

namespace qv::sandbox {
namespace {

Status RequireAbsolute(std::string_view candidate) {
  if (!path::IsAbs(candidate)) return Errorf("sandbox: path {} is not absolute", Quoted(candidate));
  return {};
}

Status Validate(std::string_view run_dir, const Policy& policy) {
  // Tested before the run folder, so an empty policy is reported as such even when `run_dir` is
  // relative.
  if (policy.WriteDirs.empty()) return Errorf("sandbox: WriteDirs is empty");
  TRY(RequireAbsolute(run_dir));
  for (const std::string& dir : policy.WriteDirs) TRY(RequireAbsolute(dir));
  for (const std::string& denied : policy.DenyPaths) TRY(RequireAbsolute(denied));
  for (const std::string& dir : policy.ReadDirs) TRY(RequireAbsolute(dir));
  for (const ShownFolder& shown : policy.ShownFolders) {
    TRY(RequireAbsolute(shown.At));
    TRY(RequireAbsolute(shown.From));
  }
  return policy.Worktree.empty() ? Status() : RequireAbsolute(policy.Worktree);
}

// `outer` is the folder that `root` is an entry of, if any. A link back to it or above it is passed over:
// following it would never end, and denying it would deny the allowed paths.
std::vector<std::string> DenyBelow(std::string_view outer, std::string_view root,
                                   const std::vector<std::string>& allowed) {
  // Links are resolved on both sides, so that the comparisons below hold for real paths.
  const std::string real_root = os::ResolveExisting(root);
  if (!outer.empty() && path::IsWithin(real_root, outer)) return {};

  std::vector<std::string> inner;
  for (const std::string& candidate : allowed) {
    std::string real = os::ResolveExisting(candidate);
    if (path::Equal(real, real_root)) return {};
    if (path::IsWithin(real_root, real)) inner.push_back(std::move(real));
  }
  // Nothing allowed lies inside, so one entry covers the whole tree and the walk stops here.
  if (inner.empty()) return {real_root};
  const auto entries = os::ReadDir(real_root);
  // A folder that cannot be listed is denied whole, along with the allowed paths in it.
  if (!entries) return {real_root};

  std::vector<std::string> denied;
  for (const os::DirEntry& entry : *entries) {
    for (std::string& each : DenyBelow(real_root, path::Join(real_root, entry.Name), inner)) {
      denied.push_back(std::move(each));
    }
  }
  return denied;
}

// The services' ports to deny; one that is also kept for the program stays open.
std::vector<int> PortsToDeny(const Policy& policy) {
  // With service ports 5000 and 6000 and worker port 6000, only 5000 is left to guard.
  std::vector<int> ports = policy.ServicePorts;
  std::erase_if(ports, [&](int port) {
    return std::ranges::find(policy.WorkerPorts, port) != policy.WorkerPorts.end();
  });
  return os::GuardablePorts(ports);
}

}  // namespace

Result<Wrapped> Wrap(const Kind& kind, const std::vector<std::string>& argv, std::string_view run_dir,
                     const Policy& policy) {
  if (argv.empty()) return Errorf("sandbox: empty command");
  TRY(Validate(run_dir, policy));
  // An empty kind is refused by itself, since it would equal the verdict of a machine without a
  // sandbox. The match is exact: plain "bwrap" is refused where the verdict is "bwrap+landlock".
  // On Windows the probe is not run.
  const bool here = !os::kWindows && !kind.empty() && kind == internal::ProbeOnce().Verdict.Kind;
  if (!here) return Errorf("sandbox: no {} sandbox on {}", Quoted(kind), os::kName);
  Wrapped wrapped{.Cmd = internal::BwrapCommand(internal::ProbeOnce().Found.Bwrap, argv, run_dir, policy)};
  // The command line does not carry these ports; the caller has to pass them on when it starts
  // Cmd.
  if (kind == kBwrapLandlock) wrapped.DeniedTcpPorts = PortsToDeny(policy);
  return wrapped;
}

std::vector<std::string> DenyExcept(std::string_view root, const std::vector<std::string>& allowed) {
  return DenyBelow("", root, allowed);
}

}  // namespace qv::sandbox
