#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/nativebin/session_scan.h"

// What the scanner reads on standard input and answers on standard output.

namespace qv::scanner {

using FileRef = nativebin::ScanFileRef;
using Limits = nativebin::ScanLimits;
using ScanRequest = nativebin::ScanRequest;
using Candidate = nativebin::ScanCandidate;
using FileScan = nativebin::FileScan;
using ScanResponse = nativebin::ScanResponse;

// Stricter than json::Decode: keys match exactly, none may repeat, and null is no way to ask for a default.
// A record may also be an array of all its values. The error ends in the line and column where reading
// stopped.
Result<ScanRequest> ParseRequest(std::string_view text);

}  // namespace qv::scanner
