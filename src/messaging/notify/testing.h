/*
 * Records in memory what is sent to it, so that a test can ask for the events of one type
 * afterwards. The send methods all go through Keep, which appends to a single guarded list, and Of
 * picks the matching entries out again. Texts and events share that list, so their common order is
 * kept and Count covers both.
 */
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "messaging/notify/backend.h"

namespace qv::test {

// A channel that keeps what it is sent: `notices->Of<notify::TaskFailed>().at(0).ErrorContext`.
class RecordedNotices final : public notify::Backend {
 public:
  // The events of one kind, oldest first.
  template <class Event>
  std::vector<Event> Of() const {
    // Works on a copy of the list, so nothing is locked while it is searched. The cast gives null
    // for an entry of another type, and the match is exact: a base class of a stored event finds
    // nothing.
    std::vector<Event> events;
    for (const std::any& sent : sent_.Copy()) {
      if (const Event* event = std::any_cast<Event>(&sent)) events.push_back(*event);
    }
    return events;
  }
  // Finds what SendText kept, as that is the one method that stores a std::string.
  std::vector<std::string> Texts() const { return Of<std::string>(); }
  size_t Count() const { return sent_.Lock()->size(); }

  std::string_view Channel() const override { return "recorded"; }
  bool IsConfigured() const override { return true; }

  bool SendBudgetExceeded(const Context&, const notify::BudgetExceeded& event) const override {
    return Keep(event);
  }
  bool SendBudgetWarning(const Context&, const notify::BudgetWarning& event) const override {
    return Keep(event);
  }
  bool SendModelSwitch(const Context&, const notify::ModelSwitch& event) const override {
    return Keep(event);
  }
  bool SendOperatorMessage(const Context&, const notify::OperatorMessage& event) const override {
    return Keep(event);
  }
  bool SendPreflightBlocked(const Context&, const notify::PreflightBlocked& event) const override {
    return Keep(event);
  }
  bool SendReviewHandoff(const Context&, const notify::ReviewHandoff& event) const override {
    return Keep(event);
  }
  bool SendTaskFailed(const Context&, const notify::TaskFailed& event) const override { return Keep(event); }
  bool SendTaskStart(const Context&, const notify::TaskStart& event) const override { return Keep(event); }
  // Recorded and reported as delivered, unlike in PlainText, which refuses state changes.
  bool SendTaskStateChanged(const Context&, const notify::TaskStateChanged& event) const override {
    return Keep(event);
  }
  bool SendTaskSuccess(const Context&, const notify::TaskSuccess& event) const override {
    return Keep(event);
  }
  bool SendWaitingForQuota(const Context&, const notify::WaitingForQuota& event) const override {
    return Keep(event);
  }
  // Copied into a string, since a stored view would dangle once the caller's text is gone, and
  // Texts would not find it.
  bool SendText(const Context&, std::string_view text) const override { return Keep(std::string(text)); }

 private:
  bool Keep(std::any event) const {
    sent_.Lock()->push_back(std::move(event));
    return true;
  }

  // Mutable because the send methods of the interface are const and still have to record.
  mutable Guarded<std::vector<std::any>> sent_;
};

}  // namespace qv::test
