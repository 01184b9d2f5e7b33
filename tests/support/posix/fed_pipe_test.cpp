#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/context.h"
#include "base/path.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/posix/held_calls.h"
#include "support/swapped_entry.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Opens `name` to read as code does that waits on a pipe and then refuses what it found: the open waits for a
// writer, and the descriptor goes at once. The thread keeps descriptors of its own, so that only its wait in
// the open can show it. Where no writer comes, the test fails and lets the open go itself.
void OpenAndLetGo(const char* name) {
  std::future<void> opened = std::async(std::launch::async, [name] {
    if (::unshare(CLONE_FILES) != 0) ADD_FAILURE() << "unshare: " << std::strerror(errno);
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "open " << name << ": " << std::strerror(errno);
      return;
    }
    ::close(fd);
  });
  if (opened.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the open of " << name << " still waited after 10 s";
    ::close(::open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  opened.get();
}

// The name that a reader passes to its open lies where its code put it, also across the end of a page; the
// kit reads it up to its end and touches no page after it, which might not be there or might be one that
// must not be read.
TEST(FedPipeUnixTest, CountsAReaderThatWaitedWhereverItsNameLies) {
  const TempDir dir;
  const std::string name = dir.Path("pipe");
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const struct Placing {
    const char* What;
    size_t At;
  } placings[] = {
      {"within a page", page / 2},
      {"across a page's end", page - name.size() / 2},
      {"with its end on the next page", page - name.size()},
  };
  for (const Placing& placing : placings) {
    SCOPED_TRACE(placing.What);
    // Pages of their own, none of them touched before.
    void* pages = ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // A pipe of its own: the writer that let the last reader go may still hold the pipe open, and the next
    // reader's open would then not wait.
    const FedPipe pipe(name, "text");
    char* placed = static_cast<char*>(pages) + placing.At;
    std::memcpy(placed, name.c_str(), name.size() + 1);
    OpenAndLetGo(placed);
    EXPECT_EQ(pipe.Fed(), 1);
    // The page that follows the one holding the name's end.
    char* after = static_cast<char*>(pages) + (placing.At + name.size()) / page * page + page;
    unsigned char resident = 0;
    ASSERT_EQ(::mincore(after, page, &resident), 0) << std::strerror(errno);
    EXPECT_EQ(resident & 1, 0) << "the page after the name was read";
    ::munmap(pages, 3 * page);
  }
}

// Code under test may move the pipe, as it moves what a run left, and open it where it now lies.
TEST(FedPipeUnixTest, FeedsAReaderOfThePipeWhereverItWasMoved) {
  const TempDir dir;
  const FedPipe pipe(dir.Path("pipe"), "text");
  const std::string moved = path::Join(dir.Mkdir("kept"), "pipe");
  ASSERT_OK(os::Rename(pipe.Path(), moved));
  std::promise<std::string> read;
  std::future<std::string> got = read.get_future();
  std::thread reader([&] { read.set_value(os::ReadFile(moved).value_or("(unread)")); });
  if (got.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the reader of the moved pipe still waited after 10 s";
    // Lets it go, so that the test ends.
    ::close(::open(moved.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  reader.join();
  EXPECT_EQ(got.get(), "text");
  EXPECT_EQ(pipe.Fed(), 1);
}

// A thread of this process that sits in an open of the pipe with O_DIRECTORY, which can never wait on it: it
// is held at the call's entry, seen by the system as in the call, until the test lets it go.
class DirectoryOpen {
 public:
  explicit DirectoryOpen(const std::string& name) {
    std::promise<int> listener;
    std::future<int> listening = listener.get_future();
    thread_ = std::thread([&name, &listener, this] {
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      // The open with O_DIRECTORY, of this thread alone, waits for the listener's answer.
      const sock_filter program[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
          BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      const int fd = HoldCalls(program);
      listener.set_value(fd);
      if (fd < 0) return;
      const int opened = ::openat(AT_FDCWD, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_EQ(opened, -1);
      EXPECT_EQ(errno, ENOTDIR);
    });
    listener_ = listening.get();
    if (listener_ < 0) {
      ADD_FAILURE() << "seccomp: " << std::strerror(-listener_);
      return;
    }
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &held_) != 0) {
      ADD_FAILURE() << "seccomp: " << std::strerror(errno);
      return;
    }
    // Asleep in the call, as a look at the process shows it.
    const std::string call = path::Join("/proc/self/task", std::to_string(tid_), "syscall");
    EXPECT_TRUE(Eventually(
        [&] { return os::ReadFile(call).value_or("").starts_with(std::to_string(__NR_openat) + " "); }));
  }
  DirectoryOpen(const DirectoryOpen&) = delete;
  DirectoryOpen& operator=(const DirectoryOpen&) = delete;

  // Lets the open go on, to fail as it must. Without the listener, a call still held fails too.
  ~DirectoryOpen() {
    if (held_.id != 0) AnswerHeldCall(listener_, held_.id);
    if (listener_ >= 0) ::close(listener_);
    thread_.join();
  }

 private:
  pid_t tid_ = 0;
  int listener_ = -1;
  seccomp_notif held_{};
  std::thread thread_;
};

TEST(FedPipeUnixTest, AnOpenThatCannotWaitIsNotCounted) {
  const TempDir dir;
  const FedPipe pipe(dir.Path("pipe"), "text");
  const DirectoryOpen open(pipe.Path());
  // A reader of another process is fed only after a look at this process's threads, which then saw the open.
  const CancelScope limit = Context::Background().WithTimeout(60s);
  const proc::Output read = Must(proc::Run(limit, {"/bin/cat", pipe.Path()}, {.Env = proc::Env()}));
  EXPECT_EQ(read.ExitCode, 0) << read.Stderr;
  // A reader of another process may be given the text more than once.
  EXPECT_THAT(read.Stdout, testing::MatchesRegex("(text)+"));
  EXPECT_EQ(pipe.Fed(), 0);
}

}  // namespace
}  // namespace qv::test
