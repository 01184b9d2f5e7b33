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
#include "desktop/process/posix/account_testing.h"
#include "desktop/process/tree.h"
#include "desktop/testing.h"
#include "os/elevation.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

using qv::test::Must;
using testing::HasSubstr;

using process::test::Account;
using process::test::BecomeUser;
using process::test::RunAs;

// A worker of an earlier run as the worker keeps itself: named so, non-dumpable, and listening on a loopback
// port, where it answers every request 409, as a worker that is not elevated answers the release; with
// `as_worker`, its health route as the worker answers it, and it has forked a process for an agent, which
// keeps its name.
class HiddenWorker {
 public:
  explicit HiddenWorker(const Account& account, bool as_worker = false) {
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
      pid_t guard = 0;
      if (as_worker) {
        guard = ::fork();
        if (guard < 0) ::_exit(123);
        if (guard == 0) {
          ::close(listener);
          for (;;) ::pause();
        }
      }
      const uint16_t port = ntohs(address.sin_port);
      if (::write(pipe[1], &port, sizeof(port)) != sizeof(port) ||
          ::write(pipe[1], &guard, sizeof(guard)) != sizeof(guard)) {
        ::_exit(122);
      }
      ::close(pipe[1]);
      constexpr std::string_view kRefusal =
          "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      constexpr std::string_view kHealth =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 48\r\n"
          "Connection: close\r\n\r\n{\"status\":\"ok\",\"service\":\"quorvantelisk-worker\"}";
      for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        std::array<char, 4096> request{};
        (void)!::read(connection, request.data(), request.size());
        const std::string_view answer =
            as_worker && std::string_view(request.data()).starts_with("GET /health ") ? kHealth : kRefusal;
        (void)!::write(connection, answer.data(), answer.size());
        ::close(connection);
      }
    }
    ::close(pipe[1]);
    const bool told = ::read(pipe[0], &port_, sizeof(port_)) == sizeof(port_) &&
                      ::read(pipe[0], &guard_, sizeof(guard_)) == sizeof(guard_);
    ::close(pipe[0]);
    if (!told) throw std::runtime_error(fmt::format("the hidden worker did not start: {}", Ended()));
  }
  HiddenWorker(const HiddenWorker&) = delete;
  HiddenWorker& operator=(const HiddenWorker&) = delete;
  ~HiddenWorker() {
    if (guard_ > 0) ::kill(guard_, SIGKILL);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t Pid() const { return pid_; }
  // The process forked for an agent, 0 when there is none.
  pid_t Guard() const { return guard_; }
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
  pid_t guard_ = 0;
  uint16_t port_ = 0;
  std::optional<int> status_;
};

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
      const bool ours = process::NoOtherUserOn(worker.Port());
      ReleaseDashboardWorker(ctx, shell_);
      return fmt::format("{}\nholds: {}\nno other user: {}\n{}", held, holds, ours, log.Text());
    });
  }

  Account user_ = process::test::ShellUser();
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
    EXPECT_THAT(seen, HasSubstr("is in use by a program of another user"));
    EXPECT_THAT(seen, HasSubstr("holds: false"));
    EXPECT_THAT(seen, HasSubstr("no other user: false"));
    EXPECT_EQ(others.Ended(), "running") << seen;
  }
}

// A worker of the shell's user that no record names, started by hand or by the dashboard in a handover, is
// found on the port where it answers as the worker, and stopped with the process that it forked for an
// agent, which keeps its name; where two such workers run, which of them holds the port cannot be told, and
// neither is stopped.
TEST_F(HiddenWorkerUnixTest, AnUnrecordedWorkerOfTheUserIsFoundWhereItAnswersAsTheWorker) {
  // The shell looks at all of the user's processes here, which no other test may add workers to meanwhile.
  user_ = process::test::UserOfItsOwn();
  Record("# owner desktop 1\n");
  {
    HiddenWorker worker(user_, true);
    const std::string seen = LookAtThePort(worker);
    EXPECT_THAT(seen, HasSubstr(fmt::format("is in use by quorvantelisk-worker (pid {})", worker.Pid())));
    EXPECT_THAT(seen, HasSubstr("holds: true"));
    EXPECT_THAT(seen, HasSubstr("no other user: true"));
    EXPECT_EQ(worker.Ended(), fmt::format("signal {}", SIGTERM)) << seen;
    EXPECT_FALSE(process::ProcessExists(static_cast<uint32_t>(worker.Guard())));
  }
  HiddenWorker worker(user_, true);
  HiddenWorker another(user_, true);
  const std::string seen = LookAtThePort(worker);
  EXPECT_THAT(seen, HasSubstr("is in use by another program"));
  EXPECT_EQ(worker.Ended(), "running") << seen;
  EXPECT_EQ(another.Ended(), "running") << seen;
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
