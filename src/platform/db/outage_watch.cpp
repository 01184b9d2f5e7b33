#include "platform/db/outage_watch.h"

#include "platform/db/errors.h"

namespace qv::db {
namespace {

thread_local OutageWatch* innermost = nullptr;

}  // namespace

OutageWatch::OutageWatch() : outer_(innermost) { innermost = this; }

OutageWatch::~OutageWatch() { innermost = outer_; }

void NoteOutage(const Error& error) {
  if (innermost == nullptr || !IsOutage(error)) return;
  for (OutageWatch* watch = innermost; watch != nullptr; watch = watch->outer_) {
    if (!watch->first_) watch->first_ = error;
  }
}

}  // namespace qv::db
