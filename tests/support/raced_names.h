#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qv::test {

// A call that renames or removes a name, as the thread that makes it names it, made absolute.
struct NameChange {
  std::string From;  // The name that the call renames or removes.
  std::string To;    // Where a rename puts it; empty for a removal.
};

// What a racing process does as a call of the code under test renames or removes a name: it acts before the
// system makes the call, as a process that a run left could, and then lets the call go on; or it makes the
// call itself and gives its result, 0 or minus an errno value, which the code then sees as the call's.
using RaceAt = std::function<std::optional<int>(const NameChange& call)>;

// Runs `body` on a thread of its own, and shows `race` each call of that thread that renames or removes a
// name, before the system makes it; the calls of the processes and threads that it starts are not shown, and
// go on, also those of a thread that outlives it. Returns once `body` has, and throws what `body` or `race`
// threw; once `race` has thrown, the body's calls go on unseen. `race` runs while the call waits, and the
// calls of what the body started wait for it too: it must not wait on the body, nor on a process or thread
// that the body started. It takes seccomp's user notification: where the system refuses it, the test fails.
// For Linux; elsewhere it throws.
void RaceNameChanges(const std::function<void()>& body, const RaceAt& race);

}  // namespace qv::test
