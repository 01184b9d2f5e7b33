#include "vault/exposure.h"

#include <string>

#include <gmock/gmock.h>

#include "platform/config/testing.h"
#include "support/database.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::vault {
namespace {

using testing::ElementsAre;

TEST(ExposureTest, ScrubsWhatAnAgentMayNotSee) {
  test::ScopedSecrets secrets;
  secrets.AddHidden("global/SHORT", "seven77");
  secrets.AddHidden("repo:1/LONG", "eight888");
  proc::Env env = {{"GITHUB_TOKEN", "x"}, {"VAULT_FILE", "x"},  {"OPENAI_API_KEY", "x"}, {"GLM_API_KEY", "x"},
                   {"SHORT", "x"},        {"LONG", "eight888"}, {"DSN", "u:eight888@h"}, {"NOTE", "seven77"}};
  EXPECT_THAT(ScrubAgentEnv(env, {"GITHUB_TOKEN", "GLM_API_KEY", "LONG"}),
              ElementsAre("DSN", "GITHUB_TOKEN", "OPENAI_API_KEY", "SHORT", "VAULT_FILE"));
  EXPECT_EQ(env, proc::Env({{"GLM_API_KEY", "x"}, {"LONG", "eight888"}, {"NOTE", "seven77"}}));
}

TEST(ExposureTest, FollowsTheStoredSecrets) {
  test::ScopedConfig config;
  test::ScopedVault vault;
  vault.Put("global/A", "value-a", {{"ai_exposure", " HIDDEN "}});
  vault.PutHidden("global/B", "value-b");
  EXPECT_TRUE(IsHiddenValue("value-a"));
  EXPECT_FALSE(IsHiddenValue("value-"));

  vault.Put("global/A", "value-a", {{"ai_exposure", true}});
  EXPECT_FALSE(IsHiddenValue("value-a"));
  EXPECT_TRUE(IsHiddenValue("value-b"));
  ASSERT_OK(Active()->GetStore().Delete(Context::Background(), "global/B"));
  vault.Attach();
  proc::Env env = {{"B", "x"}};
  EXPECT_THAT(ScrubAgentEnv(env), testing::IsEmpty());
}

TEST(ExposureTest, AValueThatARunStillHoldsStaysHidden) {
  test::ScopedConfig config;
  test::ScopedVault vault;
  vault.PutHidden("global/A", "first");
  vault.PutHidden("global/A", "second");
  ASSERT_OK(Active()->GetStore().Delete(Context::Background(), "global/A"));
  vault.Attach();
  EXPECT_TRUE(IsHiddenValue("first"));
  EXPECT_TRUE(IsHiddenValue("second"));
}

TEST(ExposureTest, AReadThatFailsUnmarksNothing) {
  test::ScopedConfig config;
  test::Database db;
  test::ScopedVault vault(&db.Pool());
  vault.PutHidden("global/A", "value-a");
  ASSERT_OK(
      Active()->GetStore().Put(Context::Background(), {.Ref = "global/B", .Value = "b", .Backend = "file"}));

  const CancelScope hung_up = Context::Background().WithCancel();
  hung_up.Cancel();
  EXPECT_THAT(Keys(Active()->Layer(hung_up, "")), ElementsAre("B"));
  proc::Env env = {{"A", "x"}};
  EXPECT_THAT(ScrubAgentEnv(env), ElementsAre("A"));
}

}  // namespace
}  // namespace qv::vault
