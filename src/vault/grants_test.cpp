/*
 * Checks the grant rules on plain lists first, then runs the whole path against a test database
 * and vault, comparing the variables handed out with the log and the audit trail.
 */
#include "vault/grants.h"

#include <gmock/gmock.h>

#include "platform/config/testing.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "vault/audit.h"
#include "vault/testing.h"

namespace qv::vault {
namespace {

using test::Must;
using testing::_;
using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;
using testing::Pair;

TEST(GrantsTest, GrantsOnlyWhatBothListsName) {
  EXPECT_THAT(GrantIntersection({"K"}, {"global/K"}, "prod", 7), ElementsAre("global/K"));
  EXPECT_THAT(GrantIntersection({"K"}, {" K "}, "prod", 7), ElementsAre("env:prod/K"));
  EXPECT_THAT(GrantIntersection({"K", "K"}, {"K"}, "", 7), ElementsAre("global/K", "repo:7/K"));
  // Repository 8 and environment test are outside the scopes that K stands for here. The empty
  // entry and bad/K are in both lists, yet grant nothing because they expand to no reference.
  EXPECT_THAT(GrantIntersection({"repo:8/K", "env:test/K", "", "bad/K"}, {"K", "", "bad/K"}, "prod", 7),
              IsEmpty());
}

TEST(GrantsTest, HandsOutAndAuditsTheGrantedSecrets) {
  const Context ctx = Context::Background();
  test::ScopedConfig config;
  test::Database db;
  test::ScopedVault vault(&db.Pool());
  const test::LogCapture log;
  vault.Put("env:prod/URL", "prod");
  vault.Put("global/URL", "global");
  // K is granted as env:prod/K, the first allowed scope, before anyone looks whether it is stored.
  // It is not, so K stays unresolved although global/K has a value.
  vault.Put("global/K", "no fall-back");
  const int64_t repo = db.InsertRepo({{"allowed_secret_refs", json::Array{"URL", "K"}}});
  const int64_t task = db.InsertTask(
      {{"environment", "prod"}, {"secret_refs", json::Array{"global/URL", "env:prod/URL", "K"}}});
  const auto env = [&](int64_t task_id, int64_t repo_id) {
    return TaskSecretEnv(ctx, &db.Pool(), log.Logger(), task_id, repo_id);
  };

  EXPECT_THAT(env(db.InsertTask(), repo), IsEmpty());
  // The log accumulates over the test, so this check has to come before the calls that warn.
  EXPECT_FALSE(log.Contains("WARN"));
  EXPECT_THAT(env(task, repo + 1), IsEmpty());
  EXPECT_TRUE(log.Contains("its repo does not allow"));
  EXPECT_THAT(env(task + 100, repo), IsEmpty());
  EXPECT_TRUE(log.Contains("could not read the task's secret grant"));

  // Both URL references are granted, and global/URL sorts after env:prod/URL, so its value is the
  // one that remains.
  EXPECT_THAT(env(task, repo), ElementsAre(Pair("URL", "global")));
  EXPECT_TRUE(log.Contains("granted secrets could not be resolved"));
  // The latest read is listed first. K has no entry, since nothing was handed out for it.
  EXPECT_THAT(Transform(Must(ListAudit(ctx, db.Pool(), "", 0)), &AuditEntry::Ref),
              ElementsAre("global/URL", "env:prod/URL"));
  EXPECT_THAT(Must(ListAudit(ctx, db.Pool(), " env:prod/URL")),
              ElementsAre(FieldsAre(_, "read", fmt::format("task:{}", task),
                                    json::Value(json::Object{{"fingerprint", Fingerprint("prod")}}), _)));
}

}  // namespace
}  // namespace qv::vault
