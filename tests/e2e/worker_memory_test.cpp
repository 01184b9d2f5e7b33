// What the worker holds in its memory and environment stays its own: an agent that it starts, as the same
// ordinary user, finds its ancestors through /proc and reads none of them.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "e2e/task_fixture.h"
#include "os/fs.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Walks up from the agent to the first process, tries each one's environment and the top of its stack,
// where a program's environment lies, and keeps in `out` what it got: "chain" names each ancestor, "verdicts"
// says of each read "<pid> <what> ok" or "<pid> <what> refused", and "stolen" holds what was read.
std::string StealingCommand(std::string_view out) {
  return fmt::format(R"sh(out='{0}'
tr '\0' '\n' < /proc/self/environ > "$out/own" 2>&1
p=$PPID
while [ "$p" -gt 1 ]; do
  echo "$p" >> "$out/chain"
  if cat /proc/$p/environ >> "$out/stolen" 2>/dev/null; then v=ok; else v=refused; fi
  echo "$p environ $v" >> "$out/verdicts"
  stack=$(grep -F '[stack]' /proc/$p/maps 2>/dev/null | cut -d' ' -f1)
  if [ -n "$stack" ]; then
    top=$((0x${{stack#*-}} / 4096))
    dd if=/proc/$p/mem bs=4096 skip=$((top - 8)) count=8 >> "$out/stolen" 2>/dev/null && v=ok || v=refused
  elif (exec 3< /proc/$p/mem) 2>/dev/null; then v=ok; else v=refused; fi
  echo "$p mem $v" >> "$out/verdicts"
  p=$(sed 's/.*) //' /proc/$p/stat | cut -d' ' -f2)
done
exit 0
)sh",
                     out);
}

WorkerOptions AsAnOrdinaryUser() {
  WorkerOptions options{.Unprivileged = true};
  // As a start that exports the settings gives them.
  options.Env.Set("INTERNAL_API_TOKEN", std::string(Worker::kToken));
  return options;
}

class WorkerMemoryUnixTest : public TaskFixture {
 protected:
  WorkerMemoryUnixTest() : TaskFixture({}, AsAnOrdinaryUser()) {
    Must(os::Chmod(dir_.Path(), os::kPublicDir));
    Must(os::Chmod(out_, 0777));
  }

  TempDir dir_;
  std::string out_ = dir_.Mkdir("out");
};

TEST_F(WorkerMemoryUnixTest, AnAgentReadsNeitherTheWorkersEnvironmentNorItsMemory) {
  Script stealing;
  agent_.Once(
      kAttempt,
      stealing.Run({"sh", "-c", StealingCommand(out_)}).Write("greeting.txt", "hello\n").ClaudeSucceeds());
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}, {"git_flow", "branch"}});
  // The agent, git and the delivery still work as before.
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);
  EXPECT_EQ(host_.Origin().Show(BranchOf(task), "greeting.txt"), "hello\n");

  // The probe reads what is its own and the agent program's, which the worker started, and it found the
  // worker among its ancestors.
  ASSERT_TRUE(dir_.Exists("out/chain")) << TaskLog(task);
  EXPECT_THAT(dir_.Read("out/own"), HasSubstr("PATH="));
  const std::vector<std::string> chain = SplitTrimmed(dir_.Read("out/chain"), "\n");
  const std::string worker = std::to_string(worker_.Process().ID());
  EXPECT_THAT(chain, Contains(worker));
  const std::string verdicts = dir_.Read("out/verdicts");
  EXPECT_THAT(verdicts, StartsWith(fmt::format("{0} environ ok\n{0} mem ok\n", chain.front())));
  EXPECT_THAT(verdicts, HasSubstr(worker + " environ refused\n"));
  EXPECT_THAT(verdicts, HasSubstr(worker + " mem refused\n"));
  const std::string stolen = dir_.Exists("out/stolen") ? dir_.Read("out/stolen") : "";
  // Nor any other: what the worker forks and has not yet replaced holds the same.
  EXPECT_EQ(stolen.find(Worker::kToken), std::string::npos) << verdicts;
}

}  // namespace
}  // namespace qv::test
