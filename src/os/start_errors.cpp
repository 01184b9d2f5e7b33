#include "os/start_errors.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/port_guard.h"

namespace qv::os::internal {

Status CheckCommand(const Command& command) {
  const auto has_nul = [](const std::string& text) { return text.contains('\0'); };
  if (command.Argv.empty()) return Errorf("exec: no command");
  if (std::ranges::any_of(command.Argv, has_nul) || has_nul(command.WorkDir) ||
      (command.Env && std::ranges::any_of(*command.Env, has_nul))) {
    return Errorf("exec: {}: {}: it contains NUL", Quoted(command.Argv.front()), kErrInvalid);
  }
  if (!command.DeniedTcpPorts.empty()) {
    const PortGuardSupport& guard = ProbePortGuard();
    if (!guard.Available) {
      return Errorf("exec: {}: its TCP ports cannot be barred: {}", Quoted(command.Argv.front()),
                    guard.Reason);
    }
    for (const int port : command.DeniedTcpPorts) {
      if (port < 1 || port > 65535) {
        return Errorf("exec: {}: {}: {} is not a TCP port", Quoted(command.Argv.front()), kErrInvalid, port);
      }
    }
  }
  return {};
}

Error NotFound(std::string_view program) {
  return Errorf("exec: {}: {}", Quoted(program), kErrExecutableNotFound);
}

Error StartError(const Command& command, const Error& reported) {
  if (!command.WorkDir.empty() && !IsDir(command.WorkDir)) {
    if (Exists(command.WorkDir)) return Errorf("chdir {}: {}", command.WorkDir, kErrNotDir);
    return Errorf("chdir {}: no such file or directory", command.WorkDir).WithKind(kErrNotExist);
  }
  return reported.Is(kErrNotExist) ? reported.WithKind(kErrExecutableNotFound) : reported;
}

}  // namespace qv::os::internal
