#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/guarded.h"
#include "base/sync.h"
#include "os/process.h"

namespace qv::test {

// A long-lived child whose output is collected. Destroying it kills its process tree. A failure throws.
class Daemon {
 public:
  explicit Daemon(const os::Command& command);
  ~Daemon() { process_->Kill(); }

  os::Pid ID() const { return process_->ID(); }
  bool Running() const { return !exited_.IsSet(); }

  // Both of its output streams so far.
  std::string Output() const { return output_.Copy(); }

  // Sends "TERM", "INT" or "KILL" to this process alone. On Windows the first two are Ctrl-C.
  void Signal(std::string_view name) const;

  // Waits for the exit code, which on Linux is -1 when a signal ended the process.
  int Wait() const;
  // How it ended, for a failure's message: its exit code or the number of the signal that ended it.
  std::string Ending() const;

 private:
  void Collect();

  std::unique_ptr<os::Process> process_;
  Guarded<std::string> output_;
  std::atomic<int> exit_code_ = 0;
  Event exited_;
  std::jthread reader_;
};

// An unused loopback port below those that the system hands to clients, so that it stays free while its
// server is down.
int FreePort();

// The folder of kPortClaimsVariable, created if need be, in which every user of the machine may make claims
// of their own.
std::string ClaimsFolder();

// Removes the port claims in `folder` that nobody holds, those of programs that were killed.
void RemoveStaleClaims(const std::string& folder);

}  // namespace qv::test
