#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "os/fs.h"
#include "support/matchers.h"
#include "support/worker.h"

namespace qv::test {
namespace {

TEST(VaultTest, TheStrictRoutesAreClosedUntilThereIsAToken) {
  constexpr std::pair<std::string_view, std::string_view> kStrict[] = {
      {"PUT", "/internal/env"},
      {"POST", "/internal/env/apply"},
      {"POST", "/internal/env/test-db"},
      {"POST", "/internal/setup/database"},
      {"GET", "/internal/vault/secrets/global/A"},
      {"POST", "/internal/vault/reveal"},
      {"POST", "/internal/vault/recovery-key"},
      {"POST", "/internal/vault/restore-key"},
      {"POST", "/internal/vault/wipe"},
      {"POST", "/internal/vault/render"},
  };
  Worker worker({.WithDatabase = false, .Settings = {{"INTERNAL_API_TOKEN", ""}}});
  EXPECT_EQ(worker.Api().WithoutToken().Get("/internal/vault/secrets").Status, 200);
  for (const auto& [method, path] : kStrict) {
    EXPECT_EQ(worker.Api().Call(method, path).Status, 403) << path;
    EXPECT_EQ(worker.Api().WithoutToken().Call(method, path).Status, 403) << path;
  }

  worker.Configure({{"INTERNAL_API_TOKEN", std::string(Worker::kToken)}});
  worker.Restart();
  for (const auto& [method, path] : kStrict) {
    EXPECT_EQ(worker.Api().WithToken("wrong").Call(method, path).Status, 401) << path;
  }
  EXPECT_EQ(worker.Api().Post("/internal/env/apply").Status, 200);
}

TEST(VaultTest, ASecretOutlastsALostKey) {
  constexpr std::string_view kSecret = "/internal/vault/secrets/global/DEPLOY_TOKEN";
  Worker worker;
  const ApiClient api = worker.Api();
  const auto restore = [&](const json::Value& key) {
    return api.Post("/internal/vault/restore-key", json::Encode(json::Object{{"key", key}}));
  };
  ASSERT_EQ(
      api.Post("/internal/vault/secrets", R"({"name": "DEPLOY_TOKEN", "value": "s3cr3t-value"})").Status,
      200);
  EXPECT_EQ(api.Get(kSecret).JSON()["value"], "s3cr3t-value");
  const json::Value recovery = api.Post("/internal/vault/recovery-key").JSON();
  const std::string key_file = recovery["source"].String();
  const auto sealed = [&] { return worker.DB().Get<std::string>("SELECT value_enc FROM vault_secrets"); };
  const std::string envelope = sealed();
  EXPECT_FALSE(envelope.contains("s3cr3t"));

  Must(os::Remove(key_file));
  worker.Restart();
  EXPECT_EQ(api.Get("/internal/vault/status").JSON()["key_missing"], true);
  EXPECT_EQ(api.Get(kSecret).Status, 500);
  EXPECT_EQ(api.Post("/internal/vault/keygen").Status, 409);
  EXPECT_EQ(api.Post("/internal/vault/secrets", R"({"name": "DEPLOY_TOKEN", "value": "other"})").Status, 400);
  EXPECT_EQ(restore("not the key").Refusal(), "400 vault: that key does not open any stored secret");
  EXPECT_FALSE(os::Exists(key_file));

  EXPECT_EQ(restore(recovery["key"]).JSON()["key_fingerprint"], recovery["fingerprint"]);
  EXPECT_EQ(api.Get(kSecret).JSON()["value"], "s3cr3t-value");
  EXPECT_EQ(sealed(), envelope);
  EXPECT_FALSE(worker.Log().contains("s3cr3t") || worker.Log().contains(recovery["key"].String()));
  worker.Restart();
  EXPECT_EQ(api.Get(kSecret).JSON()["value"], "s3cr3t-value");
}

}  // namespace
}  // namespace qv::test
