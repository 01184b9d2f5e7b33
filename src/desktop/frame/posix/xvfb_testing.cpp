#include "desktop/frame/posix/xvfb_testing.h"

#include <chrono>
#include <thread>

#include "base/path.h"
#include "os/fs.h"

namespace qv::frame::test {

Xvfb::Xvfb(const std::string& folder) {
  const auto program = os::FindExecutable("Xvfb");
  if (!program) {
    problem_ = "no Xvfb on PATH";
    return;
  }
  // The first display number that no server uses yet.
  for (int number = 90; number < 190 && display_.empty(); ++number)
    if (!os::Stat("/tmp/.X11-unix/X" + std::to_string(number))) display_ = ":" + std::to_string(number);
  auto child = os::LoggedChild::Start(
      {.Argv = {*program, display_, "-nolisten", "tcp", "-screen", "0", "1600x1000x24"}},
      path::Join(folder, "xvfb.log"), path::Join(folder, "xvfb.log"));
  if (!child) {
    problem_ = child.error().Message();
    return;
  }
  child_ = std::move(*child);
  const std::string socket = "/tmp/.X11-unix/X" + display_.substr(1);
  for (int i = 0; i < 100 && !os::Stat(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

Xvfb::~Xvfb() {
  if (child_) {
    child_->Kill();
    child_->Wait();
  }
}

}  // namespace qv::frame::test
