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

}  // namespace
}  // namespace qv::connectors
