#include "api/support/routes.h"

#include "messaging/support/support.h"
#include "platform/config/config.h"

namespace qv::api::support {
namespace {

using qv::support::BugReport;

// A refusal keeps the service's status, unless that looks like success; every other failure is the
// service's, hence 502.
int StatusOf(const Error& error) {
  const qv::support::Rejection* rejection = error.As<qv::support::Rejection>();
  return rejection != nullptr && rejection->Status >= 400 ? rejection->Status : 502;
}

Reply BugReportRoute(const Request& request) {
  BugReport report = TRY(OrDetail(BindJSON<BugReport>(request), 400, "invalid JSON body"));
  const Result<qv::support::Ticket> ticket =
      qv::support::SendBugReport(request.Ctx, config::Current()->SupportURL, std::move(report));
  if (!ticket) return DetailErr(StatusOf(ticket.error()), qv::support::Friendly(ticket.error()));
  return WriteJSON(200, *ticket);
}

}  // namespace

void Register(Router& router, const Deps&) {
  router.Handle("POST /internal/support/bug-report", Access::kToken, BugReportRoute);
}

}  // namespace qv::api::support
