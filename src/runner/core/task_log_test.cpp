/*
 * Checks the task log and the folder names made from task keys against a temporary configuration
 * root. The cases cover redaction, file permissions, a log that cannot be opened, keys that try to
 * leave the log folder, and the format of the banner time.
 */
#include "runner/core/task_log.h"

#include <gmock/gmock.h>

#include "base/path.h"
#include "base/regex.h"
#include "base/time.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/config/testing.h"
#include "runner/core/paths.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::runner {
namespace {

TEST(TaskLogTest, AppendsRedactedTextToAPrivateFileInsideTheLogFolder) {
  const test::ScopedConfig config;
  const test::ScopedSecrets secrets({{"global/TOKEN", "s3cr3t-value"}});
  TaskLog::PerWrite({}, "../x").Print("{} s3cr3t-value", 1);
  // The title is an argument of the format, not the format itself, so its braces come out
  // unchanged.
  TaskLog::Open({}, "../x").Banner("{title}");
  const std::string rule(60, '=');
  EXPECT_EQ(config.Root().Read("logs/x.log"), "1 [global/TOKEN]\n" + rule + "\n{title}\n" + rule + "\n");
  if (!os::kWindows) {
    EXPECT_THAT(os::Permissions(TaskLogPath("x")), test::IsOkAnd(os::kPrivateFile));
  }
}

TEST(TaskLogTest, UnwritableLogIsOnlyReported) {
  const test::ScopedConfig config;
  const test::LogCapture log;
  // A folder at the log's path makes both ways of opening it fail.
  config.Root().Mkdir("logs/A-1.log");
  TaskLog::Open(log.Logger(), "A-1").Write("lost");
  TaskLog::PerWrite(log.Logger(), "A-1").Write("lost");
  EXPECT_TRUE(log.Contains("could not open task log"));
  EXPECT_TRUE(log.Contains("could not write task log"));
}

TEST(TaskLogTest, NoKeyLeadsOutOfItsFolder) {
  const test::ScopedConfig config;
  // Only the last part of a path is kept, characters such as a backslash, colon or NUL become a
  // dash, and a key with no usable name becomes "task". The length 3 keeps the NUL inside the
  // string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AB-1", "AB-1"}, {"é 1", "é 1"}, {"../x", "x"},
      {"a\\b", "a-b"},  {"C:x", "C-x"}, {"..", "task"},
      {".", "task"},    {"", "task"},   {std::string("a\0b", 3), "a-b"}};
  for (const auto& [key, name] : cases) {
    EXPECT_EQ(path::Base(ResultFolder(key)), name);
    EXPECT_EQ(AttachmentsFolder(key), config.Root().Path("logs/" + name + ".attachments"));
    EXPECT_EQ(ReviewFolder(key), config.Root().Path("logs/" + name + ".review"));
  }
}

TEST(TaskLogTest, TimeHasMicrosecondsAtMostAndAlwaysAnOffset) {
  const Time second = FromUnixSeconds(1'772'452'800);
  EXPECT_TRUE(Regex(R"(:00[+-]\d\d:\d\d$)").Matches(NowISO(second)));
  // The offset is matched by shape, as it depends on the machine's time zone.
  EXPECT_TRUE(Regex(R"(:00\.25[+-]\d\d:\d\d$)").Matches(NowISO(second + 250ms + 999ns)));
}

}  // namespace
}  // namespace qv::runner
