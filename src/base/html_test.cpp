/*
 * Checks Escape, Unescape and the tokenizer in its default dialect against tables of inputs and
 * expected results. Tokens runs a tokenizer to its end and writes all it returned as one string,
 * so that a row compares the order, kind and text of the tokens at once.
 */
#include "base/html.h"

#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace qv::html {
namespace {

using Cases = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes the tokens as "[text]", "(start)", "(/end)", "(both/)" and "(!)".
std::string Tokens(std::string_view input) {
  std::string shown;
  Tokenizer tokenizer(input);
  while (const auto token = tokenizer.Next()) {
    if (token->Kind == TokenKind::kText) shown += "[" + token->Data + "]";
    if (token->Kind == TokenKind::kStartTag) shown += "(" + token->Data + ")";
    if (token->Kind == TokenKind::kEndTag) shown += "(/" + token->Data + ")";
    if (token->Kind == TokenKind::kSelfClosingTag) shown += "(" + token->Data + "/)";
    if (token->Kind == TokenKind::kComment) shown += "(!)";
  }
  return shown;
}

// The third row holds what must stay untouched. In the last one zero, a surrogate and a number too
// large for 64 bits each become U+FFFD.
TEST(HtmlTest, DecodesCharacterReferencesOnce) {
  for (const auto& [text, decoded] : Cases{
           {"&amp;lt; &AMP; &check; &fjlig;", "&lt; & ✓ fj"},
           {"&notin; &notit; &copy2 &amp", "∉ ¬it; ©2 &"},
           {"a && b &nope; &# &#x; &", "a && b &nope; &# &#x; &"},
           {"&#65;&#x1F600;&#66c&#150;", "A😀Bc–"},
           {"&#0;&#xD800;&#99999999999999999999999;", "\uFFFD\uFFFD\uFFFD"},
       }) {
    EXPECT_EQ(Unescape(text), decoded);
  }
  EXPECT_EQ(Escape("<a b='&'>\""), "&lt;a b=&#39;&amp;&#39;&gt;&#34;");
}

TEST(HtmlTest, SplitsAsABrowserDoes) {
  // A ">" in quotes does not end a tag, and the quote in "don't" opens no value because it belongs
  // to the attribute's name. At the end of the input an open comment still gives a token, while an
  // open tag is dropped.
  for (const auto& [input, tokens] : Cases{
           {"<P class=x>a&lt;\r\nb</p ><br/><hr />", "(p)[a<\nb](/p)(br/)(hr/)"},
           {"a < b <3 <", "[a < b <3 <]"},
           {R"(<a title="1>2" b = '>' c href=/x/>t)", "(a)[t]"},
           {"<a don't>t", "(a)[t]"},
           {"<!DOCTYPE x><!-- <p> --><!--><?x?></>t<!-- open", "(!)(!)(!)(!)(!)[t](!)"},
           {"<script>a<b &amp;</scriptx></SCRIPT>t", "(script)[a<b &amp;</scriptx>](/script)[t]"},
           {"<title><b>&amp;</title><style></style>", "(title)[<b>&](/title)(style)(/style)"},
           {"t<a href='open>u", "[t]"},
           {"t</", "[t</]"},
       }) {
    EXPECT_EQ(Tokens(input), tokens) << input;
  }
}

}  // namespace
}  // namespace qv::html
