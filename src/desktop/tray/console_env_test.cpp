/*
 * Checks the dictation rewrite at two levels: the pure text function against a table of inputs,
 * and the file operation in a temporary folder. The file tests cover an existing file, a missing
 * one, an unreadable one and a competing writer. Each makes its own folder, so they share no
 * state.
 */
#include "desktop/tray/console_env.h"

#include <thread>

#include "base/path.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/atomicfile/atomicfile.h"
#include "platform/envfile/envfile.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::tray {
namespace {

constexpr std::string_view kUrl = "DICTATION_STT_URL=http://127.0.0.1:8790/v1";

TEST(ConsoleDictationEnvTest, ReplacesEveryLineOfEachKeyAndAppendsTheMissingOnes) {
  struct Case {
    std::string_view Name;
    std::string_view Before;
    std::string_view After;
  };
  // In the first case the replaced line keeps its place before B=2 while the two missing keys go
  // to the end, and the trailing "# old" goes with the old line. The last case holds near misses:
  // a longer name, a comment, a capital "Export" and a key without "=".
  const Case cases[] = {
      {"export prefix, blanks and carriage returns",
       "# cloud\r\nA=1\r\n  export DICTATION_STT_URL = https://api.example/v1 # old\r\nB=2\r\n",
       "# cloud\nA=1\nDICTATION_STT_URL=http://127.0.0.1:8790/v1\nB=2\n"
       "DICTATION_ENABLED=true\nDICTATION_STT_PROVIDER=openai\n"},
      {"empty", "",
       "DICTATION_ENABLED=true\nDICTATION_STT_PROVIDER=openai\nDICTATION_STT_URL=http://127.0.0.1:8790/v1\n"},
      {"every line of a key, as readers take the last",
       "DICTATION_STT_PROVIDER=groq\nDICTATION_ENABLED=false\nDICTATION_STT_URL=a\nDICTATION_STT_URL=b",
       "DICTATION_STT_PROVIDER=openai\nDICTATION_ENABLED=true\nDICTATION_STT_URL=http://127.0.0.1:8790/v1\n"
       "DICTATION_STT_URL=http://127.0.0.1:8790/v1\n"},
      {"other keys and comments stay",
       "DICTATION_STT_URLX=a\n#DICTATION_STT_URL=b\nExport DICTATION_ENABLED=false\nDICTATION_STT_PROVIDER\n",
       "DICTATION_STT_URLX=a\n#DICTATION_STT_URL=b\nExport DICTATION_ENABLED=false\nDICTATION_STT_PROVIDER\n"
       "DICTATION_ENABLED=true\nDICTATION_STT_PROVIDER=openai\nDICTATION_STT_URL=http://127.0.0.1:8790/v1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleDictationEnvText(c.Before, 8790), c.After) << c.Name;
    // Parses the result as a reader of the file would, so the last line of the key must hold the
    // local address even where the key occurs twice.
    const auto values = envfile::ParseText(ConsoleDictationEnvText(c.Before, 8790));
    EXPECT_EQ(values.at("DICTATION_STT_URL"), "http://127.0.0.1:8790/v1") << c.Name;
  }
}

TEST(ConsoleDictationEnvTest, TheRewriteKeepsTheOldFileAndThePermissionsOfBoth) {
  const test::TempDir dir;
  const std::string env = path::Join(dir.Path(), ".env");
  // The carriage returns show that the backup is byte for byte the old text, while the new file
  // has bare line feeds.
  const std::string old = "DICTATION_STT_URL=https://api.example/v1\r\nTOKEN=secret\r\n";
  ASSERT_OK(os::WriteFile(env, old, 0640));
  ASSERT_OK(RewriteConsoleDictationEnv(Context::Background(), env, 9100));
  EXPECT_THAT(os::ReadFile(env),
              test::IsOkAnd(std::string("DICTATION_STT_URL=http://127.0.0.1:9100/v1\nTOKEN=secret\n"
                                        "DICTATION_ENABLED=true\nDICTATION_STT_PROVIDER=openai\n")));
  EXPECT_THAT(os::ReadFile(env + ".bak"), test::IsOkAnd(old));
  // Windows has no such permission bits to compare.
  if (!os::kWindows) {
    EXPECT_EQ(os::Stat(env)->Perm & 0777, 0640u);
    EXPECT_EQ(os::Stat(env + ".bak")->Perm & 0777, 0640u);
  }
}

TEST(ConsoleDictationEnvTest, WithoutAFileItWritesThreeLinesAndNoBackup) {
  const test::TempDir dir;
  const std::string env = path::Join(dir.Path(), ".env");
  ASSERT_OK(RewriteConsoleDictationEnv(Context::Background(), env, 8790));
  EXPECT_THAT(os::ReadFile(env),
              test::IsOkAnd(std::string("DICTATION_ENABLED=true\nDICTATION_STT_PROVIDER=openai\n") +
                            std::string(kUrl) + "\n"));
  // Stat fails on a path that does not exist, so a false result means no backup was made.
  EXPECT_FALSE(os::Stat(env + ".bak"));
  if (!os::kWindows) {
    // A new file gets the private mode, as there is no earlier one to keep.
    EXPECT_EQ(os::Stat(env)->Perm & 0777, 0600u);
  }
}

TEST(ConsoleDictationEnvTest, AFileThatCannotBeReadChangesNothing) {
  const test::TempDir dir;
  // A folder where the file should be: it exists, and reading it fails whoever runs the test.
  const std::string env = path::Join(dir.Path(), ".env");
  ASSERT_OK(os::Mkdir(env));
  const Status rewritten = RewriteConsoleDictationEnv(Context::Background(), env, 8790);
  ASSERT_FALSE(rewritten);
  EXPECT_TRUE(rewritten.error().Message().starts_with("cannot write " + env + ": ")) << rewritten.error();
  EXPECT_TRUE(os::Stat(env)->IsDir());
  EXPECT_FALSE(os::Stat(env + ".bak"));
}

TEST(ConsoleDictationEnvTest, TheRewriteWaitsForTheLockOtherWritersTake) {
  const test::TempDir dir;
  const std::string env = path::Join(dir.Path(), ".env");
  ASSERT_OK(os::WriteFile(env, "A=1\n"));
  // Declared outside the lock's callback, because joining inside it would deadlock: the thread
  // waits for the lock that the callback holds.
  std::jthread rewrite;
  ASSERT_OK(atomicfile::WithLock(Context::Background(), env, [&]() -> Status {
    rewrite = std::jthread([&] { EXPECT_OK(RewriteConsoleDictationEnv(Context::Background(), env, 8790)); });
    // Gives the thread time to reach the lock. A rewrite that ignored it would finish during this
    // pause, and the write below would then wipe out its dictation keys.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Another writer's update inside the lock is not lost.
    return os::WriteFile(env, "A=1\nB=2\n");
  }));
  rewrite.join();
  EXPECT_EQ(envfile::Parse(env)->at("B"), "2");
  EXPECT_EQ(envfile::Parse(env)->at("DICTATION_ENABLED"), "true");
}

}  // namespace
}  // namespace qv::tray
