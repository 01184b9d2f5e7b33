/*
 * Pins the hashes to the exact bytes they are taken over, and the derived names to their exact
 * spelling.
 */
#include "mcp/mcpreg/formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"
#include "support/matchers.h"

namespace qv::mcpreg {
namespace {

TEST(McpFormatsTest, HashesCoverTheCanonicalBytes) {
  EXPECT_EQ(SchemaHash(nullptr), crypto::Sha256Hex("{}"));
  // The keys change places, 1.0 shortens to 1 and < is escaped before anything is hashed.
  EXPECT_EQ(SchemaHash(test::Must(json::ParseOrdered(R"({"b": 1.0, "a": "<"})"))),
            crypto::Sha256Hex(R"({"a":"\u003c","b":1})"));
  EXPECT_EQ(ToolSetHash({{"b", "y"}, {"a", "x"}}), crypto::Sha256Hex("a\nx\nb\ny\n"));
  // é takes two bytes, so this shows that the limit counts characters. "more" lies beyond it.
  const std::string kept = Repeat("é", 2000);
  EXPECT_EQ(ToolVersion("h", kept + "more"), "h:" + crypto::Sha256Hex(kept));
}

TEST(McpFormatsTest, NamesTakeOneUnderscoreForEachForeignCharacter) {
  EXPECT_EQ(SecretEnvName("context7", "X-Api-é"), "QVK_MCP_CONTEXT7_X_API__");
  EXPECT_EQ(FullToolName("git_hub", "a.b-cé"), "mcp__git_hub__a_b-c_");
}

}  // namespace
}  // namespace qv::mcpreg
