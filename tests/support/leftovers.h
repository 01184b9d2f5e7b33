#pragma once

#include <string>

namespace qv::test {

// What a test program leaves behind when it is killed, as ctest kills one at its time limit: its folder, the
// processes that it started and its port claims. Another program cleans up after it: one that waits for a
// lock that the test program holds until it is gone, however it ends.
//
// Starts that program for `folder`, the test program's own, and holds the lock for the rest of this
// process's life. Linux only: elsewhere it does nothing, as it does for a program that has no sweeper beside
// it.
void SweepAfterThisProcess(const std::string& folder);

// The body of that program: waits until the lock on `lock` is free, then ends every process whose command
// line or environment names `folder` (the killed program's children were given its home, its temporary
// folder and its state root there), removes the folder and the stale claims in `claims`.
int SweepWhenReleased(const std::string& lock, const std::string& folder, const std::string& claims);

}  // namespace qv::test
