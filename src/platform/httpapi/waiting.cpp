#include "platform/httpapi/waiting.h"

#include <utility>

namespace qv::httpapi {

WaitingRoom::Place::Place(Place&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), entry_(other.entry_) {}

WaitingRoom::Place::~Place() {
  if (state_ == nullptr) return;
  auto state = state_->Lock();
  if (!entry_->Evicted) --state->Waiting;
  state->Entries.erase(entry_);
}

WaitingRoom::Place WaitingRoom::Enter(Socket& socket) {
  auto state = state_.Lock();
  if (capacity_ > 0 && state->Waiting >= capacity_) {
    for (Entry& oldest : state->Entries) {
      if (oldest.Evicted) continue;
      oldest.Evicted = true;
      --state->Waiting;
      // Interrupts the read that its thread waits in; its place goes when that thread leaves.
      oldest.Sock->Close();
      break;
    }
  }
  ++state->Waiting;
  return {state_, state->Entries.insert(state->Entries.end(), Entry{.Sock = &socket})};
}

}  // namespace qv::httpapi
