#include "intake/connectors/markdown.h"

#include <string>

#include <gtest/gtest.h>

#include "base/text.h"

namespace qv::connectors {
namespace {

struct Case {
  std::string Name;
  std::string Html;
  std::string Markdown;
};

class HtmlToMarkdownTest : public testing::TestWithParam<Case> {};

TEST_P(HtmlToMarkdownTest, Converts) { EXPECT_EQ(HtmlToMarkdown(GetParam().Html), GetParam().Markdown); }

INSTANTIATE_TEST_SUITE_P(
    Forms, HtmlToMarkdownTest,
    testing::Values(
        Case{"Empty", "  \n ", ""}, Case{"PlainTextDecoded", "  a &gt; b &amp; c ", "a > b & c"},
        Case{"ParagraphWithBold", "<p>Fix the <b>login</b> page</p>", "Fix the **login** page"},
        Case{"ParagraphsAreLines", "<p>one</p><p>two</p>", "one\ntwo"},
        Case{"HeadingThenLine", "<h2>Steps</h2><p>Open it</p>", "## Steps\nOpen it"},
        Case{"UnorderedList", "<ul><li>a</li><li>b</li></ul>", "- a\n- b"},
        Case{"OrderedList", "<ol><li>a</li><li>b</li></ol>", "1. a\n2. b"},
        Case{"NestedList", "<ul><li>a<ul><li>b<ul><li>c</li></ul></li></ul></li></ul>",
             "- a\n  - b\n    - c"},
        Case{"BlankEmphasisVanishes", "<p>x <b> </b><i>\n</i>y</p>", "x y"},
        Case{"LinkWithoutHref", "<a>text</a> and <a href=' https://x.test/a '>link</a>",
             "text and [link](https://x.test/a)"},
        Case{"Images", "<img alt='shot' src='s.png'><img src='t.png'><img alt='none'>",
             "![shot](s.png)![image](t.png)"},
        Case{"Preformatted", "<pre><code>int  x;\n  y();</code></pre>", "```\nint  x;\n  y();\n```"},
        Case{"InlineCode", "<p>run <code>make</code></p>", "run `make`"},
        Case{"Table", "<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>",
             "a | b |\n1 | 2 |"},
        Case{"QuoteMarksFirstLine", "<blockquote><p>one</p><p>two</p></blockquote>", ">\none\ntwo"},
        Case{"HiddenContent",
             "<head><title>t</title><style>p{}</style></head><script>x()</script><noscript>n</noscript>"
             "<!-- note --><p>seen</p>",
             "seen"},
        Case{"BreaksShrink", "a<br><br><br><br>b", "a\n\nb"},
        Case{"Rule", "<p>a</p><hr><p>b</p>", "a\n---\nb"},
        Case{"WhitespaceCollapses", "<div>a \t\n  b</div>", "a b"},
        Case{"NoBreakSpaceIsBlank", "<p>a<span>&nbsp;</span>b</p>", "a b"},
        Case{"ReferencesInTree", "<p>&lt;tag&gt; &eacute;</p>", "<tag> \xC3\xA9"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.Name; });

// Descriptions are written by hand and by editors that leave tags open or misnested: each is read as the HTML
// standard's tree construction reads it, as a browser shows it.
INSTANTIATE_TEST_SUITE_P(
    StandardTree, HtmlToMarkdownTest,
    testing::Values(
        Case{"MisnestedEmphasisIsSplit", "<p><b>bold<i>both</b>italic</i></p>", "**bold*both****italic*"},
        Case{"BlockInsideBoldKeepsTheBold", "<b>1<p>2</b>3</p>", "**1**\n**2**3"},
        Case{"TextInATableGoesBeforeIt", "<table><tr><td>a</td></tr>after</table>", "after\na |"},
        Case{"ImpliedTableBody", "<table><tr><td>1</td></tr><tr><td>2</td></tr></table>", "1 |\n2 |"},
        Case{"LongestReferenceWithoutSemicolon", "<p>I'm &notit; I tell you</p>",
             "I'm \xC2\xACit; I tell you"},
        Case{"NumbersAsWindows1252", "<p>&#128; &#x9F;</p>", "\xE2\x82\xAC \xC5\xB8"},
        Case{"LegacyReferencesWithoutSemicolon", "<p>&copy2026 &AMP; &lt b &gt</p>",
             "\xC2\xA9"
             "2026 & < b >"},
        Case{"UnknownReferenceStays", "<p>&bogus; &#xZZ; & b</p>", "&bogus; &#xZZ; & b"},
        Case{"UnclosedListItems", "<ul><li>a<li>b</ul><ol><li>c<li>d</ol>", "- a\n- b\n1. c\n2. d"},
        Case{"UnclosedParagraphs", "<p>a<p>b<div>c</div>d", "a\nb\nc\nd"},
        Case{"HeadingClosesHeading", "<h1>a<h2>b</h2>", "# a\n## b"},
        Case{"EndTagOfBreakIsABreak", "a</br>b<br/>c", "a\nb\nc"},
        Case{"CommentsVanish", "<p>a<!-- b <i>c</i> -->d<!-->e<!--->f</p>", "adef"},
        Case{"ScriptAndStyleHoldText",
             "<p>a<script>if (a<b) { x('</p>') }</script>b<style>p > i {}</style>c</p>", "abc"},
        Case{"TextareaHoldsText", "<p><textarea><b>x</b> &amp;</textarea></p>", "<b>x</b> &"},
        Case{"PreDropsItsFirstLineBreak", "<pre>\nint x;\n</pre>", "```\nint x;\n```"},
        Case{"ReferencesInAttributes",
             "<a href=\"/q?a=1&amp;b=2&copy=3&not;\">x</a> <img alt='a &lt; b' src=x.png>",
             "[x](/q?a=1&b=2&copy=3\xC2\xAC) ![a < b](x.png)"},
        Case{"LinkInsideLinkIsClosed", "<a href=1>x<a href=2>y</a>", "[x](1)[y](2)"},
        Case{"ListItemClosedByEndOfList", "<ul><li>a<ul><li>b</ul><li>c</ul>", "- a\n  - b\n- c"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.Name; });

// Deep nesting takes the path of a text that cannot be parsed: the tags go, the text stays.
TEST(HtmlToMarkdown, DeepNestingLosesOnlyItsTags) {
  const std::string deep = Repeat("<div>", 40'000) + "deep &amp; text" + Repeat("</div>", 40'000);
  EXPECT_EQ(HtmlToMarkdown(deep), "deep & text");
  EXPECT_EQ(HtmlToMarkdown(Repeat("<b>", 100'000) + "bold"), "bold");
}

TEST(HtmlToMarkdown, NestingIsParsedUpTo256OpenElements) {
  const auto nested = [](int depth) {
    return Repeat("<blockquote>", depth) + "q" + Repeat("</blockquote>", depth);
  };
  EXPECT_TRUE(HtmlToMarkdown(nested(256)).starts_with(">\n>")) << HtmlToMarkdown(nested(256)).substr(0, 20);
  EXPECT_TRUE(HtmlToMarkdown(nested(256)).ends_with("> q"))
      << HtmlToMarkdown(nested(256)).substr(HtmlToMarkdown(nested(256)).size() - 30);
  EXPECT_EQ(HtmlToMarkdown(nested(257)), "q");
  // A list item inside a list inside an item nests as deep as its markup.
  EXPECT_TRUE(HtmlToMarkdown(Repeat("<ul><li>x", 100)).starts_with("- x\n  - x\n    - x"));
  EXPECT_EQ(HtmlToMarkdown(Repeat("<ul><li>x", 150) + "end"), Repeat("x", 150) + "end");
}

TEST(HtmlToMarkdown, ShallowRepeatsAreStillParsed) {
  std::string items;
  for (int i = 0; i < 400; ++i) items += "<li>x";
  const std::string markdown = HtmlToMarkdown("<ul>" + items + "</ul>");
  EXPECT_TRUE(markdown.starts_with("- x\n- x")) << markdown.substr(0, 40);
  EXPECT_EQ(CountOf(markdown, "- x"), 400U);
}

// The tags are read once before the tree is built, to bound how deep it grows: that reading sees markup where
// the tree construction does, and elements kept open or opened again where it keeps or opens them.
TEST(HtmlToMarkdown, DeepNestingThatTheTagsHideLosesOnlyItsTags) {
  const std::string quotes = Repeat("<blockquote>", 300) + "q";
  for (const std::string_view open :
       {"<svg><style>", "<math><title>", "<svg><script>", "<noscript>", "<svg><foreignObject><textarea>"}) {
    EXPECT_EQ(HtmlToMarkdown(std::string(open) + quotes), "q") << open;
  }
  EXPECT_EQ(HtmlToMarkdown(Repeat("<blockquote/>", 300) + "q"), "q");
  EXPECT_EQ(HtmlToMarkdown(Repeat("<b><div><blockquote></b>", 300) + "q"), "q");
  // Each paragraph would open again every bold element that the one before it left open.
  std::string reopened;
  for (int i = 0; i < 300; ++i)
    reopened += "<p><b id=" + std::to_string(i) + ">" + std::to_string(i) + "</p>";
  EXPECT_TRUE(HtmlToMarkdown(reopened).starts_with("0123")) << HtmlToMarkdown(reopened).substr(0, 20);
  std::string many;
  for (int i = 0; i < 200; ++i) many += "<b id=" + std::to_string(i) + ">";
  many = "<p>" + many + "</p>" + Repeat("<p>x</p>", 30'000);
  EXPECT_EQ(HtmlToMarkdown(many), Repeat("x", 30'000));
}

// Where markup holds text, the text is written as it stands, and its depth costs nothing.
TEST(HtmlToMarkdown, TextOfTextElementsIsWritten) {
  for (const std::string_view open : {"<textarea>", "<xmp>", "<iframe>", "<noembed>", "<plaintext>"}) {
    EXPECT_EQ(HtmlToMarkdown(std::string(open) + "<blockquote><i>q</i>"), "<blockquote><i>q</i>") << open;
  }
  EXPECT_EQ(HtmlToMarkdown("<p>a<title><b>t</b></title></p>"), "a<b>t</b>");
}

// Cells forget the formatting that they leave open, and unclosed cells and items are closed by the next.
TEST(HtmlToMarkdown, ManyUnclosedCellsAndItemsAreParsed) {
  const std::string cells = "<table><tr>" + Repeat("<td><b>x", 400) + "</table>";
  EXPECT_EQ(CountOf(HtmlToMarkdown(cells), "**x** |"), 400U) << HtmlToMarkdown(cells).substr(0, 60);
  // No more than three alike are opened again.
  const std::string items = "<ul>" + Repeat("<li><i>y", 400) + "</ul>";
  EXPECT_TRUE(HtmlToMarkdown(items).starts_with("- *y*\n- **y**\n- ***y***\n- ****y****\n- ****y****"))
      << HtmlToMarkdown(items).substr(0, 60);
  EXPECT_EQ(CountOf(HtmlToMarkdown(items), "- ****y****"), 397U);
}

}  // namespace
}  // namespace qv::connectors
