#include <algorithm>

#include "base/ascii.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/env.h"
#include "os/process_table.h"
#include "os/system.h"
#include "platform/proc/proc.h"

namespace qv::proc {
namespace {

bool IsPlainToken(std::string_view pattern) {
  return pattern.size() >= 3 && pattern.size() <= 128 && ascii::IsAlnum(pattern.front()) &&
         std::ranges::all_of(
             pattern, [](char c) { return ascii::IsAlnum(c) || std::string_view("_.:-").contains(c); });
}

bool ContinuesToken(char32_t rune) { return utf8::IsLetterOrDigit(rune) || rune == '-' || rune == '_'; }

bool HoldsToken(std::string_view text, std::string_view token) {
  for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    if (!ContinuesToken(utf8::DecodeLast(text.substr(0, at)).Rune) &&
        !ContinuesToken(utf8::Decode(text.substr(at + token.size())).Rune)) {
      return true;
    }
  }
  return false;
}

// A path on a Windows command line may spell the token in any case.
std::string Comparable(std::string_view text) { return os::kWindows ? ToLower(text) : std::string(text); }

}  // namespace

bool Alive(Pid pid) { return os::ProcessAlive(pid); }

Status KillPid(Pid pid) {
  if (pid <= 0) return {};
  return os::KillProcessTree(pid);
}

void KillByPattern(std::string_view pattern) {
  if (!IsPlainToken(pattern)) return;
  const std::string token = Comparable(pattern);
  for (const os::ProcessEntry& process : os::ListProcesses()) {
    if (process.ID != os::Getpid() && HoldsToken(Comparable(process.CommandLine), token)) {
      os::KillProcess(process.ID).Ignore();
    }
  }
}

}  // namespace qv::proc
