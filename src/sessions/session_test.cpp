/*
 * Checks the shared session helpers one by one: the task line of a prompt, path containment, the
 * redaction of vault values and the metadata cache. Paths are tested on real folders, because
 * containment resolves them on disk.
 */
#include "sessions/session.h"

#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "sessions/redact.h"
#include "support/temp_dir.h"
#include "vault/testing.h"

namespace qv::sessions {
namespace {

TEST(SessionPromptTest, NamesTheTaskOnlyOnAWholeTaskLine) {
  struct Case {
    std::string Prompt;
    std::string Key;
    std::string Title;
  };
  // Key and title are expected to be both found or both empty. The 65 letters are one more than a
  // key may have, and the case of two blanks fails because the title must start right after " - ".
  const Case cases[] = {
      {"Task: ABC-12 - Fix the parser", "ABC-12", "Fix the parser"},
      {"Do this.\nTask: web/x_1.2 - Ship it  \nmore", "web/x_1.2", "Ship it"},
      {"Task: AB-1 -  two blanks", "", ""},
      {"Task: ABC-12", "", ""},
      {"Task: -AB - title", "", ""},
      {"Task: " + std::string(65, 'A') + " - long", "", ""},
      {"No task here", "", ""},
      {"  Task: ABC-1 - indented", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskKeyFromPrompt(c.Prompt), c.Key) << c.Prompt;
    EXPECT_EQ(TaskTitleFromPrompt(c.Prompt), c.Title) << c.Prompt;
  }
}

TEST(SessionPathTest, WithinDirResolvesBeforeComparing) {
  const test::TempDir dir;
  dir.Mkdir("home/projects");
  dir.Mkdir("homely");
  const std::string home = dir.Path("home");
  EXPECT_TRUE(WithinDir(home, home));
  EXPECT_TRUE(WithinDir(dir.Path("home/projects"), home));
  // As plain text both this path and the next start with that of `home`; only resolving and
  // comparing whole components tells them apart. The missing folder below fails because it cannot
  // be resolved.
  EXPECT_FALSE(WithinDir(dir.Path("home/../homely"), home));
  EXPECT_FALSE(WithinDir(dir.Path("homely"), home));
  EXPECT_FALSE(WithinDir(dir.Path("home/missing"), home));
  EXPECT_TRUE(IsSessionID("0A1B2C3D-0000-4000-8000-00000000ABCD"));
  EXPECT_FALSE(IsSessionID("../x"));
}

TEST(SessionRedactorTest, KnownValuesNamesTheVaultOncePerValueFound) {
  const test::ScopedSecrets secrets({{"global/TOKEN", "s3cr3t-value-1"}});
  const Redaction twice = KnownValues().Redact("a s3cr3t-value-1 b s3cr3t-value-1");
  EXPECT_EQ(twice.Text, "a [global/TOKEN] b [global/TOKEN]");
  // A rule is listed once for each place it hits, not once for each name.
  EXPECT_EQ(twice.Rules, (std::vector<std::string>{"vault", "vault"}));
  const Redaction none = KnownValues().Redact("nothing secret");
  EXPECT_EQ(none.Text, "nothing secret");
  EXPECT_TRUE(none.Rules.empty());
}

TEST(SessionCacheTest, KeepsAHeadWhileTimeAndSizeHoldAndEmptiesWhenFull) {
  MetaCache cache;
  cache.Store("a", 1.5, 10, {{"cwd", "/x"}});
  EXPECT_EQ(cache.Find("a", 1.5, 10), (json::Object{{"cwd", "/x"}}));
  EXPECT_FALSE(cache.Find("a", 1.5, 11));
  EXPECT_FALSE(cache.Find("a", 2.0, 10));
  // With "a" this makes 512 entries, the most the cache holds, so "a" is still found. The next
  // store finds it full, empties it and keeps only "last".
  for (int i = 0; i < 511; ++i) cache.Store(std::to_string(i), 0, 0, {});
  EXPECT_TRUE(cache.Find("a", 1.5, 10));
  cache.Store("last", 0, 0, {});
  EXPECT_FALSE(cache.Find("a", 1.5, 10));
  EXPECT_TRUE(cache.Find("last", 0, 0));
}

}  // namespace
}  // namespace qv::sessions
