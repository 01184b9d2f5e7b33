#include "support/leftovers.h"

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "base/path.h"
#include "os/env.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/process_identity.h"
#include "os/process_table.h"
#include "os/system.h"
#include "platform/filelock/filelock.h"
#include "support/daemon.h"
#include "support/matchers.h"
#include "support/programs.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Whether `text` names the folder itself or something in it.
bool Names(std::string_view text, std::string_view folder) {
  for (size_t at = text.find(folder); at != std::string_view::npos; at = text.find(folder, at + 1)) {
    const size_t end = at + folder.size();
    if (end == text.size() || text[end] == '/' || text[end] == ' ') return true;
  }
  return false;
}

bool Belongs(const os::ProcessEntry& process, std::string_view folder) {
  if (Names(process.CommandLine, folder)) return true;
  for (const std::string& entry : os::ProcessEnvironment(process.ID)) {
    if (Names(entry, folder)) return true;
  }
  return false;
}

// Ends the processes of the folder, and those that they start meanwhile, until none is left.
void EndProcessesOf(std::string_view folder) {
  for (int pass = 0; pass < 20; ++pass) {
    bool found = false;
    for (const os::ProcessEntry& process : os::ListProcesses()) {
      if (process.ID == os::OwnPid() || !Belongs(process, folder)) continue;
      found = true;
      os::KillProcessTree(process.ID).Ignore();
    }
    if (!found) return;
    // A killed process is gone from the table only once its parent has reaped it.
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

void SweepAfterThisProcess(const std::string& folder) {
  const std::string sweeper = ProgramPath("sweep_after_exit");
  // A test program that a test copied elsewhere and runs there has none beside it; it runs in the folder of
  // that test, whose own sweeper covers it.
  if (os::kWindows || !os::IsFile(sweeper)) return;
  // Beside the folder, so that it is there for the sweeper to wait on whenever it starts.
  const std::string lock = folder + ".alive";
  // Never closed: the lock is to go only with the process, after everything else in it, its own clean-up
  // included, has run.
  auto* held = new os::File(Must(os::File::Open(lock, os::Access::kWrite, os::Creation::kCreateNew)));
  if (!Must(held->TryLock())) throw std::runtime_error("could not lock " + lock);
  Must(os::StartDetached(
      os::Command{.Argv = {sweeper, lock, folder, ClaimsFolder()}, .Env = std::vector<std::string>{}},
      "/dev/null"));
}

int SweepWhenReleased(const std::string& lock, const std::string& folder, const std::string& claims) {
  {
    Result<os::File> file = os::File::Open(lock);
    if (!file || !filelock::ExclusiveContext(Context::Background(), *file)) return 1;
  }
  EndProcessesOf(folder);
  const bool removed = os::RemoveAll(folder).has_value() && os::RemoveAll(lock).has_value();
  RemoveStaleClaims(claims);
  return removed ? 0 : 1;
}

}  // namespace qv::test
