#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.h"

namespace qv::test {

// A user's desktop, made for one test alone: a private X server, a session bus, and the desktop's
// notification service and accessibility registry on it. The user's own programs are played by
// tests/e2e/desktop_user.py. Unix only.
class UserDesktop {
 public:
  // `home` is the user's home folder, which is also their runtime folder. The user's programs run through
  // `as_user`, a command line that switches to another user, when it is given.
  explicit UserDesktop(std::string home, std::vector<std::string> as_user = {});
  ~UserDesktop();

  // Empty when the desktop is complete, else what is missing.
  const std::string& Problem() const { return problem_; }

  // The environment of the user's programs, built from nothing.
  std::vector<std::string> Env() const;
  // The same for a program with a real window: WebKit runs without a sandbox and without compositing, which a
  // container lacks, and a sanitizer's build keeps its options.
  std::vector<std::string> WindowEnv() const;

  // One of the programs that the test plays itself, running.
  std::unique_ptr<Daemon> Program(std::vector<std::string> args) const;
  // What the user does, through such a program that then ends: its exit code.
  int Act(std::vector<std::string> args) const { return Program(std::move(args))->Wait(); }
  // Whether a window of `program` shows `text`, as a screen reader reads it; when it does not, the failure
  // holds what the window showed instead.
  testing::AssertionResult Shows(const Daemon& program, std::string_view text) const {
    return Shows(program.ID(), text);
  }
  // The same for a program that the test did not start itself, by its process id.
  testing::AssertionResult Shows(os::Pid program, std::string_view text) const;
  // Saves the whole screen as a PNG file; false when it could not.
  bool Shot(const std::string& png_path) const;

  // What the desktop showed as notifications so far, a line each.
  std::string Notifications() const { return notifications_ ? notifications_->Output() : std::string(); }

 private:
  std::string home_;
  std::vector<std::string> as_user_;
  std::string problem_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<Daemon> server_;
  std::unique_ptr<Daemon> bus_;
  std::unique_ptr<Daemon> notifications_;
};

// Where the pictures of the real window go, beside the test programs' other output.
std::string ShotPath(std::string_view name);

}  // namespace qv::test
