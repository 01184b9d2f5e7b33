/*
 * Runs a child on a reader thread and delivers its output as messages in a channel. Forward splits
 * each stream into lines, sends them, then sends the exit code and closes the channel. Close
 * cancels the run, joins the thread and discards what was not received.
 */
#include "platform/proc/stream.h"

#include <utility>

#include "platform/proc/child.h"
#include "platform/proc/line_splitter.h"

namespace qv::proc {

// The thread uses run_ and lines_ at once, so both must be constructed before reader_.
Stream::Stream(const Context& ctx, std::unique_ptr<os::Process> process, size_t max_line, std::string input)
    : run_(ctx.WithCancel()),
      reader_([this, process = std::move(process), max_line, input = std::move(input)] {
        Forward(*process, max_line, input);
      }) {}

void Stream::Close() {
  // Cancelling comes first, as the join would otherwise wait for the child to end by itself.
  run_.Cancel();
  if (reader_.joinable()) reader_.join();
  while (lines_.TryReceive()) {
  }
}

// Send fails only when the run has been cancelled, and then nobody wants the line.
void Stream::Forward(os::Process& process, size_t max_line, std::string_view input) {
  const auto splitter_for = [&](std::string_view stream) {
    return LineSplitter(max_line, [this, stream](std::string_view piece) {
      lines_.Send(run_, {stream, std::string(piece)}).Ignore();
    });
  };
  LineSplitter out = splitter_for(kStdout);
  LineSplitter err = splitter_for(kStderr);
  const int exit_code = internal::Supervise(
      run_, process, input,
      [&](std::string_view stream, std::string_view chunk) { (stream == kStdout ? out : err).Write(chunk); });
  // Unfinished lines have to go out before the exit message, which is the last one. After a cancel
  // that message may be missing, but the channel is still closed.
  out.Flush();
  err.Flush();
  lines_.Send(run_, {kExit, std::to_string(exit_code)}).Ignore();
  lines_.Close();
}

Result<std::unique_ptr<Stream>> RunStreamed(const Context& ctx, const Argv& argv, size_t max_line,
                                            RunOptions options) {
  auto process = TRY(internal::StartChild(ctx, argv, options, {.Stdin = !options.Stdin.empty()}));
  return std::make_unique<Stream>(ctx, std::move(process), max_line == 0 ? kMaxLine : max_line,
                                  std::move(options.Stdin));
}

}  // namespace qv::proc
