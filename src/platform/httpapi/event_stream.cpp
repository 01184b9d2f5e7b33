#include "platform/httpapi/event_stream.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/scope_exit.h"

namespace qv::httpapi {
namespace {

constexpr Duration kPingInterval = 15s;

using Queue = Channel<json::Object>;

std::string Frame(int64_t id, const json::Object& event) {
  return fmt::format("id: {}\ndata: {}\n\n", id, json::Encode(event));
}

Status Relay(const Context& ctx, Instant start, Duration time_limit, Queue& queue, BodyWriter& out) {
  int64_t frames = 0;
  Duration next_ping = kPingInterval;
  while (!ctx.Done()) {
    const Duration elapsed = ctx.Since(start);
    if (elapsed >= time_limit) {
      return out.Write(Frame(
          ++frames, {{"type", "error"}, {"message", "stream time limit reached"}, {"retryable", true}}));
    }
    if (elapsed >= next_ping) {
      next_ping = (elapsed / kPingInterval + 1) * kPingInterval;
      TRY(out.Write(": ping\n\n"));
      continue;
    }
    const Result<json::Object> event = queue.ReceiveFor(ctx, std::min(next_ping, time_limit) - elapsed);
    if (event.Is(kErrChannelClosed)) break;
    if (event) TRY(out.Write(Frame(++frames, *event)));
  }
  return {};
}

}  // namespace

Response StreamSSE(EventProducer produce, size_t queue_room, Duration time_limit) {
  Response response{.Headers = {{"Cache-Control", "no-cache, no-transform"},
                                {"Connection", "keep-alive"},
                                {"X-Accel-Buffering", "no"},
                                {"Content-Type", "text/event-stream; charset=utf-8"}}};
  response.Stream = [produce = std::move(produce), queue_room, time_limit](const Context& request_ctx,
                                                                           BodyWriter& out) {
    const CancelScope scope = request_ctx.WithCancel();
    const Instant start = scope.Steady();
    const auto queue = std::make_shared<Queue>(std::max<size_t>(queue_room, 1));
    out.Spawn([produce, queue, ctx = Context(scope)] {
      const ScopeExit close([&] { queue->Close(); });
      produce(ctx, [queue, ctx](json::Object event) { queue->Send(ctx, std::move(event)).Ignore(); });
    });
    return Relay(scope, start, time_limit, *queue, out);
  };
  return response;
}

}  // namespace qv::httpapi
