#pragma once

#include <cstddef>
#include <memory>

#include "base/context.h"
#include "scanner/protocol.h"
#include "scanner/searcher.h"

namespace qv::scanner {

// A block stays in the core's own cache between the read that fills it and the search of it. Blocks of
// 256 KiB and more took the system four times as long to copy out of the page cache on a busy machine.
inline constexpr size_t kBlockSize = 64 << 10;

struct FileOutcome {
  FileScan Scan;
  bool DeadlineHit = false;
};

// Scans files one after another through one block buffer. For one thread.
class FileScanner {
 public:
  FileScanner(const Searcher& searcher, Limits limits, size_t block_size = kBlockSize);

  // Never fails: a problem with the file ends in the scan's Error. The end of the context is the deadline,
  // which is looked at before the file and after each block.
  FileOutcome ScanFile(const Context& ctx, const FileRef& ref);

 private:
  Status Scan(const Context& ctx, const std::string& path, FileScan& scan);

  const Searcher& searcher_;
  const Limits limits_;
  const size_t block_size_;
  const std::unique_ptr<char[]> block_;
};

// The system's own words for a failure, with its code: "permission denied (os error 13)".
std::string SystemReason(const Error& error);

}  // namespace qv::scanner
