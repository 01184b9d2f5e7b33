// A worker makes itself non-dumpable, so that no process of its user can read its memory or environment: the
// system then closes its folder of descriptors and its program's path to them too. The shell runs as such a
// user and must still know its own earlier worker on the worker's port. The administrator reads every
// process's folders, so the shell's side runs here as an ordinary user.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/path.h"
#include "desktop/database/reclaim.h"
#include "desktop/host/children.h"
#include "desktop/host/earlier_worker.h"
#include "desktop/process/identity.h"
#include "desktop/testing.h"
#include "os/elevation.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

using qv::test::Must;
using testing::HasSubstr;

struct Account {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// The ordinary user that the shell's side runs as when the tests run as the administrator; the tests' own
// user otherwise.
Account ShellUser() {
  if (!os::IsElevated()) return {.Uid = ::getuid(), .Gid = ::getgid()};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) ADD_FAILURE() << "the system has no user nobody";
  return nobody == nullptr ? Account{} : Account{.Uid = nobody->pw_uid, .Gid = nobody->pw_gid};
}

// In a child just forked: becomes the user for good, with only calls that a forked child of threads may make.
bool BecomeUser(const Account& account) {
  if (::getuid() == account.Uid) return true;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(account.Gid, account.Gid, account.Gid) == 0 &&
         ::setresuid(account.Uid, account.Uid, account.Uid) == 0;
}

// A worker of an earlier run as the worker keeps itself: named so, non-dumpable, and listening on a loopback
// port, where it answers every request 409, as a worker that is not elevated answers the release.
class HiddenWorker {
 public:
  explicit HiddenWorker(const Account& account) {
    std::array<int, 2> pipe{};
    if (::pipe(pipe.data()) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(pipe[0]);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!BecomeUser(account)) ::_exit(120);
      ::prctl(PR_SET_NAME, "quorvantelisk-worker");
      ::prctl(PR_SET_DUMPABLE, 0);
      const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{
          .sin_family = AF_INET, .sin_port = 0, .sin_addr = {.s_addr = htonl(INADDR_LOOPBACK)}};
      socklen_t size = sizeof(address);
      if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
          ::listen(listener, 8) != 0 ||
          ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size)) {
        ::_exit(121);
      }
      const uint16_t port = ntohs(address.sin_port);
      if (::write(pipe[1], &port, sizeof(port)) != sizeof(port)) ::_exit(122);
      ::close(pipe[1]);
      constexpr std::string_view kAnswer =
          "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        std::array<char, 4096> request{};
        (void)!::read(connection, request.data(), request.size());
        (void)!::write(connection, kAnswer.data(), kAnswer.size());
        ::close(connection);
      }
    }
    ::close(pipe[1]);
    const bool told = ::read(pipe[0], &port_, sizeof(port_)) == sizeof(port_);
    ::close(pipe[0]);
    if (!told) throw std::runtime_error(fmt::format("the hidden worker did not start: {}", Ended()));
  }
  HiddenWorker(const HiddenWorker&) = delete;
  HiddenWorker& operator=(const HiddenWorker&) = delete;
  ~HiddenWorker() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t Pid() const { return pid_; }
  uint16_t Port() const { return port_; }
  uint64_t StartTime() const { return process::ProcessInfoOf(static_cast<uint32_t>(pid_))->StartTime; }

  // How it ended, once it has: "signal N" or "exit N"; "running" while it runs.
  std::string Ended() {
    if (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return "running";
      status_ = status;
    }
    return WIFSIGNALED(*status_) ? fmt::format("signal {}", WTERMSIG(*status_))
                                 : fmt::format("exit {}", WEXITSTATUS(*status_));
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::optional<int> status_;
};

// What `job` gives, run on this thread as the user. The administrator's thread takes the user's ids, its
// powers gone, and keeps only the saved id, to take its own back after; the program's other threads, such as
// the one that times the waits, stay as they are. A child would not have them.
std::string RunAs(const Account& account, const std::function<std::string()>& job) {
  if (::getuid() == account.Uid) return job();
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(
      static_cast<size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  // The system's own calls, which glibc would make for every thread of the program.
  const auto restore = [&] {
    return ::syscall(SYS_setresuid, 0, 0, 0) == 0 && ::syscall(SYS_setresgid, 0, 0, 0) == 0 &&
           ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
  };
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
      ::syscall(SYS_setresgid, account.Gid, account.Gid, 0) != 0 ||
      ::syscall(SYS_setresuid, account.Uid, account.Uid, 0) != 0) {
    ADD_FAILURE() << "cannot become the user: " << std::strerror(errno);
    if (!restore()) std::abort();
    return {};
  }
  std::string said;
  try {
    said = job();
  } catch (...) {
    if (!restore()) std::abort();
    throw;
  }
  if (!restore()) std::abort();
  return said;
}

class HiddenWorkerUnixTest : public testing::Test {
 protected:
  HiddenWorkerUnixTest() {
    Must(os::Chmod(dir_.Path(), 0755));
    shell_.Paths.RunDir = dir_.Path();
    shell_.Paths.EnvFile = path::Join(dir_.Path(), ".env");
  }

  void Record(const std::string& text) const {
    const std::string lock = dir_.Write("children.lock", text);
    Must(os::Chmod(lock, 0644));
  }

  // The shell's view of the worker's port, as the shell's user: what its held-port check says, whether an
  // earlier worker holds the port, and the log of the release that follows.
  std::string LookAtThePort(const HiddenWorker& worker) {
    shell_.WorkerPort = worker.Port();
    return RunAs(user_, [&] {
      const desktop::test::ShellLogCapture log;
      const Context ctx = Context::Background();
      const std::string held = HeldPort(ctx, shell_, supervisor::ChildKind::kWorker).value_or("free");
      const bool holds = EarlierWorkerHolds(ctx, shell_);
      ReleaseDashboardWorker(ctx, shell_);
      return fmt::format("{}\nholds: {}\n{}", held, holds, log.Text());
    });
  }

  Account user_ = ShellUser();
  qv::test::TempDir dir_;
  startup::ShellContext shell_;
};

// The worker that the children record names is the holder of the socket of the shell's user on its port: the
// held-port check names it, it counts as an earlier worker although it refuses the health route, and the
// release that it refuses ends it.
TEST_F(HiddenWorkerUnixTest, TheRecordedWorkerIsFoundOnItsPortAndStopped) {
  HiddenWorker worker(user_);
  Record(fmt::format("# owner desktop 1\nworker {} quorvantelisk-worker {}\n", worker.Pid(),
                     worker.StartTime()));
  const std::string seen = LookAtThePort(worker);
  EXPECT_THAT(seen, HasSubstr(fmt::format("is in use by quorvantelisk-worker (pid {})", worker.Pid())));
  EXPECT_THAT(seen, HasSubstr("holds: true"));
  EXPECT_EQ(worker.Ended(), fmt::format("signal {}", SIGTERM)) << seen;
}

// Only the recorded worker, running as recorded and as the shell's user, is taken for the holder: a record
// that names nothing, another process, another start or another program leaves the port's holder unnamed
// and running; so does a hidden process of another user that the record names.
TEST_F(HiddenWorkerUnixTest, NothingButTheRecordedWorkerIsTakenForTheHolder) {
  HiddenWorker worker(user_);
  const pid_t pid = worker.Pid();
  const uint64_t start = worker.StartTime();
  const std::vector<std::string> records = {
      "",
      fmt::format("worker {} quorvantelisk-worker {}\n", ::getppid(), start),
      fmt::format("worker {} quorvantelisk-worker {}\n", pid, start + 7),
      fmt::format("worker {} node {}\n", pid, start),
      fmt::format("web {} quorvantelisk-worker {}\n", pid, start),
  };
  for (const std::string& record : records) {
    Record("# owner desktop 1\n" + record);
    const std::string seen = LookAtThePort(worker);
    EXPECT_THAT(seen, HasSubstr("is in use by another program")) << record;
    EXPECT_THAT(seen, HasSubstr("holds: false")) << record;
    EXPECT_EQ(worker.Ended(), "running") << record << seen;
  }
  if (os::IsElevated()) {
    HiddenWorker others(Account{});
    Record(fmt::format("worker {} quorvantelisk-worker {}\n", others.Pid(), others.StartTime()));
    const std::string seen = LookAtThePort(others);
    EXPECT_THAT(seen, HasSubstr("is in use by another program"));
    EXPECT_THAT(seen, HasSubstr("holds: false"));
    EXPECT_EQ(others.Ended(), "running") << seen;
  }
}

// After a shell that died, the next start stops its worker that still runs, whose process table keeps only
// the start of its name.
TEST_F(HiddenWorkerUnixTest, TheReclaimStopsAWorkerThatHidesItsProgram) {
  HiddenWorker worker(user_);
  Record(fmt::format("# owner desktop 1\nworker {} quorvantelisk-worker {}\n", worker.Pid(),
                     worker.StartTime()));
  const std::string log = RunAs(user_, [&] {
    const desktop::test::ShellLogCapture capture;
    database::ReclaimChildren(Context::Background(), shell_);
    return capture.Text();
  });
  EXPECT_THAT(log, HasSubstr(fmt::format("[Reclaim] Stopping stale worker (pid {})", worker.Pid())));
  EXPECT_EQ(worker.Ended(), fmt::format("signal {}", SIGTERM)) << log;
}

}  // namespace
}  // namespace qv::host
