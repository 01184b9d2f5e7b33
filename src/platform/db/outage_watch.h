#pragma once

#include <optional>

#include "base/error.h"

namespace qv::db {

// Learns of the outages that the database layer meets on this thread while the watch lives, also those that
// a caller then answers in its own way, so that whoever serves a request can tell that the answer came from
// one. Watches nest, and each sees what happened within it.
class OutageWatch {
 public:
  OutageWatch();
  ~OutageWatch();
  OutageWatch(const OutageWatch&) = delete;
  OutageWatch& operator=(const OutageWatch&) = delete;

  // The first outage met, if any.
  const std::optional<Error>& First() const { return first_; }

 private:
  friend void NoteOutage(const Error& error);

  OutageWatch* outer_;
  std::optional<Error> first_;
};

// For the database layer: tells the watches of this thread of `error` when it is an outage (IsOutage).
void NoteOutage(const Error& error);

}  // namespace qv::db
