#include "platform/strutil/html_text.h"

#include <gtest/gtest.h>

namespace qv::strutil {
namespace {

TEST(HTMLToTextTest, KeepsTextAndLineStructure) {
  EXPECT_EQ(HTMLToText("<p>a</p><p>&nbsp;</p><p>b</p>"), "a\n\nb");
  EXPECT_EQ(HTMLToText("<p>a \t<br/>  <b>b</b> &amp; c<!-- p --></p>"), "a\n  b & c");
  EXPECT_EQ(HTMLToText("<ul><li>a</li><li>b</li></ul>c"), "a\nb\nc");
  EXPECT_EQ(HTMLToText(" plain < text\n\n\n"), "plain < text");
}

}  // namespace
}  // namespace qv::strutil
