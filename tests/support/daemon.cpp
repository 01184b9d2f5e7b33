#include "support/daemon.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "base/crypto.h"
#include "base/guarded.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/process_table.h"
#include "os/system.h"
#include "platform/httpapi/router.h"
#include "platform/httpapi/server.h"
#include "platform/proc/proc.h"
#include "support/isolation.h"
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

std::string Daemon::Ending() const {
  if (Running()) return "still running";
  if (const std::optional<int> signal = process_->EndingSignal())
    return fmt::format("ended by signal {}", *signal);
  return fmt::format("exited with code {}", exit_code_.load());
}

namespace {

// Test programs run side by side, and a port that one of them found free could be found free by another
// before either server binds it; the loser's probe would then reach the winner's server. So a port handed
// out is claimed, for as long as the program runs, by a lock on a file of its number in a folder that all
// test programs share, whoever runs them. Whoever holds the lock may use the port.
//
// The folder is world-writable with the sticky bit and each file is open to all, since the umask would
// otherwise keep the next user out. A file that cannot be opened, such as one that an older run left
// closed to others, only costs that port.

// The claims of this program, each removed as the program ends while its lock is still held, so that the
// folder does not fill with the numbers of past runs. The lock goes with the file's last descriptor; a
// claimer that opened the file before it was removed then locks a file that is no longer in the folder,
// which is why a lock counts only while the name still leads to the file that was locked. A program that was
// killed removed none of its claims: the next one to sweep the folder removes those that nobody holds, by the
// same rule.

// Takes the lock of a claim, which counts only while the name still leads to the locked file.
std::optional<os::File> LockClaim(const std::string& claim, os::Creation creation) {
  Result<os::File> file = os::File::Open(claim, os::Access::kWrite, creation, 0666);
  if (!file) return std::nullopt;
  const Result<bool> locked = file->TryLock();
  if (!locked || !*locked) return std::nullopt;
  const Result<os::FileInfo> locked_file = file->Stat();
  const Result<os::FileInfo> named = os::Lstat(claim);
  if (!locked_file || !named || !named->IsSameFile(*locked_file)) return std::nullopt;
  return std::move(*file);
}

// The claims of this program.
class Claims {
 public:
  ~Claims() {
    for (os::File& file : *held_.Lock()) {
      // In another user's file the sticky folder keeps its name, which the next claimer reuses.
      os::Remove(file.Path()).Ignore();
      file.Close().Ignore();
    }
  }

  bool Take(const std::string& claim) {
    std::optional<os::File> file = LockClaim(claim, os::Creation::kOpenOrCreate);
    if (!file) return false;
    // Only its owner may widen it, and an owner that ran under another umask left it narrower.
    os::Chmod(claim, 0666).Ignore();
    held_.Lock()->push_back(std::move(*file));
    return true;
  }

 private:
  Guarded<std::vector<os::File>> held_;
};

bool Claim(int port) {
  static Claims claims;
  return claims.Take(path::Join(ClaimsFolder(), std::to_string(port)));
}

}  // namespace

std::string ClaimsFolder() {
  const std::string dir = os::Getenv(kPortClaimsVariable);
  if (dir.empty()) throw std::runtime_error(fmt::format("{} is not set", kPortClaimsVariable));
  if (!os::IsDir(dir)) Must(os::MkdirAll(dir));
  // Also a folder that an older run made for its user alone; only its owner can open it to the others.
  os::Chmod(dir, 01777).Ignore();
  return dir;
}

void RemoveStaleClaims(const std::string& folder) {
  for (const os::DirEntry& entry : os::ReadDir(folder).value_or(std::vector<os::DirEntry>())) {
    // Only the ports' claims: the folder holds locks of other kinds, which are meant to stay.
    if (!ParseInt(entry.Name) || entry.Type != os::FileType::kRegular) continue;
    const std::string claim = path::Join(folder, entry.Name);
    if (std::optional<os::File> file = LockClaim(claim, os::Creation::kOpenExisting)) {
      os::Remove(claim).Ignore();
      file->Close().Ignore();
    }
  }
}

int FreePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = 10000 + static_cast<int>(crypto::RandomBelow(10000));
    if (!Claim(port)) continue;
    if (httpapi::Server::Start(Context::Background(), {.Port = port}, httpapi::Router())) return port;
  }
  throw std::runtime_error("found no free port");
}

}  // namespace qv::test
