#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"
#include "os/file.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/swapped_entry.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::microseconds(50);
// While no reader comes.
constexpr auto kIdlePause = std::chrono::microseconds(1000);
// A reader of another process shows no descriptor here.
constexpr auto kLongestOpen = std::chrono::milliseconds(100);

// What this process's readers of the pipe are: the descriptors that have it open to read. A reader that waits
// in its open has none yet.
struct Readers {
  bool Any = false;
  bool Waiting = false;  // One that waits for the writer.
};

Readers ReadersOf(const os::FileInfo& pipe) {
  Readers readers;
  for (const os::DirEntry& entry : os::ReadDir("/proc/self/fd").value_or(std::vector<os::DirEntry>())) {
    const Result<os::FileInfo> open = os::Stat(path::Join("/proc/self/fd", entry.Name));
    if (!open || !open->IsSameFile(pipe)) continue;
    // "flags:\t" and the open's flags in octal.
    const std::string info = os::ReadFile(path::Join("/proc/self/fdinfo", entry.Name)).value_or("");
    const size_t at = info.find("flags:");
    if (at == std::string::npos) continue;
    const int flags = std::stoi(info.substr(at + 6), nullptr, 8);
    if ((flags & O_ACCMODE) != O_RDONLY) continue;
    readers.Any = true;
    readers.Waiting = readers.Waiting || (flags & O_NONBLOCK) == 0;
  }
  return readers;
}

// Whether any reader has the pipe open: an open to write that does not wait fails where none has. For a
// writer that holds the pipe open already, so that no reader sees this one come and go.
bool HasReader(const std::string& pipe) {
  const int probe = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

}  // namespace

FedPipe::FedPipe(std::string path, std::string text) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error(fmt::format("mkfifo {}: {}", path_, std::strerror(errno)));
  }
  thread_ = std::thread([this, text = std::move(text), pipe = Must(os::Lstat(path_))] {
    while (feeding_) {
      {
        // Waits for a reader, and then, holding the pipe open so that the next opens at once, for one that
        // waits for the text: one that opened it without waiting reads nothing, and would leave the text to
        // the next. A reader's open may not have returned yet; once it has, its descriptor shows until it is
        // done. Another process's shows nothing here.
        Result<os::File> writer = os::File::Open(path_, os::Access::kWrite);
        if (!writer) break;
        auto until = Clock::now() + kLongestOpen;
        for (auto pause = kPoll; feeding_; std::this_thread::sleep_for(pause)) {
          if (!HasReader(path_)) {
            until = Clock::now() + kLongestOpen;
            pause = std::min(pause * 2, kIdlePause);
            continue;
          }
          pause = kPoll;
          const Readers readers = ReadersOf(pipe);
          if (readers.Any && !readers.Waiting) until = Clock::now() + kLongestOpen;
          if ((readers.Waiting || Clock::now() >= until) && writer->Write(text)) break;
        }
      }
      // Until the reader has gone an open to write would not wait, and the reader would read the text again
      // where it should find the end.
      while (feeding_ && ReadersOf(pipe).Any) std::this_thread::sleep_for(kPoll);
    }
    done_ = true;
  });
}

FedPipe::~FedPipe() {
  feeding_ = false;
  while (!done_) {
    // A reader that does not wait lets the waiting writer go.
    os::File::OpenBeneath(path::Dir(path_), path::Base(path_)).Ignore();
    std::this_thread::yield();
  }
  thread_.join();
  os::Remove(path_).Ignore();
}

}  // namespace qv::test
