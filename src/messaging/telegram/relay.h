#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/collections.h"
#include "base/guarded.h"
#include "base/result.h"
#include "messaging/telegram/commands.h"
#include "platform/httpapi/request.h"
#include "platform/httpapi/response.h"
#include "platform/logging/logger.h"

namespace qv::telegram {

inline constexpr ErrorKind kErrBadSignature{"relay: bad signature"};
inline constexpr ErrorKind kErrStale{"relay: timestamp outside the accepted window"};

// A command line on its way to another member of the crew, signed with the bot token that they share.
struct RelayEnvelope {
  std::string From;
  std::string Line;
  int64_t TS = 0;  // Unix seconds.
  std::string Nonce;
  std::string MAC;

  static void Fields(auto& self, auto&& field) {
    field("from", self.From);
    field("line", self.Line);
    field("ts", self.TS);
    field("nonce", self.Nonce);
    field("mac", self.MAC);
  }
};

RelayEnvelope NewRelayEnvelope(std::string_view token, Time now, std::string_view from,
                               std::string_view line);

// Checks the signature, and that the envelope was made within five minutes of `now`.
Status VerifyRelay(std::string_view token, Time now, const RelayEnvelope& envelope);

// The receiving end: runs the command of each good envelope, once. Safe on any thread.
class Relay {
 public:
  Relay(std::string token, Commands commands, logging::Logger log)
      : token_(std::move(token)), commands_(std::move(commands)), log_(std::move(log)) {}

  httpapi::Reply ServeHTTP(const httpapi::Request& request);

 private:
  // False for a nonce that was spent already.
  bool Remember(std::string_view nonce, Time now);

  const std::string token_;
  const Commands commands_;
  const logging::Logger log_;
  Guarded<StringMap<Time>> seen_;
};

}  // namespace qv::telegram
