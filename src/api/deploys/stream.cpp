/*
 * Starts a deploy command detached and relays its log to the client as server-sent events.
 * StreamDetached launches the command before the response begins, so a failed start is an ordinary
 * 500; Relay then sends the start event, the masked lines and the exit.
 */
#include "api/deploys/stream.h"

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/config/config.h"
#include "platform/httpapi/event_stream.h"
#include "vault/redactor.h"

namespace qv::api::deploys {
namespace {

// Limits how long the log is followed, not how long the command may run.
constexpr Duration kFollowLimit = 15min;
constexpr size_t kQueuedEvents = 64;

void Relay(const deploy::Started& run, const json::Object& start, const Context& ctx,
           const httpapi::EmitEvent& emit) {
  emit(start);
  const CancelScope following = ctx.WithTimeout(kFollowLimit);
  const deploy::Followed end = deploy::Follow(
      following, run.LogPath, run.Offset, run.PID,
      [&](std::string_view line) { emit({{"type", "line"}, {"text", vault::Redact(line).Text}}); });
  json::Object exit{{"type", "exit"}, {"pid", run.PID}, {"log", run.LogPath}};
  // If following ended without an exit code, the event has neither code nor ok. Code 3 gives ok
  // false.
  if (end.ExitCode) exit.Merge({{"code", *end.ExitCode}, {"ok", *end.ExitCode == 0}});
  emit(std::move(exit));
}

}  // namespace

Reply StreamDetached(const deploy::Target& target, json::Object about) {
  const deploy::Started run = TRY(OrError(deploy::RunDetached(config::Current()->LogRoot(), target), 500));
  about.Merge({{"type", "start"},
               {"command", target.DisplayCmd()},
               {"dir", target.Dir},
               {"pid", run.PID},
               {"log", run.LogPath}});
  return httpapi::StreamSSE(std::bind_front(Relay, run, std::move(about)), kQueuedEvents);
}

}  // namespace qv::api::deploys
