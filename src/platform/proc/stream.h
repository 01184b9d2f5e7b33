#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "os/process.h"
#include "platform/proc/proc.h"

namespace qv::proc {

inline constexpr std::string_view kExit = "exit";

struct Line {
  // kStdout, kStderr or kExit.
  std::string_view Channel;
  // The line with its line feed; for kExit the exit code in decimal.
  std::string Text;

  bool operator==(const Line&) const = default;
};

// A running program whose output is read line by line. Destroying it closes it.
class Stream {
 public:
  Stream(const Context& ctx, std::unique_ptr<os::Process> process, size_t max_line, std::string input);
  ~Stream() { Close(); }

  // The output, then the kExit line, then closed. A cancelled run closes it without a kExit line.
  Channel<Line>& C() { return lines_; }

  // Cancels the run and returns when the process is gone. For the stream's owner only.
  void Close();

 private:
  void Forward(os::Process& process, size_t max_line, std::string_view input);

  CancelScope run_;
  Channel<Line> lines_{256};
  std::jthread reader_;
};

// Starts a program with the WorkDir, Env and Stdin of `options`. A `max_line` of 0 means kMaxLine.
Result<std::unique_ptr<Stream>> RunStreamed(const Context& ctx, const Argv& argv, size_t max_line = 0,
                                            RunOptions options = {});

}  // namespace qv::proc
