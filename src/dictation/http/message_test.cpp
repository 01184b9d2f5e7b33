/*
 * Checks the lenient and the strict sides of the HTTP reading with literal answers, no socket
 * involved. One table drives DecodeChunked directly; the other tests go through ParseHttpResponse,
 * where chunk decoding depends on the head.
 */
#include "dictation/http/message.h"

#include <gtest/gtest.h>

namespace qv::dictation::http {
namespace {

TEST(HttpMessageTest, DecodesChunkedBodies) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5;x=1\r\nhello\r\n0\r\n\r\n", "hello"},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"+3\r\nabcXY1\r\nd\r\n0\r\n", "abcd"},  // the two bytes after the data are skipped unread
      {"5\r\nhel", "hel"},
      {" 2 \r\nhi\r\n0\r\ntrailer: x\r\n\r\nmore", "hi"},
      {"5\r\nhello\r\n", std::nullopt},
      {"zz\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"+\r\n", std::nullopt},
      {"-1\r\nx", std::nullopt},
      {"10000000000000000\r\nx", std::nullopt},
      {"\xff\r\nx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [data, body] : cases) {
    const auto decoded = DecodeChunked(data);
    if (!body) {
      EXPECT_FALSE(decoded) << data;
    } else {
      EXPECT_EQ(decoded, std::string(*body)) << data;
    }
  }
}

TEST(HttpMessageTest, ParsesStatusAndBody) {
  // Content-Length says 99 while the body has 7 bytes; the rest of the answer is taken all the
  // same.
  const auto ok = ParseHttpResponse("HTTP/1.0 200 OK\r\nContent-Length: 99\r\n\r\n{\"a\":1}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, "{\"a\":1}");
  EXPECT_EQ(ParseHttpResponse("HTTP/1.1 404\r\n\r\n")->Status, 404);
  // The plus sign counts as one of the three characters, hence 99.
  EXPECT_EQ(ParseHttpResponse("HTTP/2 +99 odd\r\n\r\n")->Status, 99);
  EXPECT_EQ(ParseHttpResponse("HTTP/ 201 OK\r\n\r\n")->Status, 201);
  // The stray byte 0xFF comes back as U+FFFD, three bytes in UTF-8.
  const auto bad = ParseHttpResponse("HTTP/1.1 502 Bad\r\n\r\nab\xff");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Body, "ab\xEF\xBF\xBD");

  // In turn: a wrong protocol name, two digits, four digits, no blank line after the head, no
  // status, and a status line that is not UTF-8.
  for (const std::string_view raw :
       {"HTTX/1.1 200 OK\r\n\r\n", "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nbody", "HTTP/1.1\r\n\r\n", "HTTP/1.1 200 \xff\r\n\r\n"}) {
    EXPECT_FALSE(ParseHttpResponse(raw)) << raw;
  }
}

TEST(HttpMessageTest, DecodesAChunkedAnswerOnlyWhenSaidExactly) {
  const auto chunked =
      ParseHttpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->Body, "ok");
  // Without the space after the colon the coding goes unrecognised, so the size lines stay in the
  // body.
  const auto unspaced =
      ParseHttpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  ASSERT_TRUE(unspaced);
  EXPECT_EQ(unspaced->Body, "2\r\nok\r\n0\r\n\r\n");
  // The head announces chunks and the body holds none: the whole answer is refused, not passed on
  // raw.
  EXPECT_FALSE(ParseHttpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
}

}  // namespace
}  // namespace qv::dictation::http
