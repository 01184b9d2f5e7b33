#include "os/stdio.h"

#include <csignal>

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace qv::os {
namespace {

bool Echoes(int terminal) {
  termios mode{};
  return ::tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

TEST(HiddenInputUnixTest, AnInterruptDuringAHiddenReadPutsTheEchoBack) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(Echoes(terminal));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(terminal, STDIN_FILENO);
    (void)ReadInputLine(Echo::kOff);
    ::_exit(0);
  }
  for (int i = 0; i < 1000 && Echoes(terminal); ++i) ::usleep(10'000);
  ASSERT_FALSE(Echoes(terminal)) << "the read never switched echo off";
  ::kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(Echoes(terminal));
  ::close(controller);
  ::close(terminal);
}

}  // namespace
}  // namespace qv::os
