#include "support/raced_names.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/context.h"
#include "base/guarded.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "platform/proc/proc.h"
#include "support/posix/held_calls.h"

namespace qv::test {
namespace {

// The calls, and where their names are: the folder's descriptor, or -1 where a name is the process's own,
// and the name, for the name removed or renamed and for where a rename puts it.
struct Call {
  long Number;
  int FromFolder;
  int From;
  int ToFolder = -1;
  int To = -1;
};

// A system's numbers of those calls, from its table of calls, and the architecture that seccomp names it by.
struct CallTable {
  unsigned Arch;
  std::vector<Call> Calls;
};

// The system that this program is built for, as its own file's header names it: the machine's kernel may
// serve other programs, as 32-bit ones, and programs of other systems may share some of the calls' numbers.
// Nothing where it names none of the systems that the race knows; where it cannot be read, this throws.
std::optional<unsigned> SystemHere() {
  const int exe = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (exe < 0) throw std::runtime_error(fmt::format("open /proc/self/exe: {}", std::strerror(errno)));
  Elf64_Ehdr header{};
  const ssize_t read = ::pread(exe, &header, sizeof header, 0);
  const int code = errno;
  ::close(exe);
  if (read < 0) throw std::runtime_error(fmt::format("read /proc/self/exe: {}", std::strerror(code)));
  if (read != static_cast<ssize_t>(sizeof header))
    throw std::runtime_error("read /proc/self/exe: a short read");
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return std::nullopt;
  }
  switch (header.e_machine) {
    case EM_X86_64:
      return AUDIT_ARCH_X86_64;
    case EM_AARCH64:
      return AUDIT_ARCH_AARCH64;
    default:
      return std::nullopt;
  }
}

// The table of the system that this program is built for, found once: where it cannot be, this throws, and
// the next call looks again.
const CallTable& CallsHere() {
  static const std::vector<CallTable> tables = {
      {AUDIT_ARCH_X86_64,
       {
           {82, -1, 0, -1, 1},  // rename
           {84, -1, 0},         // rmdir
           {87, -1, 0},         // unlink
           {263, 0, 1},         // unlinkat
           {264, 0, 1, 2, 3},   // renameat
           {316, 0, 1, 2, 3},   // renameat2
       }},
      {AUDIT_ARCH_AARCH64,
       {
           {35, 0, 1},         // unlinkat
           {38, 0, 1, 2, 3},   // renameat
           {276, 0, 1, 2, 3},  // renameat2
       }},
  };
  static const CallTable& here = []() -> const CallTable& {
    if (const std::optional<unsigned> system = SystemHere()) {
      for (const CallTable& table : tables) {
        if (table.Arch == *system) return table;
      }
    }
    throw std::runtime_error(
        "the calls that change a name are listed for 64-bit x86 and AArch64 programs alone");
  }();
  return here;
}

// Those calls of the thread that installs it, and of what it starts, wait for the listener's answer.
int Listen(const CallTable& table) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, table.Arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  const auto calls = static_cast<unsigned char>(table.Calls.size());
  for (unsigned char i = 0; i < calls; ++i) {
    // To the answer that waits, past the other calls' tests and the answer that lets a call go.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(table.Calls[i].Number),
                               static_cast<unsigned char>(calls - i), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  return HoldCalls(program);
}

// A name of the waiting thread's call, made absolute: it lies in this process's memory, which stays as it is
// while the call waits.
std::string NameOf(const seccomp_notif& notif, int folder, int name) {
  const auto* given = reinterpret_cast<const char*>(notif.data.args[name]);
  if (given == nullptr) return {};
  std::string at(given);
  if (at.starts_with('/')) return at;
  std::array<char, PATH_MAX> base{};
  const int dir = folder < 0 ? AT_FDCWD : static_cast<int>(notif.data.args[folder]);
  if (dir == AT_FDCWD) {
    if (::getcwd(base.data(), base.size()) == nullptr) return at;
  } else if (::readlink(fmt::format("/proc/self/fd/{}", dir).c_str(), base.data(), base.size() - 1) < 0) {
    return at;
  }
  return path::Join(base.data(), at);
}

// Answers one waiting call: the body thread's, one of `table`'s calls, through `race`, any other's by letting
// it go on.
void AnswerCall(int listener, pid_t body, const CallTable& table, const RaceAt& race) {
  seccomp_notif notif{};
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notif) != 0) {
    // The call went, as one that a signal interrupted does.
    if (errno != ENOENT) ADD_FAILURE() << "seccomp: " << std::strerror(errno);
    return;
  }
  std::optional<int> result;
  const auto call = std::ranges::find(table.Calls, long{notif.data.nr}, &Call::Number);
  if (static_cast<pid_t>(notif.pid) == body && call != table.Calls.end()) {
    result = race({.From = NameOf(notif, call->FromFolder, call->From),
                   .To = call->To < 0 ? "" : NameOf(notif, call->ToFolder, call->To)});
  }
  AnswerHeldCall(listener, notif.id, result);
}

// Lets go on, for as long as the program runs, the calls that a race's hold still stops once its body has
// returned: the body's thread, as it ends, and a thread that the body started and that outlives it carry the
// hold, and each of their calls and their children's would otherwise fail. Their holds are let go once no
// thread keeps them.
class LateCalls {
 public:
  static LateCalls& Instance() {
    static LateCalls late;
    return late;
  }

  void Adopt(int listener) {
    listeners_.Lock()->push_back(listener);
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) != sizeof one) ADD_FAILURE() << "eventfd: " << std::strerror(errno);
  }

 private:
  LateCalls() : wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (wake_ < 0) throw std::runtime_error(fmt::format("eventfd: {}", std::strerror(errno)));
    try {
      thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
    } catch (...) {
      ::close(wake_);
      throw;
    }
  }
  ~LateCalls() {
    thread_.request_stop();
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    for (const int listener : *listeners_.Lock()) ::close(listener);
    ::close(wake_);
  }

  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> waits;
      for (const int listener : listeners_.Copy()) waits.push_back({.fd = listener, .events = POLLIN});
      waits.push_back({.fd = wake_, .events = POLLIN});
      if (::poll(waits.data(), waits.size(), -1) < 0) continue;
      uint64_t count = 0;
      if ((waits.back().revents & POLLIN) != 0 && ::read(wake_, &count, sizeof count) < 0) continue;
      waits.pop_back();
      for (const pollfd& wait : waits) {
        if ((wait.revents & POLLIN) != 0) {
          AnswerCall(wait.fd, -1, CallsHere(), {});
        } else if ((wait.revents & POLLHUP) != 0) {
          std::erase(*listeners_.Lock(), wait.fd);
          ::close(wait.fd);
        }
      }
    }
  }

  Guarded<std::vector<int>> listeners_;
  int wake_;
  std::jthread thread_;
};

// The thread that starts the processes that end with the program begins with the first of them and lives as
// long as the program does: begun in the body, it would carry the hold, and so would all it starts.
void StartTheLauncher() {
  [[maybe_unused]] static const bool started = [] {
    const Result<proc::Output> ran =
        proc::Run(Context::Background(), {"/bin/true"}, {.EndsWithParent = true});
    if (!ran || ran->ExitCode != 0) {
      throw std::runtime_error(
          fmt::format("a process that ends with the program does not start: {}",
                      ran ? fmt::format("it exits with {}", ran->ExitCode) : ran.error().Message()));
    }
    return true;
  }();
}

}  // namespace

void RaceNameChanges(const std::function<void()>& body, const RaceAt& race) {
  const CallTable& calls = CallsHere();
  StartTheLauncher();
  // Begun here, so that where it cannot be, nothing is held yet.
  LateCalls& late = LateCalls::Instance();
  const int done = ::eventfd(0, EFD_CLOEXEC);
  if (done < 0) throw std::runtime_error(fmt::format("eventfd: {}", std::strerror(errno)));
  const ScopeExit close_done([done] { ::close(done); });
  std::promise<std::pair<int, pid_t>> listening;
  std::future<std::pair<int, pid_t>> listener = listening.get_future();
  std::exception_ptr failed;
  // A race that throws is shown no more calls: they go on, and so does the body, whose thread must be joined
  // before the failure is passed on.
  std::exception_ptr race_failed;
  const RaceAt shown = [&](const NameChange& change) -> std::optional<int> {
    if (race_failed) return std::nullopt;
    try {
      return race(change);
    } catch (...) {
      race_failed = std::current_exception();
      return std::nullopt;
    }
  };
  std::thread thread([&] {
    const int fd = Listen(calls);
    listening.set_value({fd, static_cast<pid_t>(::syscall(SYS_gettid))});
    if (fd >= 0) {
      try {
        body();
      } catch (...) {
        failed = std::current_exception();
      }
    }
    const uint64_t one = 1;
    if (::write(done, &one, sizeof one) != sizeof one) ADD_FAILURE() << "eventfd: " << std::strerror(errno);
  });
  const auto [fd, tid] = listener.get();
  if (fd < 0) {
    ADD_FAILURE() << "seccomp: " << std::strerror(-fd);
  } else {
    for (;;) {
      std::array<pollfd, 2> waits{{{.fd = fd, .events = POLLIN}, {.fd = done, .events = POLLIN}}};
      if (::poll(waits.data(), waits.size(), -1) < 0) {
        if (errno == EINTR) continue;
        ADD_FAILURE() << "poll: " << std::strerror(errno);
        break;
      }
      // The body's thread waits in each call that it makes until it is answered: one that waits once it has
      // returned comes after, as from a thread_local's destructor, and goes on unseen.
      if (waits[1].revents & POLLIN) break;
      if (waits[0].revents & POLLIN) AnswerCall(fd, tid, calls, shown);
    }
  }
  // Before the join, for the thread's last calls, which it makes as it ends, wait to be answered.
  if (fd >= 0) late.Adopt(fd);
  thread.join();
  if (race_failed) std::rethrow_exception(race_failed);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace qv::test
