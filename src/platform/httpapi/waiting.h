#pragma once

#include <cstddef>
#include <list>

#include "base/guarded.h"
#include "platform/httpapi/socket.h"

namespace qv::httpapi {

// The connections whose request has begun to arrive but is not yet whole. Each holds a thread while it
// waits, so their number is bounded: past the bound the one that has waited longest is closed, which lets
// a request that arrives at a fair speed through a crowd of clients that send a byte now and then.
class WaitingRoom {
 public:
  struct Entry {
    Socket* Sock;
    bool Evicted = false;
  };
  struct State {
    std::list<Entry> Entries;  // Oldest first.
    size_t Waiting = 0;        // Those not evicted.
  };

  // A connection's place, from the first byte of a request until it has all arrived.
  class Place {
   public:
    Place(Guarded<State>& state, std::list<Entry>::iterator entry) : state_(&state), entry_(entry) {}
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    Guarded<State>* state_;
    std::list<Entry>::iterator entry_;
  };

  // 0 means no bound.
  explicit WaitingRoom(size_t capacity) : capacity_(capacity) {}

  Place Enter(Socket& socket);
  size_t Waiting() const { return state_.Lock()->Waiting; }

 private:
  const size_t capacity_;
  Guarded<State> state_;
};

}  // namespace qv::httpapi
