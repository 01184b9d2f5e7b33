/*
 * Checks the exact text of log records, the default level, the containment of crashes in
 * background tasks and the hiding of bot tokens. Records are captured in memory or counted by a
 * small sink, so that nothing depends on a real destination. The time stamp is matched by its
 * shape alone, the rest of the line literally.
 */
#include "platform/logging/logger.h"

#include <stdexcept>

#include "platform/logging/redacting_writer.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace qv::logging {
namespace {

using testing::ContainsRegex;
using testing::EndsWith;
using testing::HasSubstr;

TEST(LoggerTest, QuotesOnlyWhatWouldBreakTheLine) {
  test::LogCapture capture;
  const Logger log = capture.Logger().With({{"task", "X-1"}});
  log.Warn("two words", {{"path", "C:\\é"},
                         {"empty", ""},
                         {"eq", "a=b"},
                         {"err", Error("a\n\"b\"\xff")},
                         {"in", 90s},
                         {"n", 3},
                         {"ok", true}});
  EXPECT_THAT(capture.Text(), ContainsRegex("^time=....-..-..T..:..:..\\....\\S"));
  // The logger's own attribute comes before those of the call. The line break, the quotes and the
  // invalid byte are escaped, while the lone backslash and the é leave the path unquoted.
  EXPECT_THAT(capture.Text(), EndsWith(R"( level=WARN msg="two words" task=X-1 path=C:\é empty="" eq="a=b")"
                                       R"( err="a\n\"b\"\xff" in=1m30s n=3 ok=true)"
                                       "\n"));
}

TEST(LoggerTest, DropsDebugByDefault) {
  int lines = 0;
  const Logger log([&](std::string_view) { ++lines; });
  log.Debug("dropped");
  log.Info("kept");
  EXPECT_EQ(lines, 1);
}

TEST(LoggerTest, CrashOfABackgroundTaskIsLoggedAndContained) {
  test::LogCapture capture;
  ThreadGroup tasks;
  Go(tasks, capture.Logger(), "sweep", [] { throw std::runtime_error("boom"); });
  // Throws something that is not a std::exception, into a logger without a sink: neither may end
  // the process.
  Go(tasks, Logger(), "silent", [] { throw 1; });
  // Both tasks must have finished before the captured text is read.
  tasks.Join();
  EXPECT_THAT(capture.Text(),
              HasSubstr(R"(level=ERROR msg="background task crashed" what=sweep panic=boom stack=)"));
}

TEST(RedactingWriterTest, HidesTheBotTokenOnThePublicAndTheConfiguredBase) {
  std::string written;
  const RedactingWriter writer([&](std::string_view text) { written = text; },
                               DefaultRules("http://127.0.0.1:81/tg/"));
  writer.Write("https://api.telegram.org/bot1:A/getMe http://127.0.0.1:81/tg/bot2:B https://x.test/bot3\n");
  // The third address has the same path form but an unlisted base, so it stays as it was.
  EXPECT_EQ(written, "https://api.telegram.org/.../getMe http://127.0.0.1:81/tg/... https://x.test/bot3\n");
}

}  // namespace
}  // namespace qv::logging
