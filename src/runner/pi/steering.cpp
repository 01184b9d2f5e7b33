/*
 * Moves a text from unanswered to queued or carried as its command is answered, drops it once it
 * appears in the conversation, and carries over what Pi clears. An undelivered text sits in one of
 * the three lists at a time, so Undelivered can simply join them.
 */
#include "runner/pi/steering.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"

namespace qv::runner {

std::string SteeringLedger::Send(std::string text) {
  unanswered_.push_back({.ID = fmt::format("steer-{}", ++last_number_), .Text = std::move(text)});
  return unanswered_.back().ID;
}

void SteeringLedger::Answered(std::string_view id, bool queued) {
  const auto sent = std::ranges::find(unanswered_, id, &Sent::ID);
  if (sent == unanswered_.end()) return;
  (queued ? queued_ : carried_).push_back(std::move(sent->Text));
  unanswered_.erase(sent);
}

bool SteeringLedger::Delivered(std::string_view text) {
  if (queued_.empty()) return false;
  const auto same = std::ranges::find(queued_, text);
  queued_.erase(same != queued_.end() ? same : queued_.begin());
  return true;
}

void SteeringLedger::Cleared(std::span<const std::string> dropped) {
  // The newest of what Pi held are ours, and are kept in our own wording.
  const size_t ours = std::min(queued_.size(), dropped.size());
  // With a and b queued and c dropped, `ours` is 1: b is carried, a stays queued, and c's own
  // wording goes unused.
  AppendAll(carried_, dropped.first(dropped.size() - ours));
  AppendAll(carried_, std::span(queued_).last(ours));
  queued_.resize(queued_.size() - ours);
}

std::vector<std::string> SteeringLedger::Undelivered() const {
  std::vector<std::string> texts = carried_;
  AppendAll(texts, queued_);
  AppendAll(texts, Transform(unanswered_, &Sent::Text));
  return texts;
}

}  // namespace qv::runner
