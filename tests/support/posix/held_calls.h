#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <linux/filter.h>

namespace qv::test {

// Has the calls that `program` picks, of the thread that calls this and of the threads and processes that it
// starts from then on, wait for the answer of the listener that it returns; that thread can gain no
// privileges for the rest of its life. Minus an errno value where the system refuses.
int HoldCalls(std::span<const sock_filter> program);

// Answers the held call `id`: it goes on as the system makes it, or, with a `result`, ends with that, 0 or
// minus an errno value, unmade. A call that went meanwhile, as one that a signal interrupted does, needs
// none; any other refusal fails the test.
void AnswerHeldCall(int listener, uint64_t id, std::optional<int> result = std::nullopt);

}  // namespace qv::test
