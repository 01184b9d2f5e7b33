#pragma once

#include "base/context.h"
#include "base/thread_group.h"
#include "platform/httpapi/response.h"
#include "platform/httpapi/server.h"
#include "platform/httpapi/socket.h"
#include "platform/httpapi/waiting.h"

namespace qv::httpapi {

// What the connections of one server share.
struct Service {
  ServerOptions Options;
  httpapi::Handler Handler;
  CancelScope Draining;  // Ends when the server begins to stop,
  CancelScope Aborted;   // and this one when its grace is over.
  WaitingRoom Waiting{Options.MaxWaiting};
  ThreadGroup Threads;
};

// Answers the requests on `socket`, one after the other, until either side is finished.
void ServeConnection(Service& service, Socket& socket);

}  // namespace qv::httpapi
