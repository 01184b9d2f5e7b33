#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
// How often a reader of another process, whose wait shows nothing here, is looked for; each look lets a
// reader that is waiting then go on.
constexpr auto kOtherReaders = std::chrono::milliseconds(20);
// A reader of another process shows no descriptor here.
constexpr auto kLongestOpen = std::chrono::milliseconds(100);

// The name that opens what `held` has open, wherever it lies now.
std::string Through(const os::Handle& held) { return fmt::format("/proc/self/fd/{}", held.Get()); }

// What this process's readers of the pipe are: the descriptors that have it open to read.
struct Readers {
  bool Any = false;
  bool Waiting = false;  // One that would wait for the text.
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
    // One that only holds the pipe, as this pipe's own does, reads nothing.
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_PATH) != 0) continue;
    readers.Any = true;
    readers.Waiting = readers.Waiting || (flags & O_NONBLOCK) == 0;
  }
  return readers;
}

// The name that a thread's open names, read from this process's memory up to its end, which may have changed
// meanwhile. It is read a page at a time, the first up to its page's end, so that no page past the name's is
// touched and one that is not there fails the read alone.
std::optional<std::string> NameAt(const os::File& memory, uintptr_t address) {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string name;
  std::vector<char> piece(page);
  while (name.size() < PATH_MAX) {
    const uintptr_t at = address + name.size();
    const size_t length = std::min(page - at % page, PATH_MAX - name.size());
    const Result<size_t> read = memory.ReadAt(static_cast<int64_t>(at), std::span(piece.data(), length));
    if (!read || *read == 0) return std::nullopt;
    const std::string_view got(piece.data(), *read);
    const size_t end = got.find('\0');
    name += got.substr(0, end);
    if (end != std::string_view::npos) return name;
  }
  return std::nullopt;
}

// Whether a thread of this process other than the caller is in an open of the pipe to read that waits for a
// writer: the open has no descriptor to show until a writer comes. `memory` is this process's.
bool OpenWaits(const os::FileInfo& pipe, const os::File& memory) {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  for (const os::DirEntry& task : os::ReadDir("/proc/self/task").value_or(std::vector<os::DirEntry>())) {
    if (task.Name == std::to_string(self)) continue;
    // The call's number and its arguments in hexadecimal, while the thread waits in one.
    const std::string call = os::ReadFile(path::Join("/proc/self/task", task.Name, "syscall")).value_or("");
    std::istringstream fields(call);
    long number = -1;
    std::array<uintptr_t, 3> args{};
    fields >> number >> std::hex >> args[0] >> args[1] >> args[2];
    if (!fields) continue;
    // The C library opens by openat alone.
    if (number != SYS_openat) continue;
    const int dir = static_cast<int>(static_cast<uint32_t>(args[0]));
    const uintptr_t name = args[1];
    const uintptr_t flags = args[2];
    // One that does not wait, that takes a folder alone or that opens no file cannot wait on the pipe.
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_NONBLOCK | O_PATH | O_DIRECTORY)) != 0) continue;
    const std::optional<std::string> named = NameAt(memory, name);
    struct stat info{};
    if (!named || ::fstatat(dir, named->c_str(), &info, 0) != 0) continue;
    if (S_ISFIFO(info.st_mode) && static_cast<uint64_t>(info.st_dev) == pipe.Device &&
        static_cast<uint64_t>(info.st_ino) == pipe.Index) {
      return true;
    }
  }
  return false;
}

// A writer that does not wait, opened through the descriptor that holds the pipe whatever its name is now:
// none where the pipe has no reader.
std::optional<os::File> Writer(const os::Handle& held, const std::string& pipe) {
  const int fd = ::open(Through(held).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return os::File(os::Handle(fd), pipe);
}

// Whether any reader has the pipe open: an open to write that does not wait fails where none has. For a
// writer that holds the pipe open already, so that no reader sees this one come and go.
bool HasReader(const os::Handle& held) { return Writer(held, "").has_value(); }

}  // namespace

FedPipe::FedPipe(std::string path, std::string text) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error(fmt::format("mkfifo {}: {}", path_, std::strerror(errno)));
  }
  // `memory` is this process's.
  auto feed = [this, text = std::move(text)](const os::FileInfo& pipe, const os::File& memory) {
    // The first look for readers of another process comes a while after the making, so that a reader of this
    // process that comes at once is seen in its open first.
    auto others = Clock::now() + kOtherReaders;
    for (auto pause = kPoll; feeding_; std::this_thread::sleep_for(pause)) {
      // A reader of this process that waits in its open is seen there, before any writer lets it go; one of
      // another process shows nothing until a writer comes, and may then still be opening.
      const bool waits = OpenWaits(pipe, memory);
      if (waits) {
        // Told before the reader goes on.
        ++fed_;
      } else if (Clock::now() < others) {
        pause = std::min(pause * 2, kIdlePause);
        continue;
      }
      others = Clock::now() + kOtherReaders;
      std::optional<os::File> writer = Writer(held_, path_);
      if (!writer) continue;
      pause = kPoll;
      // A reader that the writer let go may still be in its open, as on the pipe's lock, with no descriptor
      // yet: the next look would count it again and give it the text twice. The wait lasts no longer than an
      // open may take, so that a thread held in one for another reason cannot keep the writer open.
      for (const auto until = Clock::now() + kLongestOpen;
           feeding_ && Clock::now() < until && OpenWaits(pipe, memory);) {
        std::this_thread::sleep_for(kPoll);
      }
      // Holding the pipe open, so that a waiting reader's open returns, and then for one that waits for the
      // text: one that opened it without waiting reads nothing, and would leave the text to the next.
      bool give = waits;
      for (auto until = Clock::now() + kLongestOpen; feeding_ && !give; std::this_thread::sleep_for(kPoll)) {
        const Readers readers = ReadersOf(pipe);
        if (readers.Waiting) ++fed_;
        if (!readers.Waiting && !HasReader(held_)) break;
        if (readers.Any && !readers.Waiting) until = Clock::now() + kLongestOpen;
        give = readers.Waiting || Clock::now() >= until;
      }
      if (give) writer->Write(text).Ignore();
      writer.reset();
      // Until the reader has gone it would read the text again where it should find the end.
      while (feeding_ && ReadersOf(pipe).Any) std::this_thread::sleep_for(kPoll);
    }
  };
  // Until the feeding begins, a failure takes the pipe away again.
  try {
    held_ = os::Handle(::open(path_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held_) throw std::runtime_error(fmt::format("open {}: {}", path_, std::strerror(errno)));
    thread_ =
        std::thread(std::move(feed), Must(os::Stat(Through(held_))), Must(os::File::Open("/proc/self/mem")));
  } catch (...) {
    os::Remove(path_).Ignore();
    throw;
  }
}

FedPipe::~FedPipe() {
  feeding_ = false;
  thread_.join();
  // The name goes first, so that no reader comes by it after the last writer; what the code under test put
  // there in the pipe's place stays. Then a reader that still waits on the pipe, wherever it lies, finds the
  // end.
  const Result<os::FileInfo> named = os::Lstat(path_);
  const Result<os::FileInfo> pipe = os::Stat(Through(held_));
  if (named && pipe && named->IsSameFile(*pipe)) os::Remove(path_).Ignore();
  Writer(held_, path_).reset();
}

}  // namespace qv::test
