/*
 * Runs a child to its end and hands on what it prints. StartChild opens the pipes, and Supervise
 * passes each output chunk to a callback: Run and RunPartial sort chunks by stream name into two
 * captures, while the shell variant feeds one merged stream to a splitter. The context is checked
 * after supervision, so one that has ended by then overrides the exit code.
 */
#include <utility>

#include "platform/proc/child.h"
#include "platform/proc/line_splitter.h"
#include "platform/proc/proc.h"
#include "platform/proc/tail_buffer.h"

namespace qv::proc {
namespace {

using Errors = os::Pipes::Errors;

std::string_view WithoutLineEnd(std::string_view piece) {
  // An over-long piece cut before its line feed stays whole, since a carriage return at its end
  // may be content.
  if (!piece.ends_with('\n')) return piece;
  // "a\r\r\n" gives "a". For a bare "\n" the search yields npos, and npos + 1 wraps to 0, which
  // gives an empty line.
  return piece.substr(0, piece.find_last_not_of("\r\n") + 1);
}

// One output stream of Run.
class Capture {
 public:
  Capture(std::string_view stream, const RunOptions& options)
      : stream_(stream),
        options_(options),
        kept_(options.KeepLast),
        lines_(kMaxLine,
               [this](std::string_view piece) { options_.OnLine(stream_, WithoutLineEnd(piece)); }) {}
  // The splitter's callback holds `this`, so a copy would report through the object it was copied
  // from.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  void Write(std::string_view chunk) {
    kept_.Write(chunk);
    if (options_.OnOutput) options_.OnOutput(stream_, chunk);
    if (options_.OnLine) lines_.Write(chunk);
  }

  std::string Take() { return std::move(kept_).Take(); }

 private:
  std::string_view stream_;
  const RunOptions& options_;
  TailBuffer kept_;
  LineSplitter lines_;
};

}  // namespace

PartialOutput RunPartial(const Context& ctx, const Argv& argv, const RunOptions& options) {
  const os::Pipes pipes{.Stdin = !options.Stdin.empty(),
                        .Stderr = options.DiscardStderr ? Errors::kDiscarded : Errors::kSeparate};
  const auto process = internal::StartChild(ctx, argv, options, pipes);
  if (!process) return {{}, process.error()};

  Capture out(kStdout, options);
  Capture err(kStderr, options);
  const int exit_code = internal::Supervise(
      ctx, **process, options.Stdin,
      [&](std::string_view stream, std::string_view chunk) { (stream == kStdout ? out : err).Write(chunk); });
  if (ctx.Done()) return {{0, out.Take(), err.Take()}, ctx.Err()};
  return {{exit_code, out.Take(), err.Take()}, std::nullopt};
}

Result<Output> Run(const Context& ctx, const Argv& argv, const RunOptions& options) {
  PartialOutput result = RunPartial(ctx, argv, options);
  if (result.Err) return *result.Err;
  return Output(std::move(result));
}

Result<int> RunShellStreamed(const Context& ctx, std::string_view command, std::string_view work_dir,
                             const std::optional<Env>& env,
                             const std::function<void(std::string_view line)>& on_line) {
  const Argv argv{"sh", "-c", std::string(command)};
  const RunOptions options{.WorkDir = std::string(work_dir), .Env = env};
  const auto process = TRY(internal::StartChild(ctx, argv, options, {.Stderr = Errors::kMerged}));

  LineSplitter lines(kMaxLine, on_line);
  const int exit_code = internal::Supervise(
      ctx, *process, {}, [&](std::string_view, std::string_view chunk) { lines.Write(chunk); });
  // Flushing comes before the context check, so the unfinished line is delivered even when the run
  // was cancelled.
  lines.Flush();
  TRY(ctx.Check());
  return exit_code;
}

}  // namespace qv::proc
