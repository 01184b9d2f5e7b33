/*
 * Links the watches of a thread into a stack and notes an outage in the innermost, whose
 * destructor may hand it outward.
 */
#include "platform/db/outage_watch.h"

#include "platform/db/errors.h"

namespace qv::db {
namespace {

thread_local OutageWatch* innermost = nullptr;

}  // namespace

OutageWatch::OutageWatch() : outer_(innermost) { innermost = this; }

OutageWatch::~OutageWatch() {
  innermost = outer_;
  // An earlier outage of the outer watch stays.
  if (outer_ != nullptr && first_ && !survived_ && !outer_->first_) outer_->first_ = std::move(first_);
}

void NoteOutage(const Error& error) {
  if (innermost != nullptr && !innermost->first_ && IsOutage(error)) innermost->first_ = error;
}

}  // namespace qv::db
