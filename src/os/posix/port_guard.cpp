#include "os/port_guard.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/error.h"
#include "os/posix/landlock.h"
#include "os/posix/syscall.h"

namespace qv::os {
namespace {

// The parts of the kernel's interface that are used here, as the kernel defines them.
struct RulesetAttr {
  uint64_t HandledAccessFs = 0;
  uint64_t HandledAccessNet = 0;
  uint64_t Scoped = 0;  // From ABI 6 on; an older kernel is given the record without it.
};
struct NetPortAttr {
  uint64_t AllowedAccess = 0;
  uint64_t Port = 0;
};
constexpr unsigned kAskVersion = 1U << 0;
constexpr int kRuleNetPort = 2;
constexpr uint64_t kConnectTcp = 1U << 1;
constexpr int kFirstWithTcp = 4;
constexpr uint64_t kScopeAbstractUnixSocket = 1U << 0;
constexpr int kFirstWithScopes = 6;

PortGuardSupport Probe() {
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kAskVersion);
  if (version < 0) {
    const int code = errno;
    if (code == ENOSYS) return {.Reason = "the kernel has no Landlock"};
    if (code == EOPNOTSUPP) return {.Reason = "the kernel's Landlock is switched off"};
    return {.Reason = fmt::format("the kernel's Landlock cannot be asked: {}", std::strerror(code))};
  }
  const int abi = static_cast<int>(version);
  if (abi < kFirstWithTcp) {
    return {.Reason = fmt::format("the kernel's Landlock ABI {} has no TCP rules, which came with ABI {}",
                                  abi, kFirstWithTcp),
            .Version = abi};
  }
  return {.Available = true, .Version = abi};
}

struct Built {
  std::vector<int> Denied;
  std::shared_ptr<const Handle> Ruleset;
};

}  // namespace

const PortGuardSupport& ProbePortGuard() {
  static const PortGuardSupport kProbed = Probe();
  return kProbed;
}

namespace internal {

Result<std::shared_ptr<const Handle>> PortGuardRuleset(const std::vector<int>& denied) {
  static std::mutex mutex;
  static Built last;
  const std::lock_guard lock(mutex);
  if (last.Ruleset && last.Denied == denied) return last.Ruleset;

  // The network is shared with the guarded program for its TCP connections, and with it the abstract Unix
  // sockets, which have no file to hide: those made outside the guard are barred too, where the kernel can.
  const bool scopes = ProbePortGuard().Version >= kFirstWithScopes;
  const RulesetAttr attr{.HandledAccessNet = kConnectTcp, .Scoped = scopes ? kScopeAbstractUnixSocket : 0};
  const size_t size = scopes ? sizeof attr : offsetof(RulesetAttr, Scoped);
  auto ruleset = std::make_shared<Handle>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0U));
  if (!*ruleset) return LastError("landlock_create_ruleset");
  auto barred = denied.begin();
  for (int port = 1; port <= 65535; ++port) {
    if (barred != denied.end() && *barred == port) {
      ++barred;
      continue;
    }
    const NetPortAttr rule{.AllowedAccess = kConnectTcp, .Port = static_cast<uint64_t>(port)};
    if (::syscall(SYS_landlock_add_rule, Fd(*ruleset), kRuleNetPort, &rule, 0U) != 0) {
      return LastError("landlock_add_rule", std::to_string(port));
    }
  }
  last = {.Denied = denied, .Ruleset = ruleset};
  return ruleset;
}

int EnterRuleset(int ruleset) {
  // Without it an unprivileged process may not restrict itself, and a program it starts could gain the
  // privileges that the rules take away.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0) return errno;
  return 0;
}

}  // namespace internal
}  // namespace qv::os
