#include "support/user_desktop.h"

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "support/eventually.h"
#include "support/source_path.h"

namespace qv::test {
namespace {

// The first line of a program's output that `wanted` takes, once it is there; empty when none comes.
template <class Wanted>
std::string FirstLineOf(const Daemon& daemon, Wanted wanted) {
  std::string found;
  (void)Eventually([&] {
    for (const std::string_view line : Split(daemon.Output(), "\n")) {
      if (wanted(line)) {
        found = std::string(line);
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace

UserDesktop::UserDesktop(std::string home, std::vector<std::string> as_user)
    : home_(std::move(home)), as_user_(std::move(as_user)) {
  server_ = std::make_unique<Daemon>(os::Command{
      .Argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1440x1000x24"},
      .Env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
      .EndsWithParent = true,
      .EndsPolitely = true});
  // It names the display it took on a line of its own.
  const std::string number = FirstLineOf(*server_, [](std::string_view line) {
    return !line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos;
  });
  if (number.empty()) {
    problem_ = "Xvfb is needed (scripts/setup installs it): " + server_->Output();
    return;
  }
  display_ = ":" + number;
  // The bus admits only its own user. Its socket lies in the home, which goes with the test, rather than
  // where the system's configuration puts it: the machine's temporary folder, where a killed bus leaves it.
  std::vector<std::string> bus = as_user_;
  bus.insert(bus.end(), {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                         "--address=unix:dir=" + home_});
  bus_ = std::make_unique<Daemon>(os::Command{.Argv = bus, .Env = Env(), .EndsWithParent = true});
  bus_address_ = FirstLineOf(*bus_, [](std::string_view line) { return line.starts_with("unix:"); });
  if (bus_address_.empty()) {
    problem_ = "dbus-daemon is needed: " + bus_->Output();
    return;
  }
  notifications_ = Program({"notifications"});
  if (FirstLineOf(*notifications_, [](std::string_view line) { return line == "ready"; }).empty()) {
    problem_ = "the notification service did not start: " + notifications_->Output();
    return;
  }
  // A session starts its accessibility bus and registry at login, before the user's programs: a program's
  // toolkit then joins a registry that is there, as a screen reader finds it.
  const std::unique_ptr<Daemon> accessibility = Program({"accessibility"});
  if (accessibility->Wait() != 0)
    problem_ = "the accessibility registry did not start: " + accessibility->Output();
}

UserDesktop::~UserDesktop() {
  // Politely, so that the X server removes its socket.
  if (server_) {
    server_->Signal("TERM");
    server_->Wait();
  }
}

std::vector<std::string> UserDesktop::Env() const {
  std::vector<std::string> env{"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "DISPLAY=" + display_,
                               "XDG_RUNTIME_DIR=" + home_};
  if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  return env;
}

std::vector<std::string> UserDesktop::WindowEnv() const {
  std::vector<std::string> env = Env();
  env.insert(env.end(), {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"});
  // What the toolkit never frees is left aside by those options.
  for (const std::string& entry : os::Environ()) {
    for (const std::string_view prefix : {"ASAN_", "LSAN_", "UBSAN_", "TSAN_"})
      if (entry.starts_with(prefix)) env.push_back(entry);
  }
  return env;
}

std::unique_ptr<Daemon> UserDesktop::Program(std::vector<std::string> args) const {
  args.insert(args.begin(), {"/usr/bin/python3", SourcePath("tests/e2e/desktop_user.py")});
  args.insert(args.begin(), as_user_.begin(), as_user_.end());
  return std::make_unique<Daemon>(os::Command{.Argv = args, .Env = Env(), .EndsWithParent = true});
}

testing::AssertionResult UserDesktop::Shows(os::Pid program, std::string_view text) const {
  const std::unique_ptr<Daemon> reader = Program({"shown", std::to_string(program), std::string(text)});
  if (reader->Wait() == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << reader->Output();
}

bool UserDesktop::Shot(const std::string& png_path) const {
  os::Remove(png_path).Ignore();
  // As the test's own user, who may write where the pictures go; the display admits every local user.
  const Daemon shot(
      os::Command{.Argv = {"/usr/bin/python3", SourcePath("tests/e2e/desktop_user.py"), "shot", png_path},
                  .Env = Env(),
                  .EndsWithParent = true});
  return shot.Wait() == 0 && os::IsFile(png_path);
}

std::string ShotPath(std::string_view name) {
  const std::string folder = path::Join(path::Dir(os::Executable().value_or(".")), "..", "Testing", "shots");
  os::MkdirAll(folder).Ignore();
  return path::Join(folder, name);
}

}  // namespace qv::test
