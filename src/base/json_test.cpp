/*
 * Tests encoding, parsing, typed decoding and editing of JSON, mostly by comparing exact text or
 * exact error messages. Node, with its nested Header and Color, is the record that many tests
 * share; its Fields functions fix the names, order and omission rules that the expected texts rely
 * on. Changing a field there therefore changes expectations in several tests.
 */
#include "base/json.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace qv::json {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::IsOkAnd;
using test::Must;

enum class Color : uint8_t { kRed, kBlue };

std::string_view ToJSON(Color color) { return color == Color::kRed ? "red" : "blue"; }

// The literals are compared as values, so a number or null is refused like an unknown name.
// `color` is assigned only after that check.
Status FromJSON(const Value& value, Color& color) {
  if (value != "red" && value != "blue") return Error("unknown colour");
  color = value == "red" ? Color::kRed : Color::kBlue;
  return {};
}

struct Header {
  int64_t ID = 0;

  // `self` is deduced, so one list serves both const records being written and mutable ones being
  // read.
  static void Fields(auto& self, auto&& field) { field("id", self.ID); }
};

struct Node {
  Header Head{};
  std::string Name{};
  std::optional<std::vector<std::string>> Tags{};
  int Retries = 0;
  Color Shade = Color::kRed;
  Raw Payload{};
  std::optional<Time> At{};
  std::map<int, bool> Flags{};
  std::vector<Node> Children{};

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    // Passing on the same `field` puts the header's members directly into the node's object: "id"
    // comes right after "name", with no nested object.
    Header::Fields(self.Head, field);
    field("tags", self.Tags);
    field("retries", self.Retries, kOmitEmpty);
    field("shade", self.Shade, kOmitEmpty);
    field("payload", self.Payload, kOmitEmpty);
    field("at", self.At, kOmitEmpty);
    field("flags", self.Flags, kOmitEmpty);
    // An empty list is written as null here, whereas Tags tells an absent list (null) from an
    // empty one ([]).
    field("children", self.Children, kNullIfEmpty);
    // Computed from Children rather than stored, and left out when there are none.
    field("count", self.Children.size(), kOmitEmpty);
  }
};

TEST(JSONTest, WritesExactBytes) {
  const std::pair<Value, std::string_view> cases[] = {
      {3.0, "3"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {0.1F, "0.1"},
      {-12.5, "-12.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {std::nan(""), "null"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {Value::Number("1.50"), "1.50"},
      {"\"\\/\n\r\t\b\f\x01\x7f", "\"\\\"\\\\/\\n\\r\\t\\b\\f\\u0001\x7f\""},
      {"<é>&\u2028\u2029", R"("\u003cé\u003e\u0026\u2028\u2029")"},
      {"a\xff\xe2\x82 \uFFFD", "\"a\\ufffd\\ufffd\\ufffd \uFFFD\""},
      {std::optional<std::vector<int>>(), "null"},
      {std::vector<int>(), "[]"},
      {NullIfEmpty(std::vector<int>()), "null"},
      {std::vector<bool>{true}, "[true]"},
      {std::set<std::string>{"b", "a"}, R"(["a","b"])"},
      {Array{Value(Array{1, nullptr})}, "[[1,null]]"},
      {Object{{"b", 1}, {"é", 2}, {"B", "x"}}, R"({"B":"x","b":1,"é":2})"},
      {Object::Ordered({{"b", 1}, {"a", 2}}), R"({"b":1,"a":2})"},
      {std::unordered_map<int, Color>{{9, Color::kRed}, {10, Color::kBlue}}, R"({"10":"blue","9":"red"})"},
      {Object{{"n", Node{.Name = "x"}}}, R"({"n":{"name":"x","id":0,"tags":null,"children":null}})"},
      {Time(1500ms), R"("1970-01-01T00:00:01.5Z")"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(Encode(value), text);
}

TEST(JSONTest, StylesAndRawText) {
  // Holds white space both outside and inside strings, a number with a needless zero, and an
  // escaped quote followed by a comma and a colon that must not be taken for structure.
  const Raw raw{R"( {"z": [1.0, {}, [ ]], "a": "\u00e9 <\",:"} )"};
  EXPECT_EQ(Encode(raw), R"({"z":[1.0,{},[]],"a":"\u00e9 \u003c\",:"})");
  // Compact drops the same white space but leaves < alone, unlike Encode with its default style.
  EXPECT_THAT(Compact(raw.Text), IsOkAnd(R"({"z":[1.0,{},[]],"a":"\u00e9 <\",:"})"));
  EXPECT_EQ(Encode(raw, {.Indent = true, .EscapeHTML = false}), R"({
  "z": [
    1.0,
    {},
    []
  ],
  "a": "\u00e9 <\",:"
})");
  // Neither the empty text nor the unclosed object is valid, so both become null and the array
  // around them stays valid.
  EXPECT_EQ(Encode(std::vector<Raw>{{""}, {"{\"open"}}), "[null,null]");
}

TEST(JSONTest, ReadsAwkwardStrings) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ude00\ud83d\u0041")", "\uFFFD\uFFFDA"},
      {"\"0123456789\xff é\"", "0123456789\uFFFD é"},
      {R"("\"\\\/\b\f\n\r\t and a long tail")", "\"\\/\b\f\n\r\t and a long tail"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_THAT(Decode<std::string>(text), IsOkAnd(want));
    EXPECT_EQ(Unquote(text), want);
  }
}

// What needs decoding is found wherever it stands, also in a tail shorter than a word.
TEST(JSONTest, DecodesAtEveryPlaceInAString) {
  // One escape, one valid multi-byte character and one invalid byte.
  const std::pair<std::string_view, std::string_view> odd[] = {{"\\n", "\n"}, {"é", "é"}, {"\xff", "\uFFFD"}};
  for (const auto& [written, meant] : odd) {
    // Twenty starting offsets pass every position in an eight-byte word at least twice, and the
    // tails end just below, at and above a word's length. With three kinds of content this makes
    // 300 strings.
    for (size_t before = 0; before < 20; ++before) {
      for (const size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + std::string(written) + std::string(after, 'b');
        const std::string want = std::string(before, 'a') + std::string(meant) + std::string(after, 'b');
        EXPECT_THAT(Decode<std::string>("\"" + text + "\""), IsOkAnd(want)) << text;
        EXPECT_EQ(Unquote("\"" + text + "\""), want) << text;
      }
    }
  }
}

TEST(JSONTest, NestsDeepButNotWithoutEnd) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(Encode(Must(Parse(nested(Reader::kMaxDepth)))), nested(Reader::kMaxDepth));
  EXPECT_THAT(Parse(nested(1'000'000)), FailsAs(kErrSyntax));
  // Node has no such field, so this covers the depth limit for values that are skipped, not
  // stored.
  EXPECT_THAT(Decode<Node>(R"({"ignored":)" + nested(1'000'000) + "}"), FailsAs(kErrSyntax));
}

TEST(JSONTest, NumbersSurviveARoundTrip) {
  // The fixed seed gives the same numbers on every run, so a failure can be repeated.
  std::mt19937_64 random(1);
  for (int i = 0; i < 5000; ++i) {
    // Even rounds take any bit pattern, and so mostly extreme exponents. Odd rounds scale by 2^-89
    // to 2^9, which gives roughly 3e-8 to 9e21 and so covers plain notation and both of its
    // limits.
    const double number = i % 2 == 0 ? std::bit_cast<double>(random())
                                     : std::ldexp(static_cast<double>(random()), i % 100 - 90);
    // NaN and infinity are written as null and cannot come back.
    if (!std::isfinite(number)) continue;
    ASSERT_EQ(Must(Parse(Encode(number))).Double(), number);
  }
  // This is 2^53 + 1, which no double can hold, so the integer must not pass through one.
  EXPECT_EQ(Must(Parse("9007199254740993")).Int(), 9007199254740993);
  EXPECT_THAT(Decode<double>("1e-999"), IsOkAnd(0.0));
  // The text is well-formed but too large for a double, hence a type error and not a syntax error.
  // Too small a number, as above, just becomes zero.
  EXPECT_THAT(Parse("1e999"), FailsAs(kErrWrongType));
}

TEST(JSONTest, RefusesWhatIsNotJson) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"name":"a)", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[[] []]", "invalid character '[' after array element"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {"nope", "invalid character 'o' in literal null (expecting 'u')"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"\"a long line\nbreak\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12")", "invalid character '\"' in \\u hexadecimal character escape"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_THAT(Validate(text), FailsWith(message)) << text;
    EXPECT_THAT(Parse(text), FailsWith(message)) << text;
    // Several of these texts are not objects either, yet the syntax error must be the one
    // reported.
    EXPECT_THAT(Decode<Node>(text), FailsWith(message)) << text;
  }
}

TEST(JSONTest, RecordsRoundTrip) {
  // The members stand in the order of Node's Fields, and those that would be omitted are missing,
  // so that encoding can reproduce the text byte for byte. The child has no children and thus no
  // "count".
  const std::string text = R"({"name":"a","id":7,"tags":[],"retries":2,"shade":"blue",)"
                           R"("payload":{"z":1.0},"at":"2026-03-01T09:05:00Z","flags":{"3":true},)"
                           R"("children":[{"name":"b","id":0,"tags":["x"],"children":null}],"count":1})";
  const Node node = Must(Decode<Node>(text));
  EXPECT_EQ(Encode(node), text);
  EXPECT_EQ(Encode(Must(Convert<Node>(node))), text);
}

TEST(JSONTest, KeysMatchWithoutCaseAndRawKeepsItsSource) {
  // The escaped key reads as NAME and matches "name". The "name" inside the unknown member "x"
  // must not reach the node, where its number would fail.
  const Node node = Must(Decode<Node>(R"({"x":{"name":1},"N\u0041ME":"a","payload": [1, "\u0041"] })"));
  EXPECT_EQ(node.Name, "a");
  // Space inside the raw value is kept, space around it is not.
  EXPECT_EQ(node.Payload.Text, R"([1, "\u0041"])");
}

TEST(JSONTest, WrongTypesFail) {
  // Each text has one fault: 1.0 is no integer for a typed field, 3000000000 exceeds a 32-bit int,
  // and "x" is no integer key.
  for (const auto* text : {R"([])", R"({"id":1.0})", R"({"id":"1"})", R"({"retries":3000000000})",
                           R"({"tags":[1]})", R"({"at":"noon"})", R"({"flags":{"x":true}})"}) {
    EXPECT_THAT(Decode<Node>(text), FailsAs(kErrWrongType)) << text;
  }
  // The path names the fields without the array index, and the first error is reported although
  // "name" is wrong as well.
  EXPECT_THAT(Decode<Node>(R"({"children":[{"shade":"green"}],"name":1})"),
              FailsWith(R"(json: field "children.shade": unknown colour)"));
}

TEST(JSONTest, AFixedArrayTakesExactlyItsSize) {
  using Pair = std::array<uint64_t, 2>;
  EXPECT_THAT(Decode<std::vector<Pair>>("[[1,2],[3,4]]"), IsOkAnd(std::vector<Pair>{{1, 2}, {3, 4}}));
  EXPECT_EQ(Encode(Pair{5, 6}), "[5,6]");
  for (const auto* text : {"[1]", "[1,2,3]", "[1,-2]", R"({"a":1})"}) {
    EXPECT_THAT(Decode<Pair>(text), FailsAs(kErrWrongType)) << text;
  }
}

TEST(JSONTest, DecodeIntoKeepsDefaults) {
  Node node{.Name = "kept", .Tags = std::vector<std::string>{"a"}, .Retries = 3};
  // A syntax error leaves the node untouched, even though "name" was complete before the text
  // broke off.
  EXPECT_THAT(DecodeInto(R"({"name":"lost",)", node), FailsAs(kErrSyntax));
  // After a type error the other members still apply: "id" is set and null clears the optional
  // tags, while null leaves the plain integer at 3.
  EXPECT_THAT(DecodeInto(R"({"name":5,"retries":null,"tags":null,"id":9})", node), FailsAs(kErrWrongType));
  EXPECT_EQ(Encode(node), R"({"name":"kept","id":9,"tags":null,"retries":3,"children":null})");
}

TEST(JSONTest, FirstValueIgnoresTheRest) {
  EXPECT_EQ(Must(DecodeFirst<Header>(R"( {"id":1} and more)")).ID, 1);
  EXPECT_THAT(ParseFirst("[1]]"), IsOkAnd(Value(Array{1})));
  // White space alone gives "EOF", distinct from the error for a value that breaks off.
  EXPECT_THAT(DecodeFirst<Header>(" \n"), FailsWith("EOF"));
}

TEST(JSONTest, NavigationForgives) {
  const Value value = Must(Parse(R"({"a":{"n":2.5,"big":1e30,"list":["x",1,"y"],"none":null}})"));
  EXPECT_EQ(value["a"]["n"].Int(), 2);
  EXPECT_EQ(value["a"]["n"].AsInt(), std::nullopt);
  // 1e30 is beyond int64_t, so the result stops at its maximum.
  EXPECT_EQ(value["a"]["big"].Int(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(value["a"]["list"][0].String(), "x");
  EXPECT_THAT(value["a"]["list"].Strings(), ::testing::ElementsAre("x", "y"));
  // The list has three items, so index 3 gives null, and a key looked up in null gives null again.
  EXPECT_EQ(value["a"]["list"][3]["deeper"].String(), "");
  EXPECT_EQ(value["a"]["n"].AsString(), std::nullopt);
  // A member that is null still counts as present, which operator[] alone cannot tell from a
  // missing one.
  EXPECT_TRUE(value["a"].Has("none"));
  EXPECT_FALSE(value["a"].Has("other"));
}

TEST(JSONTest, AnOrderedDocumentIsRewrittenInPlace) {
  const Value original = Must(ParseOrdered(R"({"z":1.50,"gone":1,"m":{"y":1,"b":2}})"));
  Value edited = original;
  edited.MutableObject().Erase("gone");
  edited.MutableObject().Mutable("m").Set("y", "new");
  // The argument is copied from the object being changed, before Set adds to it. The copy keeps
  // the spelling 1.50.
  edited.Set("a", edited["z"]);
  EXPECT_EQ(Encode(edited), R"({"z":1.50,"m":{"y":"new","b":2},"a":1.50})");
  // Shows that the edits did not reach the original through the copy, and that neither the order
  // of members nor 1.50 against 1.5 affects equality.
  EXPECT_EQ(original, Must(Parse(R"({"gone":1.0,"m":{"b":2,"y":1},"z":1.5})")));
  // Assigns a value from a part of itself. operator= takes its argument by value, so "m" is copied
  // before the object that holds it is destroyed.
  edited = edited["m"];
  EXPECT_EQ(Encode(edited), R"({"y":"new","b":2})");
}

}  // namespace
}  // namespace qv::json
