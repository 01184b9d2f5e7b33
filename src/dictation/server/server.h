#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "dictation/log.h"
#include "dictation/server/route.h"

namespace qv::dictation::server {

// The speech-to-text endpoint on 127.0.0.1: one request a connection, each on a thread of its own, its
// routing and transcription included, so that a long transcription holds up no other client.
class SttServer {
 public:
  // Binds the port (0 lets the system choose); the failure to bind is returned as the system gives it.
  static Result<std::unique_ptr<SttServer>> Serve(const Context& ctx, uint16_t port, Transcriber transcriber,
                                                  LogSink log);

  virtual ~SttServer() = default;

  // "127.0.0.1:<port>".
  virtual std::string Address() const = 0;
  virtual uint16_t Port() const = 0;

  // Stops accepting, ends the connections that are reading or writing, and waits for the transcriptions
  // that are running.
  virtual void Stop() = 0;
};

}  // namespace qv::dictation::server
