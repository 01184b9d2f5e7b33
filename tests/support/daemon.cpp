#include "support/daemon.h"

#include <stdexcept>

#include "base/crypto.h"
#include "os/process_table.h"
#include "os/system.h"
#include "platform/httpapi/router.h"
#include "platform/httpapi/server.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"
#include "support/programs.h"

namespace qv::test {

Daemon::Daemon(const os::Command& command)
    : process_(Must(os::Process::Start(command, {.Stderr = os::Pipes::Errors::kMerged}))),
      reader_([this] { Collect(); }) {}

void Daemon::Collect() {
  using enum os::ProcessEvent::Kind;
  for (;;) {
    const os::ProcessEvent event = process_->Next(std::nullopt);
    if (event.What == kFinished || event.What == kInterrupted) break;
    output_.Lock()->append(event.Data);
  }
  exit_code_ = process_->Reap();
  exited_.Set();
}

void Daemon::Signal(std::string_view name) const {
  if (!Running()) return;
  if (name == "KILL") return Must(os::KillProcess(ID()));
  const proc::Argv send = os::kWindows ? proc::Argv{ProgramPath("press_ctrl_c"), std::to_string(ID())}
                                       : proc::Argv{"sh", "-c", fmt::format("kill -s {} {}", name, ID())};
  if (Must(proc::Run(Context::Background(), send)).ExitCode != 0 && os::ProcessAlive(ID())) {
    throw std::runtime_error(fmt::format("could not send {}", name));
  }
}

int Daemon::Wait() const {
  if (!exited_.WaitFor(Context::Background(), 90s)) {
    throw std::runtime_error("the process did not exit:\n" + Output());
  }
  return exit_code_;
}

int FreePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = 10000 + static_cast<int>(crypto::RandomBelow(10000));
    if (httpapi::Server::Start(Context::Background(), {.Port = port}, httpapi::Router())) return port;
  }
  throw std::runtime_error("found no free port");
}

}  // namespace qv::test
