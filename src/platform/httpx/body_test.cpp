#include "platform/httpx/body.h"

#include <string>
#include <vector>

#include "platform/httpx/event_reader.h"
#include "support/matchers.h"

namespace qv::httpx {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::IsOkAnd;
using ::testing::AllOf;

// Gives its text a byte at a time, then fails.
class BreakingReader final : public Reader {
 public:
  explicit BreakingReader(std::string_view text) : text_(text) {}

  Result<size_t> Read(std::span<char> buffer) override {
    if (TRY(text_.Read(buffer.first(1))) == 0) return Error("broken");
    return 1;
  }

 private:
  StringReader text_;
};

TEST(ReadBodyTest, TakesExactlyTheLimitAndNoMore) {
  StringReader fits("0123456789"), too_long("0123456789a");
  EXPECT_THAT(ReadBody(fits, 10), IsOkAnd("0123456789"));
  EXPECT_THAT(ReadBody(too_long, 10),
              AllOf(FailsAs(kErrBodyTooLarge), FailsWith("httpx: response body exceeds limit (10 bytes)")));
}

TEST(ReadBodyTest, OnlyASnippetOverlooksAFailure) {
  BreakingReader body("abc"), quoted("abc"), cut("abc");
  EXPECT_THAT(ReadBody(body), FailsWith("broken"));
  EXPECT_EQ(Snippet(quoted), "abc");
  EXPECT_EQ(Snippet(cut, 2), "ab");
}

TEST(DecodeJSONTest, WantsExactlyOneValue) {
  StringReader one(" 7 "), two("7 8");
  EXPECT_THAT(DecodeJSON<int>(one), IsOkAnd(7));
  EXPECT_FALSE(DecodeJSON<int>(two));
}

TEST(EventReaderTest, FollowsTheFraming) {
  StringReader body(
      ": ping\n\nevent: lost\n\ndata: a\r\ndata:b\r\n\r\nevent: x\nid: 4\nretry: 1\ndata:  "
      "c:d\n\ndata\n\ndata: last");
  EventReader reader(body);
  std::vector<ServerEvent> events;
  while (const auto event = test::Must(reader.Next())) events.push_back(*event);
  EXPECT_EQ(events, (std::vector<ServerEvent>{
                        {"", "a\nb", ""}, {"x", " c:d", "4"}, {"", "", "4"}, {"", "last", "4"}}));
}

TEST(EventReaderTest, DeliversWhatCameBeforeAFailure) {
  BreakingReader body("data: a\ndata: b");
  EventReader reader(body);
  EXPECT_THAT(reader.Next(), IsOkAnd(ServerEvent{.Data = "a\nb"}));
  EXPECT_THAT(reader.Next(), FailsWith("broken"));
}

TEST(EventReaderTest, BoundsAnEvent) {
  StringReader body("data:1234\ndata:1234\ndata:1234\n\n");
  EXPECT_THAT(EventReader(body, 10).Next(), FailsAs(kErrBodyTooLarge));
}

}  // namespace
}  // namespace qv::httpx
