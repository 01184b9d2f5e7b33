#include "api/setup/routes.h"

#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/collections.h"
#include "base/url.h"
#include "platform/config/config.h"
#include "platform/envfile/envfile.h"
#include "support/cluster.h"
#include "support/matchers.h"
#include "vault/service.h"
#include "vault/testing.h"

namespace qv::api::setup {
namespace {

using test::Must;
using ::testing::HasSubstr;

class SetupRoutesTest : public test::RouteTest {
 protected:
  test::ApiResponse Prepare(const json::Object& body) const {
    return api_.Post("/internal/setup/database", json::Encode(body));
  }

  static std::string URLInFile() {
    return FindOr(Must(envfile::Parse(config::EnvFilePath())), "DATABASE_URL");
  }

  const test::ApiClient api_ = Serve(Register);
};

using SetupRoutesUnixTest = SetupRoutesTest;

TEST_F(SetupRoutesTest, TheScanIsOpenInBothForms) {
  const test::ApiClient open = api_.WithoutToken();
  EXPECT_EQ(open.Get("/internal/setup/scan").JSON()["sections"].Items().size(), 8);
  const test::ApiResponse text = open.Get("/internal/setup/scan?format=markdown");
  EXPECT_EQ(text.Headers.Get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_THAT(text.Body, HasSubstr("propose_action vault_keygen"));
}

TEST_F(SetupRoutesTest, TheURLGoesWhereTheNextStartCanReadIt) {
  test::ScopedVault secrets(&db_.Pool());
  for (const auto& [key, value] :
       {std::pair("VAULT_BACKEND", "db"), std::pair("QUORVANTELISK_DESKTOP", "1")}) {
    config_.Set("DATABASE_URL", "postgresql://old");
    const test::ScopedEnv env(key, value);
    secrets.Attach();
    EXPECT_EQ(Prepare({{"database_url", db_.URL()}}).JSON()["stored_in"], ".env file") << key;
    EXPECT_EQ(URLInFile(), db_.URL());
  }
  EXPECT_EQ(Prepare({{"database_url", db_.URL()}}).JSON()["stored_in"], "secrets store (file)");
  EXPECT_EQ(URLInFile(), "");
  EXPECT_EQ(db_.Count("vault_secrets"), 0);
  qv::vault::Boot(log_.Logger());
  EXPECT_EQ(config::Current()->DatabaseURL, db_.URL());
}

TEST_F(SetupRoutesTest, RefusalsStoreNothing) {
  EXPECT_EQ(api_.Post("/internal/setup/database", "{").Refusal(), "422 invalid body");
  EXPECT_EQ(Prepare({}).Refusal(), "422 give an administrator login, the local login, or a database URL");
  const test::ApiResponse unreachable = Prepare({{"admin_url", "postgresql://root@127.0.0.1:1/x"}});
  EXPECT_EQ(unreachable.Status, 502);
  EXPECT_EQ(unreachable.JSON()["code"], "failed");
  EXPECT_EQ(URLInFile(), "");
}

TEST_F(SetupRoutesUnixTest, ProvisionsALoginThatCanUseOnlyItsOwnDatabase) {
  const test::Cluster cluster;
  const json::Value made = Prepare({{"admin_url", cluster.URL()}}).JSON();
  EXPECT_EQ(made["role"], "quorvantelisk");
  EXPECT_EQ(made["restart_required"], true);
  EXPECT_OK(test::OpenPool(URLInFile())->Exec(Context::Background(), "CREATE TABLE points (at vector(3))"));

  url::URL foreign = Must(url::Parse(URLInFile()));
  foreign.Path = "/postgres";
  EXPECT_EQ(Prepare({{"database_url", foreign.String()}}).JSON()["code"], "no_rights");
}

}  // namespace
}  // namespace qv::api::setup
