#pragma once

#include <optional>

#include "base/error.h"

namespace qv::db {

// Learns of the outages of the program's own database that the database layer meets on this thread while the
// watch lives, also those that a caller then answers in its own way, so that whoever serves a request can
// tell that the answer came from one. Only a pool's connections count: a connection that belongs to no pool
// is opened to a server that the caller names, and its failures are the caller's to answer. Watches nest:
// what an inner one saw reaches the one around it when it ends, unless the work survived.
class OutageWatch {
 public:
  OutageWatch();
  ~OutageWatch();
  OutageWatch(const OutageWatch&) = delete;
  OutageWatch& operator=(const OutageWatch&) = delete;

  // The first outage met, if any.
  const std::optional<Error>& First() const { return first_; }

  // Keeps what this watch saw from the watches around it, for work that did all it had to despite it.
  void Survived() { survived_ = true; }

 private:
  friend void NoteOutage(const Error& error);

  OutageWatch* outer_;
  std::optional<Error> first_;
  bool survived_ = false;
};

// For what does not depend on the database: a write that is best effort, or a read with a fallback. The
// outages met while it lives reach no watch around it, for the work that it serves is done without them.
class BestEffort {
 public:
  BestEffort() { watch_.Survived(); }

 private:
  OutageWatch watch_;
};

// For the database layer: tells the watches of this thread of `error` when it is an outage (IsOutage).
void NoteOutage(const Error& error);

}  // namespace qv::db
