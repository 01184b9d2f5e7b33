/*
 * Checks that the compiled-in files are found with or without a leading slash, decode to more than
 * their stored size, and that Decompress refuses damaged input.
 */
#include "desktop/splash/splash.h"

#include "support/matchers.h"

namespace qv::splash {
namespace {

TEST(SplashTest, ThePageAndItsScriptAreCompiledInCompressed) {
  ASSERT_EQ(CompressedFiles().size(), 2u);
  const auto page = Find("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->MediaType, "text/html");
  EXPECT_THAT(page->Body, ::testing::HasSubstr("<h1>Starting Quorvantelisk</h1>"));
  EXPECT_THAT(page->Body, ::testing::HasSubstr(R"(<script src="splash.js"></script>)"));
  // Markup and one inline style block: no inline script.
  EXPECT_EQ(page->Body.find("<script>"), std::string::npos);
  for (const EmbeddedFile& file : CompressedFiles()) {
    const auto decoded = Find(file.Name);
    // Ends the test before the empty result would be dereferenced.
    ASSERT_TRUE(decoded);
    EXPECT_LT(file.Content.size(), decoded->Body.size()) << file.Name;
  }
  const auto script = Find("splash.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->MediaType, "text/javascript");
  EXPECT_THAT(script->Body, ::testing::HasSubstr(R"("shell://status")"));
  EXPECT_FALSE(Find("/other.html"));
}

// Covers three kinds of damage: a stream cut in half, bytes that are no stream, and a whole stream
// with extra bytes, which decodes fully and fails only on what is left over.
TEST(SplashTest, ADamagedStreamIsRefused) {
  const std::string_view compressed = CompressedFiles().front().Content;
  EXPECT_FALSE(Decompress(compressed.substr(0, compressed.size() / 2)));
  EXPECT_FALSE(Decompress("not brotli at all"));
  EXPECT_FALSE(Decompress(std::string(compressed) + "tail"));
}

}  // namespace
}  // namespace qv::splash
