/*
 * Serves one request: reads and parses it, scans its files on several threads and writes the
 * answer. The threads share one Searcher and an atomic counter from which each takes the next
 * index, while each has a FileScanner of its own. A result goes into the slot of its index, so the
 * answer keeps the request's order and the slots need no lock.
 */
#include "scanner/scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "os/env.h"
#include "scanner/file_scanner.h"
#include "scanner/searcher.h"

namespace qv::scanner {
namespace {

constexpr int kMostThreads = 8;

Duration Budget(uint64_t millis) {
  // Capped first, as a request may ask for up to 2^64 - 1 ms, more than Duration can hold.
  return std::chrono::milliseconds(std::min<uint64_t>(millis, Duration::max() / 1ms));
}

Status OnAllThreads(const std::function<void()>& work) {
  // The destructors join the threads on every way out, also when a later one fails to start, so
  // `work` may refer to the caller's locals.
  std::vector<std::jthread> threads(std::min(os::CpuCount(), kMostThreads));
  try {
    for (std::jthread& thread : threads) thread = std::jthread(work);
  } catch (const std::system_error& failure) {
    return Errorf("thread pool: {}", failure.what());
  }
  return {};
}

}  // namespace

Result<ScanResponse> Scan(const Context& ctx, const ScanRequest& request) {
  const Searcher searcher(request.Needle);
  const CancelScope deadline = ctx.WithTimeout(Budget(request.DeadlineMs));

  std::vector<FileScan> scans(request.Files.size());
  std::atomic<size_t> next = 0;
  std::atomic<bool> deadline_hit = false;
  TRY(OnAllThreads([&] {
    FileScanner scanner(searcher, request.Limits);
    for (size_t i = next++; i < scans.size(); i = next++) {
      FileOutcome outcome = scanner.ScanFile(deadline, request.Files[i]);
      scans[i] = std::move(outcome.Scan);
      if (outcome.DeadlineHit) deadline_hit = true;
    }
  }));
  return ScanResponse{.Files = std::move(scans), .DeadlineHit = deadline_hit.load()};
}

Status ServeScan(const Context& ctx, os::File& in, os::File& out) {
  const Result<std::string> text = in.ReadAll();
  if (!text) return Errorf("stdin: {}", SystemReason(text.error()));
  const ScanRequest request = TRY(ParseRequest(*text).Wrap("request"));
  const ScanResponse response = TRY(Scan(ctx, request));
  const Status written = out.Write(json::Encode(response, {.EscapeHTML = false}) + '\n');
  if (!written) return Errorf("stdout: {}", SystemReason(written.error()));
  return {};
}

}  // namespace qv::scanner
