#include "vault/ref.h"

#include <string>
#include <utility>

#include <gmock/gmock.h>

#include "base/collections.h"
#include "support/matchers.h"

namespace qv::vault {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(RefTest, ParsesToTheCanonicalForm) {
  const Ref ref = test::Must(ParseRef("  vault:env:prod/DATABASE_URL\n"));
  EXPECT_EQ(ref.String(), "env:prod/DATABASE_URL");
  EXPECT_EQ(ref.Environment(), "prod");
  EXPECT_EQ(RepoRef(7, "a.b-c").Environment(), "");
  EXPECT_OK(ParseRef("global/" + std::string(249, 'A')));
  EXPECT_ANY_THROW(GlobalRef("1X"));
  EXPECT_TRUE(IsRefValue(" vault:x"));
  EXPECT_FALSE(IsRefValue("Vault:global/X"));
}

TEST(RefTest, SaysWhatIsWrong) {
  const std::pair<std::string, std::string> cases[] = {
      {" vault: ", "empty ref"},
      {"global/" + std::string(250, 'A'), "ref too long"},
      {"X", R"(ref "X" has no scope — expected <scope>/<NAME>)"},
      {"global/1X", R"(invalid secret name "1X")"},
      {"global/", R"(invalid secret name "")"},
      {"global:a/X", "scope 'global' takes no qualifier"},
      {"env/X", R"(scope "env" needs a name after the colon)"},
      {"peer:a/b/X", R"(scope "peer" needs a name after the colon)"},
      {"repo:07/X", R"(scope "repo" needs a positive integer id)"},
      {"worker:0/X", R"(scope "worker" needs a positive integer id)"},
      {"skillsource:+1/X", R"(scope "skillsource" needs a positive integer id)"},
      {"vault: global/X", R"(unknown scope " global")"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_THAT(CanonicalRef(text), test::FailsWith("vault: " + message));
  }
}

TEST(RefTest, ResolvesMostSpecificFirst) {
  const auto order = [](auto... args) { return Transform(ResolutionOrder(args...), &Ref::String); };
  EXPECT_THAT(order(" prod ", 7, "K"), ElementsAre("env:prod/K", "repo:7/K", "global/K"));
  EXPECT_THAT(order("a b", 0, "K"), ElementsAre("global/K"));
  EXPECT_THAT(order("prod", 7, "a b"), IsEmpty());
  EXPECT_NO_THROW(order("prod", 7, std::string(300, 'K')));
}

}  // namespace
}  // namespace qv::vault
