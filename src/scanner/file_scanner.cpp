#include "scanner/file_scanner.h"

#include <string>
#include <string_view>

#include "base/path.h"
#include "os/byte_search.h"
#include "os/error.h"
#include "os/file.h"
#include "os/fs.h"

namespace qv::scanner {
namespace {

constexpr size_t kNone = std::string_view::npos;

// Takes a file's bytes block by block and records the lines that hold the needle. Line ends are looked for
// only at the edges of a block and around a hit.
class LineMatcher {
 public:
  LineMatcher(const Searcher& searcher, const Limits& limits, uint64_t offset, FileScan& scan)
      : searcher_(searcher), limits_(limits), scan_(scan), offset_(offset), dropping_(scan.SkippedHead) {}

  void Feed(std::string_view block) {
    if (dropping_ || !carry_.empty()) {
      const size_t line_end = block.find('\n');
      Carry(block.substr(0, line_end));
      if (line_end == kNone) return;
      EndCarriedLine();
      block.remove_prefix(line_end + 1);
    }
    const size_t whole_lines = os::FindLastByte(block, '\n') + 1;
    Search(block.substr(0, whole_lines), offset_);
    offset_ += whole_lines;
    Carry(block.substr(whole_lines));
  }

  // For a last line that has no line feed.
  void Finish() {
    if (!carry_.empty()) EndCarriedLine();
  }

 private:
  void Carry(std::string_view piece) {
    offset_ += piece.size();
    dropping_ = dropping_ || carry_.size() + piece.size() > limits_.MaxLineBytes;
    if (dropping_) return carry_.clear();
    carry_ += piece;
  }

  void EndCarriedLine() {
    ++offset_;
    if (!dropping_) {
      carry_ += '\n';
      Search(carry_, offset_ - carry_.size());
    }
    carry_.clear();
    dropping_ = false;
  }

  // `lines` are whole, each with its line feed, and begin at `offset` in the file.
  void Search(std::string_view lines, uint64_t offset) {
    while (!lines.empty() && !scan_.CandidateOverflow) {
      const size_t hit = searcher_.Find(lines);
      if (hit == kNone) return;
      const size_t begin = os::FindLastByte(lines.substr(0, hit), '\n') + 1;
      const size_t end = lines.find('\n', hit);
      Consider(lines.substr(begin, end - begin), offset + begin, hit - begin);
      lines.remove_prefix(end + 1);
      offset += end + 1;
    }
  }

  // If the line's first hit runs into its line end, so would any later one.
  void Consider(std::string_view line, uint64_t offset, size_t first_hit) {
    if (line.size() > limits_.MaxLineBytes) return;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first_hit + searcher_.NeedleSize() > line.size()) return;
    scan_.CandidateOverflow = scan_.Candidates.size() >= limits_.MaxCandidatesPerFile;
    if (!scan_.CandidateOverflow) scan_.Candidates.push_back({offset, line.size()});
  }

  const Searcher& searcher_;
  const Limits& limits_;
  FileScan& scan_;
  uint64_t offset_;    // In the file, of the next byte to come.
  std::string carry_;  // What earlier blocks held of the current line.
  bool dropping_;      // The current line is too long, or began in the skipped head.
};

}  // namespace

FileScanner::FileScanner(const Searcher& searcher, Limits limits, size_t block_size)
    : searcher_(searcher),
      limits_(limits),
      block_size_(block_size),
      block_(std::make_unique_for_overwrite<char[]>(block_size)) {}

FileOutcome FileScanner::ScanFile(const Context& ctx, const FileRef& ref) {
  FileOutcome outcome{.Scan = {.ID = ref.ID}};
  const Status scanned = Scan(ctx, ref.Path, outcome.Scan);
  outcome.DeadlineHit = scanned.Is(kErrDeadlineExceeded);
  if (!scanned && !outcome.DeadlineHit) outcome.Scan.Error = SystemReason(scanned.error());
  return outcome;
}

Status FileScanner::Scan(const Context& ctx, const std::string& path, FileScan& scan) {
  TRY(ctx.Check());
  // An agent may leave a link or a pipe where its sessions lie: only a regular file opens, reached without
  // following a link at its name, and the open never waits for a pipe's writer.
  Result<os::File> file = os::File::OpenBeneath(path::Dir(path), path::Base(path));
  if (!file) return os::IsDir(path) ? Error(os::kErrIsDir) : file.error();
  const os::FileInfo info = TRY(file->Stat());

  uint64_t start = 0;
  if (const auto size = static_cast<uint64_t>(info.Size); size > limits_.MaxFileBytes) {
    start = size - limits_.MaxFileBytes;
    TRY(file->Seek(static_cast<int64_t>(start)));
    scan.SkippedHead = true;
  }

  LineMatcher matcher(searcher_, limits_, start, scan);
  while (true) {
    const size_t count = TRY(file->Read({block_.get(), block_size_}));
    if (count == 0) break;
    matcher.Feed({block_.get(), count});
    if (scan.CandidateOverflow) return {};
    TRY(ctx.Check());
  }
  matcher.Finish();
  return {};
}

std::string SystemReason(const Error& error) {
  const auto* system = error.As<os::SystemCode>();
  return system ? fmt::format("{} (os error {})", system->Reason, system->Code) : error.Message();
}

}  // namespace qv::scanner
