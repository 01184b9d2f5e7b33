#include "support/raced_names.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/context.h"
#include "base/path.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;

std::string Shown(const NameChange& call) {
  return call.To.empty() ? call.From : call.From + " -> " + call.To;
}

// The race sees the body's renames and removals with their names made absolute, before they are made, and
// the body gets what the race answers for a call that it made itself.
TEST(RacedNamesUnixTest, ShowsTheBodysCallsAndGivesItTheRacesAnswers) {
  const TempDir dir;
  const std::string a = dir.Write("a", "a");
  const std::string b = dir.Path("b");
  dir.Write("c", "c");
  std::vector<std::string> seen;
  int renamed = -1;
  int removed = -1;
  int refused = 0;
  RaceNameChanges(
      [&] {
        renamed = ::rename(a.c_str(), b.c_str());
        const int folder = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        removed = ::unlinkat(folder, "c", 0);
        ::close(folder);
        refused = ::unlink(b.c_str()) == 0 ? 0 : errno;
      },
      [&](const NameChange& call) -> std::optional<int> {
        seen.push_back(Shown(call));
        // Before the rename, which then replaces what the race put there.
        if (call.To == b) EXPECT_OK(os::WriteFile(b, "raced"));
        if (call.From == b && call.To.empty()) return -EACCES;
        return std::nullopt;
      });
  EXPECT_THAT(seen, ElementsAre(a + " -> " + b, dir.Path("c"), b));
  EXPECT_EQ(renamed, 0);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(refused, EACCES);
  EXPECT_EQ(Must(os::ReadFile(b)), "a");
  EXPECT_FALSE(os::Lstat(dir.Path("c")));
}

// A race that throws fails the test as the body's failure does, once the body has returned: the call it was
// shown goes on, and so does the body, whose other calls the race is not shown.
TEST(RacedNamesUnixTest, ARaceThatThrowsFailsTheTestOnceTheBodyHasReturned) {
  const TempDir dir;
  const std::string a = dir.Write("a", "a");
  const std::string b = dir.Path("b");
  const std::string c = dir.Write("c", "c");
  int seen = 0;
  bool returned = false;
  EXPECT_THROW(RaceNameChanges(
                   [&] {
                     EXPECT_EQ(::rename(a.c_str(), b.c_str()), 0) << std::strerror(errno);
                     EXPECT_EQ(::unlink(c.c_str()), 0) << std::strerror(errno);
                     returned = true;
                   },
                   [&](const NameChange&) -> std::optional<int> {
                     ++seen;
                     throw std::runtime_error("the race failed");
                   }),
               std::runtime_error);
  EXPECT_TRUE(returned);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(Must(os::ReadFile(b)), "a");
  EXPECT_FALSE(os::Lstat(c));
}

// What the body's thread does as it ends, once the body has returned, as a thread_local's destructor does,
// goes on unseen.
TEST(RacedNamesUnixTest, TheBodysThreadGoesOnWithItsCallsAsItEnds) {
  struct RenamedAtTheEnd {
    std::string From;
    std::string To;
    ~RenamedAtTheEnd() { EXPECT_EQ(::rename(From.c_str(), To.c_str()), 0) << std::strerror(errno); }
  };
  const TempDir dir;
  const std::string a = dir.Write("a", "a");
  const std::string b = dir.Path("b");
  int seen = 0;
  RaceNameChanges([&] { thread_local const RenamedAtTheEnd renamed{.From = a, .To = b}; },
                  [&](const NameChange&) -> std::optional<int> {
                    ++seen;
                    return std::nullopt;
                  });
  EXPECT_EQ(Must(os::ReadFile(b)), "a");
  EXPECT_EQ(seen, 0);
}

// A thread that the body starts and that outlives it keeps the hold once the race is over: its calls still go
// on, unseen.
TEST(RacedNamesUnixTest, AThreadThatOutlivesTheRaceGoesOnWithItsCalls) {
  const TempDir dir;
  const std::string a = dir.Write("a", "a");
  const std::string b = dir.Path("b");
  std::atomic<bool> over{false};
  int renamed = -1;
  int failure = 0;
  std::thread outliving;
  int seen = 0;
  RaceNameChanges(
      [&] {
        outliving = std::thread([&] {
          over.wait(false);
          renamed = ::rename(a.c_str(), b.c_str());
          failure = errno;
        });
      },
      [&](const NameChange&) -> std::optional<int> {
        ++seen;
        return std::nullopt;
      });
  over = true;
  over.notify_all();
  outliving.join();
  EXPECT_EQ(renamed, 0) << std::strerror(failure);
  EXPECT_EQ(Must(os::ReadFile(b)), "a");
  EXPECT_EQ(seen, 0);
}

// The first process that the body starts to end with the program leaves no hold behind: what starts such
// processes lives on, and what it starts later, once the race is over, holds none of its calls for a
// listener, nor is kept from gaining privileges.
TEST(RacedNamesUnixTest, ProcessesThatEndWithTheProgramStartedOnceTheRaceIsOverAreFree) {
  const auto held = [] {
    const proc::Output status = Must(
        proc::Run(Context::Background(), {"/bin/grep", "-E", "^(NoNewPrivs|Seccomp):", "/proc/self/status"},
                  {.EndsWithParent = true}));
    EXPECT_EQ(status.ExitCode, 0) << status.Stderr;
    return status.Stdout;
  };
  RaceNameChanges([&] { held(); }, [](const NameChange&) { return std::nullopt; });
  EXPECT_EQ(held(), "NoNewPrivs:\t0\nSeccomp:\t0\n");
}

}  // namespace
}  // namespace qv::test
