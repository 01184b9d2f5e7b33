#include "desktop/frame/log.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "support/temp_dir.h"

namespace qv::frame {
namespace {

// A few quick starts must not push out the lines of the one that failed: the files before the current one
// are kept too, each within the limit, and only the oldest goes.
TEST(FrameLogTest, TheFileLogKeepsItsEarlierFiles) {
  const qv::test::TempDir dir;
  const LogSink sink = FileLogSink(dir.Path());
  const std::string filler(1000, 'x');
  for (int i = 0; i < 500; ++i) sink({.Message = fmt::format("line {:04} {}", i, filler)});
  const auto file = [&](int n) {
    return path::Join(dir.Path(), n == 0 ? std::string("desktop.log") : fmt::format("desktop.log.{}", n));
  };
  std::string kept;
  for (int n = 9; n >= 0; --n) {
    const auto text = os::ReadFile(file(n));
    ASSERT_TRUE(text) << file(n);
    EXPECT_LE(text->size(), 40'000U) << file(n);
    kept += *text;
  }
  EXPECT_FALSE(os::Exists(file(10)));
  EXPECT_TRUE(kept.contains("line 0499 ")) << "the newest line";
  EXPECT_TRUE(kept.contains("line 0200 ")) << "a line of an earlier file";
  EXPECT_FALSE(kept.contains("line 0000 ")) << "the oldest file is kept";
  EXPECT_LT(kept.find("line 0200 "), kept.find("line 0499 "));
}

}  // namespace
}  // namespace qv::frame
