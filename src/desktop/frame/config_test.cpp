/*
 * Checks that BundleAddress treats names with and without a leading slash alike and keeps full
 * addresses, and that both mark images begin with the PNG signature.
 */
#include "desktop/frame/config.h"

#include <gtest/gtest.h>

namespace qv::frame {
namespace {

TEST(FrameConfigTest, BundleAddressesAndTheMark) {
  EXPECT_EQ(BundleAddress("index.html"), "quorvantelisk://localhost/index.html");
  EXPECT_EQ(BundleAddress("/splash.js"), "quorvantelisk://localhost/splash.js");
  EXPECT_EQ(BundleAddress("http://127.0.0.1:3200/"), "http://127.0.0.1:3200/");
  const auto mark = MarkFiles();
  ASSERT_EQ(mark.size(), 2U);
  for (const EmbeddedFile& image : mark)
    EXPECT_TRUE(image.Content.starts_with("\x89PNG\r\n\x1a\n")) << image.Name;
}

}  // namespace
}  // namespace qv::frame
