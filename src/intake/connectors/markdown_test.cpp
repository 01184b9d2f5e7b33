#include "intake/connectors/markdown.h"

#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/html/tree.h"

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

// Deeper than the tree may grow, a start tag opens nothing and its end tag closes nothing: what lies deeper
// is written inside the deepest element kept, and the elements around it keep their forms.
TEST(HtmlToMarkdown, DeepNestingKeepsTheFormsOfTheElementsAroundIt) {
  const std::string bold = HtmlToMarkdown(Repeat("<b>a", 300));
  EXPECT_TRUE(bold.starts_with(Repeat("**a", 200))) << bold.substr(0, 40);
  const size_t kept = html::kKeptOpenElements;
  EXPECT_TRUE(bold.ends_with("a" + Repeat("**", kept))) << bold.substr(bold.size() - 40);
  EXPECT_EQ(CountOf(bold, "a"), 300U);

  const std::string deep = Repeat("<div>", 40'000) + "deep &amp; text" + Repeat("</div>", 40'000);
  EXPECT_EQ(HtmlToMarkdown(deep), "deep & text");
  const std::string linked = HtmlToMarkdown("<a href=u>" + Repeat("<b>", 100'000) + "bold");
  EXPECT_TRUE(linked.starts_with("[" + Repeat("**", 200))) << linked.substr(0, 20);
  EXPECT_TRUE(linked.ends_with("bold" + Repeat("**", kept - 1) + "](u)"))
      << linked.substr(linked.size() - 20);
  // The end tag of an element that was not opened closes none around it.
  EXPECT_EQ(HtmlToMarkdown("<i>" + Repeat("<span>", 300) + "<i>x</i>y</i>z"), "*xy*z");
  EXPECT_EQ(HtmlToMarkdown(Repeat("<span>", 300) + "a&lt;<b>b</b>&<i>amp;</i>"), "a<b&amp;");
  // An element of text still holds its text there.
  EXPECT_EQ(HtmlToMarkdown(Repeat("<span>", 300) + "<script>x()</script><textarea><b>t</b></textarea>y"),
            "<b>t</b>y");
}

TEST(HtmlToMarkdown, NestingIsKeptUpToTheBound) {
  const auto nested = [](int depth) {
    return Repeat("<blockquote>", depth) + "q" + Repeat("</blockquote>", depth);
  };
  for (const int depth : {256, 300, 100'000}) {
    const std::string quotes = HtmlToMarkdown(nested(depth));
    EXPECT_TRUE(quotes.starts_with(Repeat(">\n", 200))) << depth << ": " << quotes.substr(0, 20);
    EXPECT_TRUE(quotes.ends_with("> q")) << depth;
    EXPECT_LE(CountOf(quotes, ">"), 256U) << depth;
    EXPECT_EQ(CountOf(quotes, ">"), depth == 256 ? 256U : CountOf(HtmlToMarkdown(nested(300)), ">")) << depth;
  }
  // A list item inside a list inside an item nests as deep as its markup.
  EXPECT_TRUE(HtmlToMarkdown(Repeat("<ul><li>x", 100)).starts_with("- x\n  - x\n    - x"));
  const std::string items = HtmlToMarkdown(Repeat("<ul><li>x", 150) + "end");
  EXPECT_TRUE(items.starts_with("- x\n  - x\n    - x")) << items.substr(0, 20);
  EXPECT_TRUE(items.ends_with("xxxxend")) << items.substr(items.size() - 20);
  EXPECT_EQ(CountOf(items, "x"), 150U);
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
TEST(HtmlToMarkdown, DeepNestingThatTheTagsHideIsBoundToo) {
  const std::string quotes = Repeat("<blockquote>", 300) + "q";
  const size_t bound = CountOf(HtmlToMarkdown(quotes), ">");
  EXPECT_LE(bound, 256U);
  for (const std::string_view open :
       {"<svg><style>", "<math><title>", "<svg><script>", "<noscript>", "<svg><foreignObject><textarea>"}) {
    const std::string markdown = HtmlToMarkdown(std::string(open) + quotes);
    EXPECT_LE(CountOf(markdown, ">"), bound) << open;
    EXPECT_TRUE(markdown.ends_with("q")) << open << ": " << markdown.substr(0, 20);
  }
  EXPECT_EQ(CountOf(HtmlToMarkdown(Repeat("<blockquote/>", 300) + "q"), ">"), bound);
  const std::string misnested = HtmlToMarkdown(Repeat("<b><div><blockquote></b>", 300) + "q");
  EXPECT_LE(CountOf(misnested, ">"), 256U);
  EXPECT_TRUE(misnested.ends_with("q")) << misnested.substr(misnested.size() - 20);
  // Each paragraph would open again every bold element that the one before it left open.
  std::string reopened;
  for (int i = 0; i < 300; ++i)
    reopened += "<p><b id=" + std::to_string(i) + ">" + std::to_string(i) + "</p>";
  EXPECT_TRUE(HtmlToMarkdown(reopened).starts_with("0123")) << HtmlToMarkdown(reopened).substr(0, 20);
  // Too many of them to open again takes the path of a text that cannot be parsed: the tags go, the text
  // stays.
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
