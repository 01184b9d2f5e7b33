#pragma once

#include "base/context.h"
#include "base/result.h"
#include "os/file.h"
#include "scanner/protocol.h"

namespace qv::scanner {

// Scans the request's files on up to eight threads. Fails only when those cannot be started.
Result<ScanResponse> Scan(const Context& ctx, const ScanRequest& request);

// One run of the program: a request read from `in` to its end, and one line of JSON written to `out`.
Status ServeScan(const Context& ctx, os::File& in, os::File& out);

}  // namespace qv::scanner
