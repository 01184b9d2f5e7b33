#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "dictation/server/route.h"

namespace qv::dictation::server {

// How reading a connection ended short of a request: with an answer of its own, with the peer gone before
// it sent anything, or with a failure of the connection.
struct RequestAnswered {
  SttResponse Response;
};
struct RequestQuiet {};
struct RequestFailed {
  Error Cause;
};

using RequestOutcome = std::variant<SttRequest, RequestAnswered, RequestQuiet, RequestFailed>;

// The next bytes from the peer, or nothing once it has closed its side.
using PieceReader = std::function<Result<std::optional<std::string>>()>;

// Reads one request: a head of at most 64 KiB, and a body by its Content-Length, in chunked coding, or up to
// the end of the peer's input, of at most kMaxBody bytes.
RequestOutcome ReadRequest(const PieceReader& next);

}  // namespace qv::dictation::server
