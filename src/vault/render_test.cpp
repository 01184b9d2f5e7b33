#include "vault/render.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::vault {
namespace {

using test::FailsAs;
using test::Must;
using testing::_;
using testing::ElementsAre;
using testing::FieldsAre;
using testing::StartsWith;

class RenderTest : public testing::Test {
 protected:
  static Result<Rendering> Render(const RenderRequest& request, db::Execer* db = nullptr) {
    return RenderEnv(Context::Background(), db, request);
  }

  test::ScopedConfig config_;
  test::ScopedVault vault_;
};
using RenderUnixTest = RenderTest;

TEST_F(RenderTest, TheEnvironmentOverlaysTheGlobalSecrets) {
  test::Database db;
  vault_.Put("global/A", "two\nlines");
  vault_.Put("env:prod/A", "one line");
  vault_.Put("global/B", "b");
  vault_.Put("env:prod/B", "two\nlines");
  vault_.Put("global/lower.case", "c");

  const Rendering rendering = Must(Render({.Environment = " prod "}, &db.Pool()));
  EXPECT_THAT(rendering.Skipped, ElementsAre("env:prod/B"));
  EXPECT_EQ(vault_.Dir().Read("rendered/prod.env"),
            "# Rendered by Quorvantelisk from the vault. PLAINTEXT SECRETS — mode 0600.\n"
            "# Regenerate with POST /internal/vault/render; do not edit or commit.\n"
            "# 2 value(s).\nA=\"one line\"\nlower.case=c\n");
  EXPECT_EQ(Must(os::Permissions(rendering.Path)), os::kPrivateFile);
  EXPECT_EQ(Must(os::ReadDir(RenderDir())).size(), 1u);
  EXPECT_EQ(db.Count("vault_audit WHERE action = 'render' AND detail->>'path' = $1", rendering.Path), 2);

  vault_.Dir().Write("rendered/notes.txt", "");
  EXPECT_THAT(ListRendered().Files, ElementsAre(FieldsAre("prod.env", rendering.Path, _, _)));
}

TEST_F(RenderTest, WritesNothingUnlessAllIsWell) {
  EXPECT_THAT(Render({.Environment = "../x"}), FailsAs(kErrRenderRefused));
  EXPECT_THAT(Render({.IncludeGlobal = false}), FailsAs(kErrRenderRefused));
  EXPECT_EQ(ToJSON(Must(Render({})))["note"].String(), "no secrets matched — nothing written");

  vault_.Put("global/A", "old key");
  config_.Set("VAULT_ENCRYPTION_KEY", "another key");
  vault_.Attach();
  vault_.Put("global/B", "'quoted'");
  vault_.Put("global/C", "fine");
  const auto refused = Render({});
  ASSERT_TRUE(refused.Is(kErrUnrenderable));
  EXPECT_THAT(*refused.error().As<std::vector<Unrenderable>>(),
              ElementsAre(FieldsAre("global/A", StartsWith("cannot be decrypted")),
                          FieldsAre("global/B", StartsWith("starts and ends"))));
  EXPECT_FALSE(os::Exists(RenderDir()));
}

TEST_F(RenderTest, NeverLeavesOutATierThatItCannotRead) {
  vault_.Put("global/A", "in the bundle");
  config_.Set("DATABASE_URL", "postgresql://127.0.0.1:1/x");
  EXPECT_THAT(Render({}), test::FailsWith(testing::EndsWith("the database is configured but not connected")));

  test::Database db;
  db.Exec("DROP TABLE vault_secrets");
  Attach(Context::Background(), &db.Pool(), logging::Default());
  EXPECT_THAT(Render({}), test::FailsWith(StartsWith("Cannot read the vault: ")));
  EXPECT_FALSE(os::Exists(RenderDir()));
}

TEST_F(RenderUnixTest, FollowsALinkedFolderButNotALinkOutOfIt) {
  const test::TempDir elsewhere;
  vault_.Put("global/A", "a");
  Must(os::Symlink(elsewhere.Mkdir("out"), RenderDir()));
  EXPECT_OK(Render({}));
  EXPECT_TRUE(elsewhere.Exists("out/global.env"));

  Must(os::Symlink(elsewhere.Write("victim", "kept"), elsewhere.Path("out/prod.env")));
  EXPECT_THAT(Render({.Environment = "prod"}),
              test::FailsWith("refusing to write outside the render directory"));
}

}  // namespace
}  // namespace qv::vault
