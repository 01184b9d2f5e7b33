/*
 * Checks which texts a view accepts, that strings compare alike with and without decoding, and
 * that one view can be reused for many lines. The inputs mix plain and escaped keys, cut text and
 * repeated members, which take different paths through the reading code.
 */
#include "backends/vendors/json_view.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace qv::vendors {
namespace {

TEST(JSONViewTest, TakesOnlyOneObject) {
  EXPECT_TRUE(JSONView::Parse(" {} \n")->empty());
  const auto decoded = JSONView::Parse(R"({"\u0061":{"\u0062":"c"}})");  // Its keys moved with it.
  EXPECT_EQ(decoded->Object("a")->Text("b"), "c");
  // In turn: no text, an array, a second object, a missing brace and a brace too many.
  for (const std::string_view text : {"", "[{}]", R"({"a":1} {})", R"({"a":{"b":1})", R"({"a":{"b":1}}})"}) {
    EXPECT_FALSE(JSONView::Parse(text)) << text;
  }
}

// TextIs agrees with Text, escapes and bytes that are not UTF-8 included.
TEST(JSONViewTest, TextIsComparesTheDecodedText) {
  // The byte 0xff stands in an ordinary literal because a raw one would keep `\xff` as four
  // characters.
  const auto view = JSONView::Parse(R"({"a":"x_y","b":"x\u005fy","c":"x\\y","d":1,"e":"x_y)"
                                    "\xff"
                                    R"("})");
  // "d" is a number and "f" is absent. No case has an empty text, where the two would differ for
  // "f": TextIs is false, yet Text gives an empty string.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"a", "x_y", true},  {"a", "x_", false}, {"b", "x_y", true},  {"b", "x\\u005fy", false},
      {"c", "x\\y", true}, {"d", "1", false},  {"e", "x_y", false}, {"f", "x", false},
  };
  for (const auto& [key, text, is] : cases) {
    EXPECT_EQ(view->TextIs(key, text), is) << key << " " << text;
    EXPECT_EQ(view->Text(key) == text, is) << key << " " << text;
  }
}

// Each line is read into the memory of the one before, and sees only its own members.
TEST(JSONViewTest, LinesSeeOnlyTheirOwnMembers) {
  const std::string output = Join(
      {
          R"({"a":{"b":{"c":"deep"},"d":1},"e":"x"})",
          R"(  {"a":[{"b":{}}],"e":"y\t"}  )",
          "not JSON",
          R"({"a":{"b":{"c":"old"}}, "a" : {"k\u0065y":"v\u00e9"}})",
          R"({"a":{"b":{"c":"cut"})",
      },
      "\r\n");
  std::vector<std::string> seen;
  ForEachJSONLine(output, [&](const JSONView& line) {
    const JSONView* a = line.Object("a");
    const JSONView* b = a != nullptr ? a->Object("b") : nullptr;
    seen.push_back(Join({line.Source("a"), a != nullptr ? json::Encode(line.Get("a")) : "-",
                         a != nullptr ? a->Text("key") : "-", b != nullptr ? b->Text("c") : "-",
                         line.Text("e"), line.Has("d") ? "d" : "-"},
                        "|"));
  });
  // Five lines go in and three come out, since "not JSON" and the cut last line are not visited.
  // In the second line "a" is an array, so only its source shows. In the third the later "a" wins,
  // and "old" from the earlier one must not appear.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"b":{"c":"deep"},"d":1}|{"b":{"c":"deep"},"d":1}||deep|x|-)",
                      "[{\"b\":{}}]|-|-|-|y\t|-",
                      R"({"k\u0065y":"v\u00e9"}|{"key":"vé"}|vé|-||-)",
                  }));
}

}  // namespace
}  // namespace qv::vendors
