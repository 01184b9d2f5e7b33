#include "sessions/transcript/event.h"

#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "vault/testing.h"

namespace qv::sessions::transcript {
namespace {

TEST(TranscriptCleanTest, CutsByCharacters) {
  const Cleaned whole = CleanText("ééé", 3);
  EXPECT_EQ(whole.Text, "ééé");
  EXPECT_FALSE(whole.Truncated);
  EXPECT_TRUE(whole.Redacted.IsNull());
  const Cleaned cut = CleanText("éééé", 3);
  EXPECT_EQ(cut.Text, "ééé");
  EXPECT_TRUE(cut.Truncated);
  EXPECT_EQ(CleanText("abc", 0).Text, "");
  EXPECT_TRUE(CleanText("abc", 0).Truncated);
  EXPECT_EQ(Clean(json::Object{{"a", 1}}, 100).Text, R"({"a":1})");
}

TEST(TranscriptCleanTest, RedactsTheWholeTextBeforeCutting) {
  const test::ScopedSecrets secrets({{"global/KEY", "abcdefghijklmnop"}});
  // The secret straddles the cut at 10 characters: neither half may show.
  const Cleaned cut = CleanText("0123456abcdefghijklmnop tail", 10);
  EXPECT_EQ(cut.Text, "0123456[gl");
  EXPECT_TRUE(cut.Truncated);
  EXPECT_EQ(cut.Redacted, json::Value(json::Array{"vault"}));
  // Truncation is judged on the redacted text, which here is shorter than the limit.
  const Cleaned fits = CleanText("abcdefghijklmnop" + Repeat("x", 3), 16);
  EXPECT_EQ(fits.Text, "[global/KEY]xxx");
  EXPECT_FALSE(fits.Truncated);
}

TEST(TranscriptToolTest, SummariesAndResultTexts) {
  EXPECT_EQ(ToolSummary(json::Object{{"path", "b"}, {"command", "  ls -la "}}), "ls -la");
  EXPECT_EQ(ToolSummary(json::Object{{"zeta", "z"}, {"alpha", " "}, {"beta", "b"}, {"n", 1}}), "b");
  EXPECT_EQ(ToolSummary(json::Array{"x"}), "");
  EXPECT_EQ(ToolSummary(json::Object{{"command", 3}}), "");

  const std::string mixed = ToolResultText(
      json::Array{json::Object{{"type", "text"}, {"text", "out"}}, json::Object{{"type", "image"}}});
  EXPECT_EQ(mixed, "out\n[image]");
  EXPECT_EQ(CountLines(mixed), 2);
  EXPECT_EQ(CountLines(""), 0);
  EXPECT_EQ(ToolResultText(json::Value()), "");
  EXPECT_EQ(ToolResultText(json::Value(7)), "7");
  EXPECT_EQ(ToolResultText(json::Array{"a", 3, "b"}), "a\nb");
}

}  // namespace
}  // namespace qv::sessions::transcript
