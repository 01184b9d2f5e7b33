#include <utility>

#include "base/text.h"
#include "context/deploy/deploy.h"
#include "os/file.h"
#include "vault/redactor.h"

namespace qv::deploy {
namespace {

constexpr size_t kChunkBytes = 32 << 10;
constexpr size_t kMaxLineBytes = 64 << 10;
constexpr Duration kPollInterval = 250ms;
// How long the output of a process that has gone may still arrive.
constexpr Duration kGrace = 750ms;

using OnLine = std::function<void(std::string_view line)>;

// Where to cut an overlong line: not inside a character, nor inside a secret, since the pieces are redacted
// one by one.
size_t FirstPieceSize(std::string_view line) {
  const size_t size = CapBytes(line, kMaxLineBytes).size();
  for (const vault::Match& secret : vault::FindMatches(line)) {
    if (secret.Begin > 0 && secret.Begin < size && size < secret.End) return secret.Begin;
  }
  return size;
}

// Turns what is appended to a log into lines, up to the exit marker.
class LogReader {
 public:
  LogReader(std::string_view log_path, int64_t offset, const OnLine& on_line)
      : log_path_(log_path), on_line_(on_line), progress_{.Offset = offset} {}

  const Followed& Progress() const { return progress_; }
  bool Exited() const { return progress_.ExitCode.has_value(); }

  // Reads as far as the log goes now, so that a fast writer cannot keep the caller here.
  Status ReadPass() {
    const os::File log = TRY(os::File::Open(log_path_));
    const int64_t size = TRY(log.Stat()).Size;
    while (!Exited() && progress_.Offset < size) {
      const std::string chunk = TRY(log.ReadAt(progress_.Offset, kChunkBytes));
      if (chunk.empty()) break;
      progress_.Offset += std::ssize(chunk);
      Assemble(chunk);
    }
    return {};
  }

  void FlushPartialLine() {
    if (!Exited() && !pending_.empty()) on_line_(TrimRight(pending_, "\r"));
  }

 private:
  void Assemble(std::string_view chunk) {
    for (auto cut = Cut(chunk, "\n");; cut = Cut(cut.After, "\n")) {
      pending_ += cut.Before;
      if (!cut.Found) break;
      const std::string line = TrimRight(std::exchange(pending_, {}), "\r");
      progress_.ExitCode = ParseExitLine(line);
      if (Exited()) return;
      on_line_(line);
    }
    while (pending_.size() > kMaxLineBytes + vault::LongestValue()) {
      const size_t size = FirstPieceSize(pending_);
      on_line_(std::string_view(pending_).substr(0, size));
      pending_.erase(0, size);
    }
  }

  std::string_view log_path_;
  const OnLine& on_line_;
  Followed progress_;
  std::string pending_;
};

}  // namespace

std::optional<int64_t> ParseExitLine(std::string_view line) {
  const auto code = CutPrefix(Trim(line), kExitMarker);
  return code ? ParseInt(Trim(*code)) : std::nullopt;
}

Followed Follow(const Context& ctx, std::string_view log_path, int64_t offset, proc::Pid pid,
                const OnLine& on_line) {
  LogReader log(log_path, offset, on_line);
  std::optional<Instant> gone_since;
  while (true) {
    log.ReadPass().Ignore();  // The log may not be there yet.
    if (log.Exited() || ctx.Done()) break;

    if (proc::Alive(pid)) {
      gone_since.reset();
    } else if (!gone_since) {
      gone_since = ctx.Steady();
    } else if (ctx.Since(*gone_since) >= kGrace) {
      log.ReadPass().Ignore();
      break;
    }

    if (!Sleep(ctx, kPollInterval)) {
      log.ReadPass().Ignore();
      return log.Progress();
    }
  }
  log.FlushPartialLine();
  return log.Progress();
}

}  // namespace qv::deploy
