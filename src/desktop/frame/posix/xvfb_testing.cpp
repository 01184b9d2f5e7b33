#include "desktop/frame/posix/xvfb_testing.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "os/process_table.h"
#include "support/temp_dir.h"

namespace qv::frame::test {
namespace {

// The process that holds display `number`, from the lock file that every X server writes; absent when no
// running server holds it. A socket left by a server that was killed does not make a display taken.
std::optional<os::Pid> Holder(int number) {
  const auto text = os::ReadFile("/tmp/.X" + std::to_string(number) + "-lock", 64);
  if (!text) return std::nullopt;
  const std::string_view digits = Trim(*text);
  os::Pid pid = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc{} || pid <= 0)
    return std::nullopt;
  if (!os::ProcessAlive(pid)) return std::nullopt;
  return pid;
}

bool Accepts(int number) { return SocketAccepts("/tmp/.X11-unix/X" + std::to_string(number)); }

}  // namespace

bool SocketAccepts(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

Xvfb::Xvfb(const std::string& folder) {
  const auto program = os::FindProgram("Xvfb");
  if (!program) {
    problem_ = "no Xvfb on PATH";
    return;
  }
  // Tests start servers side by side, so a free number can be taken between the look and the start: the
  // server is ours once its lock file names it and its socket answers, and the next number is tried when
  // another server wins.
  for (int number = 90; number < 190 && !child_; ++number) {
    if (Holder(number)) continue;
    const std::string display = ":" + std::to_string(number);
    auto child = os::LoggedChild::Start(
        {.Argv = {*program, display, "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
         .EndsWithParent = true,
         .EndsPolitely = true},
        path::Join(folder, "xvfb.log"), path::Join(folder, "xvfb.log"));
    if (!child) {
      problem_ = child.error().Message();
      return;
    }
    bool ours = false;
    for (int i = 0; i < 200; ++i) {
      const auto holder = Holder(number);
      if (holder == (*child)->ID() && Accepts(number)) {
        ours = true;
        break;
      }
      if (holder && *holder != (*child)->ID()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ours) {
      (*child)->Kill();
      (*child)->Wait();
      continue;
    }
    display_ = display;
    child_ = std::move(*child);
  }
  if (!child_ && problem_.empty()) problem_ = "no display from :90 to :189 could be started";
}

Xvfb::~Xvfb() {
  if (!child_) return;
  // A polite stop lets the server remove its socket and lock file; a server that will not stop is killed.
  ::kill(static_cast<pid_t>(child_->ID()), SIGTERM);
  const int number = std::stoi(display_.substr(1));
  for (int i = 0; i < 100 && Holder(number) == child_->ID(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  child_->Kill();
  child_->Wait();
}

namespace {

const qv::test::TempDir& ProgramFolder() {
  static const qv::test::TempDir folder;
  return folder;
}

}  // namespace

const Xvfb& ProgramDisplay() {
  // Made after the folder that holds its log, so the server stops before the folder goes.
  static const Xvfb display(ProgramFolder().Path());
  return display;
}

const std::string& ProgramHome() {
  static const std::string home = ProgramFolder().Mkdir("home");
  return home;
}

}  // namespace qv::frame::test
