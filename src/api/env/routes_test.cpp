/*
 * Drives the settings routes through a test client and checks where a saved value ends up: in the
 * .env file, in the vault or in neither. A test saves with a PUT, then compares the lists in the
 * answer with what the file, the vault and the loaded configuration hold. Whether a vault is
 * attached decides which store is expected, so the order in which a test changes config_, attaches
 * the vault and saves is part of what it checks.
 */
#include "api/env/routes.h"

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/collections.h"
#include "base/url.h"
#include "platform/config/config.h"
#include "platform/envfile/envfile.h"
#include "setup/database_url.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "vault/service.h"
#include "vault/testing.h"

namespace qv::api::env {
namespace {

using test::Must;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class EnvRoutesTest : public test::RouteTest {
 protected:
  // Decodes the answer whether the save was accepted or refused, so a test can look at "detail" as
  // well as at the lists of keys.
  json::Value Save(const json::Object& variables) const {
    return api_.Put("/internal/env", json::Encode(json::Object{{"variables", variables}})).JSON();
  }

  // "source|value|shadowed_by"
  std::string Shown(std::string_view key) const {
    // Fetched anew on each call, so changes made through config_ or the vault after the last look
    // are seen.
    const json::Value view = api_.Get("/internal/env").JSON();
    for (const json::Value& row : view["variables"].Items()) {
      if (row["key"] != key) continue;
      return fmt::format("{}|{}|{}", row["source"].String(), row["value"].String(),
                         row["shadowed_by"].String());
    }
    return "no such row";
  }

  // Parses the file on disk, which can differ from the loaded configuration until the settings are
  // applied.
  static std::string InFile(std::string_view key) {
    return FindOr(Must(envfile::Parse(config::EnvFilePath())), key);
  }

  // Asks the vault that is active at the call, so a test has to attach one first. A ref that holds
  // nothing gives a default Secret, which then fails the comparison.
  static vault::Secret InVault(std::string_view ref) {
    return Must(vault::Active()->Get(Context::Background(), ref)).value_or(vault::Secret());
  }

  const test::ApiClient api_ = Serve(Register);
};

// The vault wins over the file and the file over the environment, and the loser is named in
// shadowed_by. A secret shows its source but an empty value.
TEST_F(EnvRoutesTest, ShowsEachSourceButNoSecret) {
  test::ScopedVault secrets(&db_.Pool());
  secrets.Put("global/GITEA_TOKEN", "vault-secret");
  secrets.Put("global/GITEA_OWNER", "from-vault");
  secrets.Put("global/LISTEN_HOST", "0.0.0.0");
  config_.Set("GITEA_OWNER", "from-file");
  config_.Set("WEB_HOST", "10.0.0.1");
  config_.Set("GIT_USER_NAME", "File");
  config_.SetEnv("GIT_USER_NAME", "Env");
  config_.SetEnv("OPENAI_API_KEY", "env-secret");

  EXPECT_EQ(Shown("GITEA_TOKEN"), "vault||");
  EXPECT_EQ(Shown("GITEA_OWNER"), "vault|from-vault|file");
  EXPECT_EQ(Shown("LISTEN_HOST"), "file|10.0.0.1|");
  EXPECT_EQ(Shown("GIT_USER_NAME"), "file|File|env");
  EXPECT_EQ(Shown("OPENAI_API_KEY"), "env||");
  const test::ApiResponse answer = api_.WithoutToken().Get("/internal/env");
  // A setting with no value anywhere still has its row, as PGPORT does below, so the count does
  // not depend on what this test has set.
  EXPECT_EQ(answer.JSON()["variables"].Items().size(), 43);
  EXPECT_THAT(answer.Body,
              HasSubstr(R"({"key":"PGPORT","group":"PostgreSQL","label":"Port","type":"number",)"
                        R"("secret":false,"restart":true,"value":"","source":"","stored":false})"));
}

TEST_F(EnvRoutesTest, WithoutAKeySavesToTheFileAndAppliesOnRequest) {
  config_.Set("GITEA_TOKEN", "old-token");
  // The URL loses its outer spaces and takes in the separate password, whose "@" must become %40
  // or it would end the user part too early: app and p@ss give app:p%40ss@db. The blank token is
  // reported and leaves the old one in place.
  const json::Value saved = Save({{"DATABASE_URL", " postgresql://app@db/x "},
                                  {"PGPASSWORD", "p@ss"},
                                  {"GITEA_TOKEN", " "},
                                  {"WORKER_CONCURRENCY", "7"}});
  EXPECT_THAT(saved["ignored_blank"].Strings(), ElementsAre("GITEA_TOKEN"));
  EXPECT_EQ(InFile("GITEA_TOKEN"), "old-token");
  EXPECT_EQ(InFile("DATABASE_URL"), "postgresql://app:p%40ss@db/x");
  // Saving to the file leaves the loaded configuration alone: it is still 2 here and becomes 7
  // only with the apply below.
  EXPECT_EQ(config::Current()->WorkerConcurrency, 2);

  test::ScopedVault secrets(nullptr, test::ScopedVault::kNoKey);
  EXPECT_EQ(api_.Post("/internal/env/apply").JSON()["reloaded"], true);
  EXPECT_EQ(config::Current()->WorkerConcurrency, 7);
  // "many" is no number, so the reload has to fail with an answer that says so.
  Must(envfile::Write(config::EnvFilePath(), {{"WORKER_CONCURRENCY", "many"}}));
  EXPECT_THAT(api_.Post("/internal/env/apply").Refusal(), StartsWith("500 Failed to reload config: "));
}

TEST_F(EnvRoutesTest, WithAKeyMovesValuesIntoTheVault) {
  config_.Set("QUORVANTELISK_ENVIRONMENT", "prod");
  config_.Set("ANTHROPIC_API_KEY", "plain-key");
  test::ScopedVault secrets(&db_.Pool());
  secrets.PutHidden("env:prod/GITEA_TOKEN", "old-token");
  // GITEA_URL is stored at both levels, so clearing it has to remove both: if the global one
  // stayed, config::Get would still find "same".
  for (const char* ref :
       {"global/GITEA_URL", "env:prod/GITEA_URL", "global/GITEA_OWNER", "global/LOGIN_NAME"}) {
    secrets.Put(ref, "same");
  }

  // One save takes each path: a new value, one equal to the stored one, a blank that clears, a
  // blank that is ignored, and WEB_HOST, which goes to the file even with a vault attached.
  const json::Value saved = Save({{"ANTHROPIC_API_KEY", "new-key"},
                                  {"GITEA_TOKEN", "new-token"},
                                  {"GITEA_OWNER", "same"},
                                  {"GITEA_URL", ""},
                                  {"LOGIN_NAME", ""},
                                  {"PGHOST", "db"},
                                  {"WEB_HOST", "::1"}});
  EXPECT_THAT(saved["stored_in_vault"].Strings(), ElementsAre("ANTHROPIC_API_KEY", "GITEA_TOKEN", "PGHOST"));
  EXPECT_THAT(saved["unchanged_in_vault"].Strings(), ElementsAre("GITEA_OWNER"));
  EXPECT_THAT(saved["cleared_from_vault"].Strings(), ElementsAre("GITEA_URL"));
  EXPECT_THAT(saved["ignored_blank"].Strings(), ElementsAre("LOGIN_NAME"));
  EXPECT_THAT(saved["blanked_from_env_file"].Strings(), ElementsAre("ANTHROPIC_API_KEY"));
  // The plain key is blanked in the file once the vault has the new one, so no readable copy stays
  // behind.
  EXPECT_EQ(InFile("ANTHROPIC_API_KEY"), "");
  EXPECT_EQ(InFile("WEB_HOST"), "::1");
  // A value in the vault counts at once, without the apply that one in the file needs.
  EXPECT_EQ(config::Get("ANTHROPIC_API_KEY"), "new-key");
  EXPECT_EQ(config::Get("GITEA_URL"), "");
  EXPECT_EQ(InVault("global/PGHOST").Backend, "file");
  // The token already lived under env:prod, so it is replaced there and not added under global,
  // and it stays hidden.
  EXPECT_EQ(json::Encode(InVault("env:prod/GITEA_TOKEN").Metadata),
            R"({"ai_exposure":"hidden","group":"Gitea","label":"Access Token","source":"settings page"})");
}

TEST_F(EnvRoutesTest, WhatOpensTheDatabaseIsNeverKeptOnlyInsideIt) {
  config_.Set("VAULT_BACKEND", "db");
  test::ScopedVault secrets(&db_.Pool());
  // With the database as the vault's backend, the password would be needed to read the password,
  // so it stays in the file.
  EXPECT_THAT(Save({{"PGPASSWORD", "s3cr3t"}})["kept_in_env_file"].Strings(), ElementsAre("PGPASSWORD"));
  EXPECT_EQ(InFile("PGPASSWORD"), "s3cr3t");

  // Without its table the vault cannot store GITEA_OWNER, yet WEB_HOST still reaches the file: a
  // save can succeed in part, and "success" is false as soon as one key fails.
  db_.Exec("DROP TABLE vault_secrets");
  const json::Value saved = Save({{"GITEA_OWNER", "me"}, {"WEB_HOST", "::1"}});
  EXPECT_EQ(saved["success"], false);
  EXPECT_THAT(saved["updated"].Strings(), ElementsAre("WEB_HOST"));
  EXPECT_THAT(saved["failed"].Members().Keys(), ElementsAre("GITEA_OWNER"));
}

TEST_F(EnvRoutesTest, ASecretThatDoesNotOpenIsNotReplaced) {
  test::ScopedVault secrets(&db_.Pool());
  Save({{"GITEA_TOKEN", "sealed-earlier"}, {"DATABASE_URL", "postgresql://earlier/x"}});
  // Under another key the stored values no longer open. Both ways of writing must then leave them
  // alone: the save reports a failure and StoreDatabaseURL turns to the file.
  config_.Set("VAULT_ENCRYPTION_KEY", "another key");
  secrets.Attach();
  EXPECT_THAT(Save({{"GITEA_TOKEN", "new"}})["failed"]["GITEA_TOKEN"].String(),
              StartsWith("vault: cannot decrypt global/GITEA_TOKEN"));
  EXPECT_EQ(Must(qv::setup::StoreDatabaseURL(Context::Background(), "postgresql://new/x")), ".env file");

  config_.Set("VAULT_ENCRYPTION_KEY", "");
  secrets.Attach();
  // Both earlier values can be read again, which shows that neither attempt wrote over them.
  EXPECT_EQ(InVault("global/GITEA_TOKEN").Value, "sealed-earlier");
  EXPECT_EQ(InVault("global/DATABASE_URL").Value, "postgresql://earlier/x");

  // PGHOST is kept by the vault's file backend, so storing it works without the table.
  db_.Exec("DROP TABLE vault_secrets");
  EXPECT_THAT(Save({{"PGHOST", "db"}})["stored_in_vault"].Strings(), ElementsAre("PGHOST"));
}

TEST_F(EnvRoutesTest, NoKeyOrValueCanWriteAnotherLine) {
  test::ScopedVault secrets(&db_.Pool());
  const std::string before = config_.Root().Read(".env");
  // A line break or "=" in a key could set a second variable. One bad key refuses the whole save,
  // so the valid GITEA_OWNER beside it is not stored either.
  for (const char* key : {"X\nINTERNAL_API_TOKEN", "INTERNAL_API_TOKEN=x", ""}) {
    EXPECT_THAT(Save({{key, "mine"}, {"GITEA_OWNER", "me"}})["detail"].String(), StartsWith("invalid key"));
  }
  // WEB_HOST is written to the file, where the text after the line break would become a line of
  // its own.
  EXPECT_THAT(Save({{"WEB_HOST", "a\nINTERNAL_API_TOKEN=mine"}})["detail"].String(),
              StartsWith("Cannot write "));
  EXPECT_EQ(config_.Root().Read(".env"), before);
  EXPECT_EQ(db_.Count("vault_secrets"), 0);
  EXPECT_EQ(api_.Put("/internal/env").Body, "invalid body: EOF\n");
}

TEST_F(EnvRoutesTest, TestDBTellsARefusalFromNoAnswer) {
  const auto probe = [&](const json::Object& body) {
    return api_.Post("/internal/env/test-db", json::Encode(body)).JSON();
  };
  EXPECT_THAT(probe({{"database_url", db_.URL()}})["version"].String(), StartsWith("PostgreSQL"));

  const db::Endpoint target = db_.Pool().Config().Target();
  json::Object form{{"host", target.Host},
                    {"port", std::stoi(target.Port)},
                    {"user", target.User},
                    {"password", db_.Pool().Config().Get("password")},
                    {"database", target.Database}};
  const std::string address = target.Host + ":" + target.Port;
  EXPECT_EQ(probe(form)["target"], address);

  // The text must be taken whole as a database name. Read as connection options, it would send the
  // probe to another host.
  form.Set("database", "x host=other");
  const json::Value refused = probe(form);
  EXPECT_THAT(refused["error"].String(), HasSubstr(R"("x host=other" does not exist)"));
  // The server answered, so the error names the address reached and there is no list of hosts
  // tried.
  EXPECT_THAT(refused["error"].String(), EndsWith("(reached " + address + ")"));
  EXPECT_FALSE(refused.Has("tried"));

  // Nothing listens on this port, so the answer lists the hosts tried instead.
  const url::URL closed = Must(url::Parse(test::UnreachableURL()));
  const json::Value unanswered = probe({{"port", std::stoi(closed.Port())}});
  EXPECT_EQ(unanswered["ok"], false);
  EXPECT_THAT(unanswered["tried"].Strings(), ElementsAre(closed.Host));
}

}  // namespace
}  // namespace qv::api::env
