#include "platform/nativebin/nativebin.h"

#include <string>

#include "base/text.h"
#include "os/system.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::nativebin {
namespace {

using test::FailsWith;

TEST(NativeBinTest, FindsProgramsThatArePresentAndNotDisabled) {
  EXPECT_EQ(Path("env_writer"), test::ProgramPath("env_writer"));

  const test::TempDir dir;
  const std::string program = dir.Write("scanner" + std::string(os::kExeSuffix), "");
  dir.Mkdir("folder" + std::string(os::kExeSuffix));
  test::ScopedEnv env("QUORVANTELISK_NATIVE_BIN_DIR", dir.Path());
  EXPECT_EQ(Path("folder"), std::nullopt);
  EXPECT_EQ(Path("env_writer"), std::nullopt);

  for (const char* setting : {"", "0", "Scanner", "other,all"}) {
    env.Set("QUORVANTELISK_NATIVE_DISABLE", setting);
    EXPECT_EQ(Path("scanner"), program) << setting;
  }
  for (const char* setting : {" ALL ", "1", "yes", "True", "other, scanner"}) {
    env.Set("QUORVANTELISK_NATIVE_DISABLE", setting);
    EXPECT_EQ(Path("scanner"), std::nullopt) << setting;
  }
}

TEST(NativeBinUnixTest, ReturnsTheOutputOrWhyThereIsNone) {
  const Context ctx = Context::Background();
  EXPECT_THAT(nativebin::Run(ctx, "/bin/sh", {"-c", "cat; echo noise >&2"}, "request"),
              test::IsOkAnd("request"));
  EXPECT_THAT(nativebin::Run(ctx, "/bin/sh", {"-c", "cat >&2; exit 2"}, "\n" + Repeat("é", 400)),
              FailsWith("sh exited 2: " + Repeat("é", 300)));
  EXPECT_THAT(nativebin::Run(ctx, "/missing/scanner", {}), FailsWith(testing::StartsWith("scanner: ")));
}

}  // namespace
}  // namespace qv::nativebin
