/*
 * Checks how bundled files are served and unpacked. The first test stores a page and a script as
 * Brotli and follows them through ServeBundle to body, media type and policy. The second feeds
 * DecompressBrotli damaged copies of a valid stream.
 */
#include "desktop/frame/bundle.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "desktop/frame/testing.h"

namespace qv::frame {
namespace {

TEST(FrameBundleTest, FilesAreDecodedAndPagesCarryTheirStyleDigest) {
  const std::string html = "<html><head><style>body { color: red; }</style></head><body>x</body></html>";
  const std::string script = "console.log(1);";
  const std::string page = test::StoredBrotli(html);
  const std::string code = test::StoredBrotli(script);
  const std::vector<EmbeddedFile> bundle = {{"/index.html", page}, {"/splash.js", code}};
  const std::string policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

  // The path "/" has to give the index page.
  const auto index = ServeBundle(bundle, policy, "/");
  ASSERT_TRUE(index) << index.error().Message();
  EXPECT_EQ(index->Body, html);
  EXPECT_EQ(index->MediaType, "text/html");
  // The digest covers exactly the text between the style tags, so one changed space there would
  // give another value.
  const std::string digest = Base64Encode(crypto::Sha256("body { color: red; }"));
  EXPECT_EQ(index->ContentSecurityPolicy, "default-src 'self'; style-src 'self' 'unsafe-inline' 'sha256-" +
                                              digest + "'; img-src 'self' data:");

  // The query has to be ignored when the file is looked up, and a script carries no policy.
  const auto js = ServeBundle(bundle, policy, "/splash.js?v=1");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->Body, script);
  EXPECT_EQ(js->MediaType, "text/javascript");
  EXPECT_TRUE(js->ContentSecurityPolicy.empty());

  const auto missing = ServeBundle(bundle, policy, "/../etc/passwd");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNoBundleFile));
  // Without a style-src of its own, the policy gains one that starts from the default-src sources,
  // here 'self'.
  EXPECT_EQ(PagePolicy("default-src 'self'", "<style>a{}</style>"),
            "default-src 'self'; style-src 'sha256-" + Base64Encode(crypto::Sha256("a{}")) + "'");
}

TEST(FrameBundleTest, DataThatIsNotCompleteBrotliIsRefused) {
  const std::string stored = test::StoredBrotli("hello");
  EXPECT_EQ(DecompressBrotli(stored), "hello");
  // One byte short, one byte too many, and bytes that are no stream at all.
  EXPECT_FALSE(DecompressBrotli(stored.substr(0, stored.size() - 1)));
  EXPECT_FALSE(DecompressBrotli(stored + "x"));
  EXPECT_FALSE(DecompressBrotli("\xff\xff\xff"));
}

}  // namespace
}  // namespace qv::frame
