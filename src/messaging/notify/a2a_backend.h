#pragma once

#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "messaging/notify/events.h"
#include "messaging/notify/plain_text.h"
#include "platform/db/db.h"
#include "platform/httpx/client.h"
#include "platform/logging/logger.h"

namespace qv::notify {

// Pushes status updates to the endpoints that A2A peers have registered for a task, one after the other. A
// send is true when at least one of them took it.
class A2APushBackend final : public PlainText {
 public:
  // Peers choose the addresses, hence the default client. `pool` may be null.
  A2APushBackend(db::Pool* pool, logging::Logger log, httpx::Client client = httpx::PublicOnly(10s));

  std::string_view Channel() const override { return "a2a"; }
  bool IsConfigured() const override { return pool_ != nullptr; }

  bool SendBudgetExceeded(const Context& ctx, const BudgetExceeded& event) const override;
  bool SendPreflightBlocked(const Context& ctx, const PreflightBlocked& event) const override;
  bool SendTaskFailed(const Context& ctx, const TaskFailed& event) const override;
  bool SendTaskStateChanged(const Context& ctx, const TaskStateChanged& event) const override;
  bool SendTaskSuccess(const Context& ctx, const TaskSuccess& event) const override;

 private:
  bool Deliver(const Context& ctx, std::string_view task_key, bool final, const json::Object& metadata) const;

  db::Pool* const pool_;
  const logging::Logger log_;
  const httpx::Client client_;
};

}  // namespace qv::notify
