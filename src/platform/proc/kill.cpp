#include <string>
#include <string_view>

#include "base/ascii.h"
#include "os/env.h"
#include "os/process_table.h"
#include "platform/proc/proc.h"

namespace qv::proc {
namespace {

bool Carries(os::Pid pid, const std::string& entry) {
  for (const std::string& variable : os::ProcessEnvironment(pid)) {
    if (variable == entry) return true;
  }
  return false;
}

bool IsPlainToken(std::string_view pattern) {
  if (pattern.size() < 3 || pattern.size() > 128 || !ascii::IsAlnum(pattern.front())) return false;
  for (const char c : pattern) {
    if (!ascii::IsAlnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

// True when the command line holds the pattern with no letter or digit on either side, so that the key
// "AB-1" names no process of "AB-12".
bool HoldsToken(std::string_view command_line, std::string_view pattern) {
  for (size_t at = command_line.find(pattern); at != std::string_view::npos;
       at = command_line.find(pattern, at + 1)) {
    const size_t end = at + pattern.size();
    if ((at == 0 || !ascii::IsAlnum(command_line[at - 1])) &&
        (end == command_line.size() || !ascii::IsAlnum(command_line[end]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool Alive(Pid pid) { return os::ProcessAlive(pid); }

Status KillPid(Pid pid) {
  if (pid <= 0) return {};
  return os::KillProcessTree(pid);
}

size_t KillMarked(const Mark& mark) {
  if (mark.Name.empty() || mark.Value.empty()) return 0;
  const std::string entry = mark.Name + "=" + mark.Value;
  size_t killed = 0;
  for (const os::ProcessEntry& process : os::ListProcesses()) {
    // An earlier tree may have taken this one with it.
    if (process.ID == os::Getpid() || !Carries(process.ID, entry) || !os::ProcessAlive(process.ID)) continue;
    if (os::KillProcessTree(process.ID)) ++killed;
  }
  return killed;
}

size_t KillByPattern(std::string_view pattern) {
  if (!IsPlainToken(pattern)) return 0;
  size_t killed = 0;
  for (const os::ProcessEntry& process : os::ListProcesses()) {
    if (process.ID == os::Getpid() || !HoldsToken(process.CommandLine, pattern) ||
        !os::ProcessAlive(process.ID)) {
      continue;
    }
    if (os::KillProcessTree(process.ID)) ++killed;
  }
  return killed;
}

}  // namespace qv::proc
