/*
 * Points PATH at an empty folder, so that no helper can be found, and checks that the failed
 * open's error names both xdg-open and the xdg-utils package.
 */
#include "os/open.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::os {
namespace {

TEST(OsOpenUnixTest, WithoutXdgOpenTheErrorSaysWhatIsMissing) {
  const test::TempDir empty;
  const test::ScopedEnv path("PATH", empty.Path());
  const Status opened = OpenWithDefaultHandler(empty.Path());
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().Message(), ::testing::HasSubstr("xdg-open"));
  EXPECT_THAT(opened.error().Message(), ::testing::HasSubstr("xdg-utils"));
}

}  // namespace
}  // namespace qv::os
