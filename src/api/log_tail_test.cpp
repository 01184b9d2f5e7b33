/*
 * Checks the window's edge byte by byte, a secret that straddles it, and the splitting into lines.
 */
#include "api/log_tail.h"

#include <cstddef>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/error.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "vault/testing.h"

namespace qv::api {
namespace {

using test::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr size_t kWindow = 512 << 10;

TEST(LogTailTest, DropsTheCutLineOnlyBeyondTheWindow) {
  const test::TempDir dir;
  // Together with the 6 bytes of "first\n" this fills the window exactly, so nothing is cut. One
  // more byte, the "+", makes 524,289, and the line it begins is dropped.
  const std::string rest(kWindow - 6, 'x');
  const LogTail whole = Must(ReadLogTail(dir.Write("a.log", "first\n" + rest)));
  EXPECT_FALSE(whole.Truncated);
  EXPECT_EQ(whole.Text.size(), kWindow);

  const LogTail cut = Must(ReadLogTail(dir.Write("a.log", "+first\n" + rest)));
  EXPECT_TRUE(cut.Truncated);
  EXPECT_EQ(cut.Size, 524'289);
  EXPECT_TRUE(cut.Text == rest);
  EXPECT_THAT(ReadLogTail(dir.Path()), test::FailsAs(os::kErrNotExist));
}

TEST(LogTailTest, HidesASecretThatReachesIntoTheWindow) {
  const test::ScopedSecrets secrets({{"global/TOKEN", "s3cr3t-value"}});
  const test::TempDir dir;
  // The secret has 12 bytes and 8 fewer dots than the window follow, so the window opens 4 bytes
  // into the secret.
  const std::string log = dir.Write("a.log", "s3cr3t-value" + std::string(kWindow - 8, '.'));
  EXPECT_EQ(Must(ReadLogTail(log)).Text.substr(0, 16), "[global/TOKEN]..");
}

TEST(LogTailTest, GivesTheLastLinesWithoutTheirEnds) {
  const test::TempDir dir;
  // The blank line in the middle counts as a line; the line ends that close the file do not add
  // any.
  const std::string log = dir.Write("a.log", "one\r\ntwo\r\r\n\nfour\r\n\r\n");
  EXPECT_THAT(TailLines(log, 3), ElementsAre("two", "", "four"));
  EXPECT_THAT(TailLines(log, 9), ElementsAre("one", "two", "", "four"));
  EXPECT_THAT(TailLines(dir.Write("blank.log", "\r\n"), 1), IsEmpty());
  EXPECT_THAT(TailLines(dir.Path("missing.log"), 1), IsEmpty());
}

}  // namespace
}  // namespace qv::api
