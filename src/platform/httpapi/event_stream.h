#pragma once

#include <cstddef>
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "platform/httpapi/response.h"

namespace qv::httpapi {

// Queues one event, waiting for room; once the stream has ended it drops the event. It may be copied and
// called from any thread.
using EmitEvent = std::function<void(json::Object event)>;

using EventProducer = std::function<void(const Context& ctx, const EmitEvent& emit)>;

// Answers with server-sent events. `produce` runs on a thread of its own after the handler has returned, so
// it captures by value. The stream ends when it returns, when the request ends or after 20 minutes, and its
// context ends with the stream. A ping goes out every 15 seconds. `time_limit` may be Duration::max().
Response StreamSSE(EventProducer produce, size_t queue_room = 512, Duration time_limit = 20min);

}  // namespace qv::httpapi
