/*
 * Checks the token stream by flattening it into strings and comparing the whole list, so a
 * missing, extra or misplaced token fails the test.
 */
#include "platform/xml/xml.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace qv::xml {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using ::testing::ElementsAre;

// Each token as "<name", ">name" or its text.
Result<std::vector<std::string>> Tokens(std::string_view document) {
  std::vector<std::string> tokens;
  TRY(Scan(document, [&](const Token& token) {
    const char* mark = token.Kind == TokenKind::kStart ? "<" : token.Kind == TokenKind::kEnd ? ">" : "";
    // Copies the text, because the token's view ends with the call.
    tokens.push_back(mark + std::string(token.Data));
  }));
  return tokens;
}

TEST(XmlScanTest, VisitsElementsByTheirLocalNamesAndDecodedText) {
  const auto tokens = Tokens(
      R"(<w:document xmlns:w="urn:w"><w:p><w:t>one &amp; two</w:t><w:br/><![CDATA[<raw>]]></w:p></w:document>)");
  EXPECT_THAT(tokens, IsOkAnd(ElementsAre("<document", "<p", "<t", "one & two", ">t", "<br", ">br", "<raw>",
                                          ">p", ">document")));
}

TEST(XmlScanTest, LeavesTheDocumentsOwnEntitiesUnexpanded) {
  // The reference to e yields no text token at all, neither its name nor its value.
  EXPECT_THAT(Tokens(R"(<!DOCTYPE a [<!ENTITY e "expanded">]><a>&e;</a>)"), IsOkAnd(ElementsAre("<a", ">a")));
}

TEST(XmlScanTest, ADocumentThatIsNotWellFormedFailsWithItsLine) {
  EXPECT_THAT(Tokens("<a>\n<b>\n</a>"), FailsWith("xml: syntax error on line 3"));
  EXPECT_THAT(Tokens(""), FailsWith(::testing::StartsWith("xml: syntax error")));
}

}  // namespace
}  // namespace qv::xml
