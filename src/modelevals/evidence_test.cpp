/*
 * Tests the text heuristics on small samples chosen to lie right at their limits: the cut of
 * redacted text, the shape of a path, the counting of sources and the headers of a patch.
 */
#include "modelevals/evidence.h"

#include <gmock/gmock.h>

#include "base/text.h"
#include "vault/testing.h"

namespace qv::modelevals {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(EvidenceTest, RedactsBeforeItCuts) {
  const test::ScopedSecrets secrets({{"global/K", "s3cr3t-value-0123456789"}});
  // "é" takes two bytes, so this shows that characters are counted.
  EXPECT_EQ(Evidence(Repeat("é", 2049)), Repeat("é", 2048) + "…[truncated]");
  // The placeholder has 10 characters and fills the limit exactly, 2038 + 10 = 2048, so no marker
  // follows. A cut made first would have kept "s3cr3t-val".
  EXPECT_EQ(Evidence(Repeat("x", 2038) + "s3cr3t-value-0123456789"), Repeat("x", 2038) + "[global/K]");
  // 18 + 270 characters and the placeholder make 298, just within the 300 of a message.
  const std::string line = "command not found " + Repeat("x", 270);
  EXPECT_THAT(InventedSymbolHits(line + "s3cr3t-value-0123456789").Messages,
              ElementsAre(line + "[global/K]"));
}

TEST(EvidenceTest, OnlyQuotedRepositoryPathsAreReferences) {
  EXPECT_THAT(
      PathRefs("`./src/a.ts`, `src/a.ts:3`, `README.MD`, `docs/foo.bar`, `.github/ci.yml` and src/b.ts"),
      ElementsAre("src/a.ts", "README.MD", "docs/foo.bar", ".github/ci.yml"));
  // Each is turned down for a different feature; the last has 241 bytes, one more than allowed.
  for (const std::string& span :
       std::vector<std::string>{"foo.bar", "os.path.join", "config.local.json", "Makefile", "src/", ".env",
                                "lib/app-1.2", "a b.ts", "https://x.org/a.ts", "--out/a.ts", "/etc/a.ts",
                                "~/a.ts", "../a.ts", "src/*.ts", Repeat("a", 238) + ".ts"}) {
    EXPECT_THAT(PathRefs("`" + span + "`"), IsEmpty()) << span;
  }
  EXPECT_THAT(ClaimedChangedPaths("See `a.ts`.\nUpdated `b.ts` and `c.ts`\nAdded `b.ts`"),
              ElementsAre("b.ts", "c.ts"));
}

TEST(EvidenceTest, CountsLinksElseNumberedReferences) {
  EXPECT_EQ(CountSources("https://a.org/x. (https://a.org/x) https://a.org/x, \n[1] a\n[2] b"), 1);
  // The second reference may be indented, but "[3]" doesn't begin its line.
  EXPECT_EQ(CountSources("[1] one\n  [2] two\nsee [3] three"), 2);
}

TEST(EvidenceTest, PatchLinesFollowGitsFileHeaders) {
  // Covers a name with a blank and its closing tab, a new file whose quoted name holds "é" as
  // octal bytes, and a removed file.
  const auto lines = PatchLines(
      "--- a/my file_test.go\t\n+++ b/my file_test.go\t\n@@ -1 +1 @@\n-old\n+new\n"
      "--- /dev/null\n+++ \"b/caf\\303\\251.spec.ts\"\n+fresh\n"
      "--- a/gone_test.go\n+++ /dev/null\n-lost\n");
  EXPECT_THAT(Keys(lines), ElementsAre("/dev/null", "café.spec.ts", "my file_test.go"));
  EXPECT_THAT(lines.at("my file_test.go").Added, ElementsAre("new"));
  EXPECT_THAT(lines.at("my file_test.go").Removed, ElementsAre("old"));
}

}  // namespace
}  // namespace qv::modelevals
