// The input is the desktop shell's children.lock, which names the children that the next start may stop.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "desktop/database/reclaim.h"
#include "fuzz/harness.h"

namespace qv::fuzz {

void Run(std::string_view input) {
  const database::ChildrenLock lock = database::ParseChildrenLock(input);
  for (const database::LockedChild& child : lock.Children) {
    Require(!child.Kind.empty() && !child.Program.empty());
    Require(input.contains(child.Kind) && input.contains(child.Program));
  }
  if (lock.Owner) Require(!lock.Owner->Word.empty());

  // What the shell writes reads back as written, after whatever the file held.
  const std::string written =
      fmt::format("# owner desktop 4242\nworker 4410 quorvantelisk-worker 1700000000\nweb 17 node\n");
  const database::ChildrenLock fresh = database::ParseChildrenLock(written);
  Require(fresh.Owner && fresh.Owner->Word == "desktop" && fresh.Owner->Pid == 4242 &&
          fresh.Children.size() == 2);

  const database::ChildrenLock appended = database::ParseChildrenLock(std::string(input) + "\n" + written);
  Require(appended.Children.size() == lock.Children.size() + 2);
  const database::LockedChild& worker = appended.Children[appended.Children.size() - 2];
  Require(worker.Kind == "worker" && worker.Pid == 4410 && worker.Program == "quorvantelisk-worker" &&
          worker.Start == 1700000000);
  if (lock.Owner) Require(appended.Owner->Word == lock.Owner->Word && appended.Owner->Pid == lock.Owner->Pid);
}

}  // namespace qv::fuzz
