/*
 * Cleans the free text of a notice and then delivers it to the configured backends in parallel.
 * The public methods share one shape: rewrite the text fields that need it, then pass the matching
 * Backend method to Fan. Fan picks the channels, runs the sends and turns failures and crashes
 * into log lines, so callers get no result. Cleaning has to come first, because backends shorten
 * texts and a secret cut in half would no longer be recognised.
 */
#include "messaging/notify/dispatcher.h"

#include <span>
#include <string>
#include <vector>

#include "base/thread_group.h"
#include "os/crash.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::notify {
namespace {

void MakeSafe(std::string& text) { text = vault::Outbound(text); }

// The last channel is served on the caller's thread, which waits for the others anyway: a notice to one
// channel starts no thread.
template <class Send, class Notice>
void Fan(const Dispatcher& dispatcher, const Context& ctx, Send send, const Notice& notice) {
  const logging::Logger& log = dispatcher.Log;
  const auto deliver = [&](const Backend* channel) {
    // Catches per channel, so one backend that throws neither ends its thread with an uncaught
    // exception nor keeps the others from being served.
    const auto crash = os::CatchCrash([&] {
      if (!(channel->*send)(ctx, notice)) {
        log.Debug("notify send reported failure", {{"channel", channel->Channel()}});
      }
    });
    if (crash) {
      log.Error("notify backend panic", {{"channel", channel->Channel()}, {"recover", crash->What}});
    }
  };
  std::vector<const Backend*> channels;
  for (const auto& backend : dispatcher.Backends) {
    if (backend->IsConfigured()) channels.push_back(backend.get());
  }
  // Needed before the lines below: with no channel, size() - 1 would wrap around and back() would
  // be undefined.
  if (channels.empty()) return;
  // Declared after channels and deliver, so it is destroyed before them, while the threads may
  // still be using them. With three channels it runs two threads.
  ThreadGroup senders;
  for (const Backend* channel : std::span(channels).first(channels.size() - 1)) {
    // The pointer is captured by value, since the loop variable changes while earlier threads run.
    senders.Spawn([&, channel] { deliver(channel); });
  }
  deliver(channels.back());
}

}  // namespace

void Dispatcher::Text(const Context& ctx, std::string_view text) const {
  // A copy, because MakeSafe rewrites in place and the caller's view is read-only.
  std::string safe(text);
  MakeSafe(safe);
  Fan(*this, ctx, &Backend::SendText, safe);
}

void Dispatcher::TaskStart(const Context& ctx, notify::TaskStart event) const {
  event.Title = vault::Redact(event.Title).Text;
  Fan(*this, ctx, &Backend::SendTaskStart, event);
}

void Dispatcher::TaskSuccess(const Context& ctx, notify::TaskSuccess event) const {
  // The event came by value, so the caller's own copy keeps its text.
  MakeSafe(event.Review);
  MakeSafe(event.ResultExcerpt);
  Fan(*this, ctx, &Backend::SendTaskSuccess, event);
}

void Dispatcher::TaskFailed(const Context& ctx, notify::TaskFailed event) const {
  MakeSafe(event.ErrorContext);
  Fan(*this, ctx, &Backend::SendTaskFailed, event);
}

void Dispatcher::ModelSwitch(const Context& ctx, const notify::ModelSwitch& event) const {
  Fan(*this, ctx, &Backend::SendModelSwitch, event);
}

void Dispatcher::WaitingForQuota(const Context& ctx, const notify::WaitingForQuota& event) const {
  Fan(*this, ctx, &Backend::SendWaitingForQuota, event);
}

void Dispatcher::BudgetWarning(const Context& ctx, notify::BudgetWarning event) const {
  MakeSafe(event.Reason);
  Fan(*this, ctx, &Backend::SendBudgetWarning, event);
}

void Dispatcher::BudgetExceeded(const Context& ctx, notify::BudgetExceeded event) const {
  MakeSafe(event.Reason);
  Fan(*this, ctx, &Backend::SendBudgetExceeded, event);
}

void Dispatcher::PreflightBlocked(const Context& ctx, notify::PreflightBlocked event) const {
  for (Violation& violation : event.Violations) MakeSafe(violation.Detail);
  Fan(*this, ctx, &Backend::SendPreflightBlocked, event);
}

void Dispatcher::ReviewHandoff(const Context& ctx, notify::ReviewHandoff event) const {
  MakeSafe(event.Reason);
  for (std::string& finding : event.Open) MakeSafe(finding);
  Fan(*this, ctx, &Backend::SendReviewHandoff, event);
}

void Dispatcher::TaskStateChanged(const Context& ctx, const notify::TaskStateChanged& event) const {
  Fan(*this, ctx, &Backend::SendTaskStateChanged, event);
}

void Dispatcher::OperatorMessage(const Context& ctx, notify::OperatorMessage event) const {
  MakeSafe(event.Subject);
  MakeSafe(event.Body);
  Fan(*this, ctx, &Backend::SendOperatorMessage, event);
}

}  // namespace qv::notify
