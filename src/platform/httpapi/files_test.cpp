#include "platform/httpapi/files.h"

#include <string>

#include "support/api_client.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::httpapi {
namespace {

class ServeFileTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string digits_ = dir_.Write("digits", "0123456789");
  test::ApiClient api_{[this](const Request& request) {
    return ServeFile(request, dir_.Path(request.Path.substr(1)),
                     {{"Content-Type", "application/octet-stream"}});
  }};
};

TEST_F(ServeFileTest, ServesAFileWithItsLength) {
  const std::string large = std::string(600'000, 'a') + "z";
  dir_.Write("large", large);
  EXPECT_TRUE(api_.Get("/large").Body == large);
  EXPECT_EQ(api_.Call("HEAD", "/large").Headers.Get("Content-Length"), "600001");
  EXPECT_EQ(api_.Get("/missing").Status, 404);
}

TEST_F(ServeFileTest, ServesOneRange) {
  const char* cases[][3] = {{"bytes=2-4", "206 234", "bytes 2-4/10"},
                            {"bytes=8-", "206 89", "bytes 8-9/10"},
                            {"bytes=-3", "206 789", "bytes 7-9/10"},
                            {"bytes=9-9223372036854775807", "206 9", "bytes 9-9/10"},
                            {"bytes=10-", "416 invalid range", "bytes */10"},
                            {"bytes=4-2", "416 invalid range", "bytes */10"},
                            {"bytes=-", "416 invalid range", "bytes */10"},
                            {"bytes=0-1,4-5", "200 0123456789", ""}};
  for (const auto& [range, answer, content_range] : cases) {
    const test::ApiResponse response = api_.WithHeader("Range", range).Get("/digits");
    EXPECT_EQ(response.Refusal(), answer) << range;
    EXPECT_EQ(response.Headers.Get("Content-Range"), content_range) << range;
  }
}

TEST_F(ServeFileTest, HonoursConditions) {
  const std::string modified = api_.Get("/digits").Headers.Get("Last-Modified");
  const std::string earlier = "Sat, 01 Jan 2000 00:00:00 GMT";
  EXPECT_EQ(api_.WithHeader("If-Modified-Since", modified).Get("/digits").Status, 304);
  EXPECT_EQ(api_.WithHeader("If-Modified-Since", earlier).Get("/digits").Status, 200);
  EXPECT_EQ(api_.WithHeader("If-Unmodified-Since", earlier).Get("/digits").Status, 412);
  const test::ApiClient resuming = api_.WithHeader("Range", "bytes=5-");
  EXPECT_EQ(resuming.WithHeader("If-Range", modified).Get("/digits").Status, 206);
  EXPECT_EQ(resuming.WithHeader("If-Range", earlier).Get("/digits").Status, 200);
}

}  // namespace
}  // namespace qv::httpapi
