/*
 * Tests the vault routes through a client in this process, with a vault attached to the test's
 * database. The tests follow a secret from storing to deletion, the refusals, the states that the
 * key can be in, the import from the .env file, and rendering with its audit trail. Several of
 * them are sequences in which each step relies on the state that the last one left, so their order
 * matters.
 */
#include "api/vault/routes.h"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/collections.h"
#include "platform/config/config.h"
#include "platform/envfile/envfile.h"
#include "support/matchers.h"
#include "vault/keyring.h"
#include "vault/redactor.h"
#include "vault/testing.h"

namespace qv::api::vault {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kWipe = R"({"confirm": "DELETE ALL SECRETS"})";

class VaultRoutesTest : public test::RouteTest {
 protected:
  test::ApiResponse Get(const std::string& route) const { return api_.Get("/internal/vault/" + route); }
  test::ApiResponse Post(const std::string& route, std::string_view body = {}) const {
    return api_.Post("/internal/vault/" + route, body);
  }

  std::vector<std::string> Listed(const std::string& query) const {
    return Transform(Get("secrets" + query).JSON()["secrets"].Items(),
                     [](const json::Value& view) { return view["ref"].String(); });
  }

  // Reads the file itself. config::Get would not do, since it also finds values that are stored in
  // the vault.
  static std::string InFile(std::string_view key) {
    return FindOr(test::Must(envfile::Parse(config::EnvFilePath())), key);
  }

  // Declared before api_, as members are built in this order and the vault has to be attached
  // first.
  test::ScopedVault vault_{&db_.Pool()};
  test::ApiClient api_ = Serve(Register);
};

TEST_F(VaultRoutesTest, ASecretIsStoredRelabelledAndDeleted) {
  // The name is trimmed but the value is not: its leading space is still there when it is read
  // back.
  const test::ApiResponse stored =
      Post("secrets", R"({"name": " TOKEN ", "value": " s3cr3t-value", "metadata": {"a": 1}})");
  EXPECT_EQ(stored.JSON()["secret"]["ref"], "global/TOKEN");
  EXPECT_EQ(config::Get("TOKEN"), " s3cr3t-value");
  // A stored value is known to the redactor at once.
  EXPECT_EQ(qv::vault::Redact(" s3cr3t-value").Count, 1);
  Post("secrets",
       R"({"scope": "env", "environment": "prod", "name": "URL", "value": "x", "backend": "file"})");

  EXPECT_THAT(Listed(""), ElementsAre("env:prod/URL", "global/TOKEN"));
  EXPECT_THAT(Listed("?scope=env:prod"), ElementsAre("env:prod/URL"));
  // A prefix takes the place of the scope, so the secret from env:prod is not listed.
  EXPECT_THAT(Listed("?scope=env:prod&prefix=glo"), ElementsAre("global/TOKEN"));
  EXPECT_THAT(Listed("?environment=test"), IsEmpty());
  // Neither storing nor listing gives the value back.
  for (const std::string& body : {stored.Body, Get("secrets").Body}) {
    EXPECT_FALSE(body.contains("s3cr3t") || body.contains("v1:")) << body;
  }
  EXPECT_EQ(Get("secrets/env:prod/URL").JSON()["value"], "x");
  // With an empty path the reference is taken from the query.
  EXPECT_EQ(Get("secrets/?ref=env:prod/URL").JSON()["secret"]["backend"], "file");

  // New metadata replaces the old as a whole: the entry a is gone afterwards.
  api_.Patch("/internal/vault/secrets/global/TOKEN", R"({"metadata": {"b": 2}})");
  EXPECT_EQ(json::Encode(Post("reveal", R"({"ref": "global/TOKEN"})").JSON()["secret"]["metadata"]),
            R"({"b":2})");
  // Deleting a secret that is already gone succeeds as well.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(api_.Delete("/internal/vault/secrets/global/TOKEN").Status, 200);
  }
  // The broken body counts as empty, so the reference comes from the query. The 404 shows that it
  // was looked up.
  EXPECT_EQ(Post("reveal?ref=global/TOKEN", "{").Refusal(), "404 secret not found");
  EXPECT_EQ(config::Get("TOKEN"), "");
}

TEST_F(VaultRoutesTest, RefusesBadRequests) {
  EXPECT_EQ(Post("secrets").Refusal(), "422 invalid body: EOF");
  EXPECT_EQ(Post("secrets", R"({"scope": "env", "name": "A"})").Refusal(),
            "400 scope 'env' needs an environment");
  EXPECT_THAT(Post("secrets", R"({"name": "A"})").Refusal(),
              StartsWith("400 vault: refusing to store an empty"));
  EXPECT_EQ(Get("secrets/nowhere/A").Status, 400);
  // Null counts as missing, whereas an empty object is accepted and the request goes on to the
  // lookup, which ends in 404.
  EXPECT_EQ(api_.Patch("/internal/vault/secrets/global/A", R"({"metadata": null})").Refusal(),
            "422 metadata is required");
  EXPECT_EQ(api_.Patch("/internal/vault/secrets/global/A", R"({"metadata": {}})").Status, 404);
  // The keys must be a list. A plain string is refused rather than dropped, as a request without
  // keys would import more than was asked for.
  EXPECT_EQ(Post("import-env", R"({"keys": "GITEA_TOKEN"})").Status, 422);
  EXPECT_EQ(Post("wipe", R"({"confirm": "delete all secrets"})").Refusal(),
            R"(400 confirm must be exactly "DELETE ALL SECRETS")");
}

TEST_F(VaultRoutesTest, TheStateOfTheKeyDecidesWhatIsAllowed) {
  // Tries to read the key, to restore a wrong one and to store a secret, in this order. Where a
  // key is at hand the last step does store A, which counts in the wipe below.
  const auto statuses = [&] {
    return std::vector{Post("recovery-key").Status, Post("restore-key", R"({"key": "wrong"})").Status,
                       Post("secrets", R"({"name": "A", "value": "x"})").Status};
  };
  api_ = ServeWithoutDatabase(Register);
  // With a key in place it can be read, another cannot be restored over it, and secrets can be
  // stored.
  EXPECT_THAT(statuses(), ElementsAre(200, 409, 200));
  EXPECT_EQ(Post("keygen").Status, 409);
  EXPECT_EQ(Post("wipe", kWipe).Status, 409);

  Post("secrets", R"({"name": "B", "value": "y"})");
  vault_.LoseKey();
  // Without the key nothing can be read or stored. The wrong key now gets 400, because the stored
  // secrets are there to check it against.
  EXPECT_THAT(statuses(), ElementsAre(409, 400, 400));
  EXPECT_EQ(Post("recovery-key").Headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Post("keygen").Status, 409);
  // The two are A, stored by the first call of statuses, and B.
  EXPECT_EQ(Post("wipe", kWipe).JSON()["deleted"], 2);

  // With the store empty there is nothing to check a key against, so restoring turns from 400 to
  // 409.
  EXPECT_THAT(statuses(), ElementsAre(409, 409, 400));
  // A database is configured but this client has none, so the store cannot be confirmed to be
  // empty and no key is generated. Once the setting is cleared, it is.
  config_.Set("DATABASE_URL", db_.URL());
  EXPECT_EQ(Post("keygen").Status, 503);
  config_.Set("DATABASE_URL", "");
  EXPECT_EQ(Post("keygen").JSON()["applied"], true);
}

TEST_F(VaultRoutesTest, ImportBlanksOnlyWhatTheNextStartCanReadBack) {
  for (const char* key : {"DATABASE_URL", "GITEA_TOKEN", "OPENAI_API_KEY"}) config_.Set(key, "from-file");
  // The vault already holds this key with another value. Without overwrite the import leaves both
  // that value and the line in the file.
  vault_.Put("global/OPENAI_API_KEY", "from-vault");
  json::Value result = Post("import-env", R"({"blank_env_file": true})").JSON();
  EXPECT_THAT(result["imported"].Strings(), ElementsAre("DATABASE_URL", "GITEA_TOKEN"));
  EXPECT_THAT(result["unchanged"].Strings(), ElementsAre("OPENAI_API_KEY"));
  EXPECT_THAT(result["blanked_in_env_file"].Strings(), ElementsAre("GITEA_TOKEN"));
  EXPECT_THAT(result["warning"].String(), StartsWith("DATABASE_URL stayed in "));
  // The first two lines are still in the file and the third is blank, so the text appears twice.
  EXPECT_EQ(InFile("DATABASE_URL") + InFile("OPENAI_API_KEY") + InFile("GITEA_TOKEN"), "from-filefrom-file");
  // The blanked setting is still found, now from the vault.
  EXPECT_EQ(config::Get("GITEA_TOKEN"), "from-file");

  config_.Set("PGPASSWORD", "from-file");
  // With the file backend and overwrite, the remaining lines can be blanked too, except
  // DATABASE_URL. GITEA_TOKEN is not named again, as its line is blank already.
  result = Post("import-env", R"({"blank_env_file": true, "backend": "file", "overwrite": true})").JSON();
  EXPECT_THAT(result["blanked_in_env_file"].Strings(),
              ElementsAre("INTERNAL_API_TOKEN", "OPENAI_API_KEY", "PGPASSWORD"));
  EXPECT_THAT(result["kept_in_env_file"].Strings(), ElementsAre("DATABASE_URL"));
}

// As when the key is stored on the Secrets route: the refusal's cool-down need not outlast the key it
// refused.
TEST_F(VaultRoutesTest, AnImportedKeyEndsTheCooldownThatItsRefusalBegan) {
  // Two models are cooling down, one for a rejected key and one for a used-up quota. A new key may
  // end only the first.
  db_.Exec(
      "INSERT INTO model_health (vendor, model, billing, cooling_until, reason, hits) VALUES "
      "('openai', 'gpt-5.5', 'api', NOW() + interval '30 minutes', 'api_key_rejected', 1), "
      "('openai', 'gpt-5.4', 'api', NOW() + interval '30 minutes', 'quota_exhausted', 1)");
  // Ties the cool-down to the key that was refused, so that storing can tell that key from a new
  // one.
  db_.Exec("UPDATE model_health SET key_fingerprint = $1 WHERE model = 'gpt-5.5'",
           qv::vault::Fingerprint("refused-key"));
  // The vault and the file hold the same value, so there is nothing to import even with overwrite.
  vault_.Put("global/OPENAI_API_KEY", "refused-key");
  config_.Set("OPENAI_API_KEY", "refused-key");
  EXPECT_THAT(Post("import-env", R"({"overwrite": true})").JSON()["unchanged"].Strings(),
              ElementsAre("OPENAI_API_KEY"));
  EXPECT_EQ(db_.Count("model_health WHERE cooling_until > NOW()"), 2) << "nothing was stored anew";
  // The .env's line is the refused key itself, so storing it ends nothing either.
  vault_.Put("global/OPENAI_API_KEY", "stored-meanwhile");
  EXPECT_THAT(Post("import-env", R"({"overwrite": true})").JSON()["imported"].Strings(),
              ElementsAre("OPENAI_API_KEY"));
  EXPECT_EQ(db_.Count("model_health WHERE cooling_until > NOW()"), 2) << "the refused key was stored again";

  // This value differs from the refused key, so importing it ends the cool-down of gpt-5.5, and
  // gpt-5.4 goes on waiting for its quota.
  config_.Set("OPENAI_API_KEY", "working-key");
  EXPECT_THAT(Post("import-env", R"({"overwrite": true})").JSON()["imported"].Strings(),
              ElementsAre("OPENAI_API_KEY"));
  EXPECT_EQ(db_.All<std::string>("SELECT model FROM model_health WHERE cooling_until > NOW()"),
            std::vector<std::string>{"gpt-5.4"});
}

TEST_F(VaultRoutesTest, ImportLeavesASecretThatItCannotOpen) {
  vault_.Put("global/GITEA_TOKEN", "sealed-earlier");
  config_.Set("GITEA_TOKEN", "from-file");
  // The secret was sealed under the earlier key, so after this change the vault cannot open it.
  config_.Set("VAULT_ENCRYPTION_KEY", "another key");
  vault_.Attach();
  // The spaces around the name are trimmed. The failed key keeps its line in the file although
  // blanking was asked for; otherwise its readable value would be lost.
  const json::Value result =
      Post("import-env", R"({"blank_env_file": true, "keys": [" GITEA_TOKEN "]})").JSON();
  EXPECT_EQ(result["success"], false);
  EXPECT_THAT(result["failed"].Members().Keys(), ElementsAre("GITEA_TOKEN"));
  EXPECT_EQ(InFile("GITEA_TOKEN"), "from-file");

  // Back on the earlier key, the secret opens with its old value, which shows that the import did
  // not write over it.
  config_.Set("VAULT_ENCRYPTION_KEY", "");
  vault_.Attach();
  EXPECT_EQ(Get("secrets/global/GITEA_TOKEN").JSON()["value"], "sealed-earlier");
}

TEST_F(VaultRoutesTest, ARenderIsListedAndAudited) {
  vault_.Put("global/A", "first-value");
  vault_.Put("env:prod/B", "second-value");
  // The global secret is rendered along with the one for prod, which makes two.
  EXPECT_EQ(Post("render", R"({"environment": "prod"})").JSON()["count"], 2);
  EXPECT_EQ(Get("rendered").JSON()["files"][0]["name"], "prod.env");
  EXPECT_EQ(Get("audit?limit=1").JSON()["count"], 1);
  // A limit that is no number is ignored, and the render is the newest entry for this secret.
  EXPECT_EQ(Get("audit?ref=global/A&limit=x").JSON()["entries"][0]["action"], "render");
  EXPECT_EQ(ServeWithoutDatabase(Register).Get("/internal/vault/audit").Body, "{\"entries\":[]}\n");

  // Without an environment and without the global secrets, nothing is left to render.
  EXPECT_EQ(Post("render", R"({"include_global": false})").Status, 400);
  // The quotes are part of the value. One secret that cannot be rendered stops the whole render,
  // and the answer names it.
  vault_.Put("global/C", "'quoted'");
  const test::ApiResponse refused = Post("render");
  EXPECT_EQ(refused.Refusal(), "422 some secrets cannot be rendered — nothing was written");
  EXPECT_EQ(refused.JSON()["unrenderable"][0]["ref"], "global/C");
}

}  // namespace
}  // namespace qv::api::vault
