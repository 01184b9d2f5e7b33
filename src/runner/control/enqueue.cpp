/*
 * Posts the task to the web process over the loopback address and turns every answer but a 200
 * into an error.
 */
#include "runner/control/enqueue.h"

#include <utility>

#include "base/text.h"
#include "platform/config/config.h"
#include "platform/httpapi/middleware.h"
#include "platform/httpx/client.h"

namespace qv::runner {

Status EnqueueViaWeb(const Context& ctx, int64_t task_id) {
  const auto settings = config::Current();
  // A port left unset in the current settings gives way to the one of a default-constructed
  // Settings.
  const int64_t port = Or(settings->WebPort, config::Settings().WebPort);
  httpx::Request request{.Method = "POST",
                         .URL = fmt::format("http://127.0.0.1:{}/api/tasks/{}/enqueue", port, task_id)};
  if (!settings->InternalAPIToken.empty()) {
    request.Headers.Set(httpapi::kTokenHeader, settings->InternalAPIToken);
  }
  httpx::Stream answer = TRY(httpx::Client(15s).Open(ctx, std::move(request)));
  // Other success codes fail too: a 201 becomes an error that quotes at most 300 characters of the
  // body.
  if (answer.Status != 200) {
    return Errorf("enqueue answered {}: {}", answer.Status, httpx::Snippet(answer, 300));
  }
  return {};
}

}  // namespace qv::runner
