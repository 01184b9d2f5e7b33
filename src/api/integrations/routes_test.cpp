/*
 * Exercises the integration routes over a test database, with rows inserted directly by the
 * fixture. No tracker is contacted: the test and sync cases stop at a missing credential or a
 * disabled integration, and the others read kinds, ids and history.
 */
#include "api/integrations/routes.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "api/testing.h"
#include "vault/testing.h"

namespace qv::api::integrations {
namespace {

// The rows describe an Azure DevOps project. A test passes only the columns that it cares about.
class IntegrationRoutesTest : public test::RouteTest {
 protected:
  int64_t Integration(json::Object columns = {}) const {
    json::Object row{{"kind", "azure_devops"},
                     {"name", "Boards"},
                     {"slug", "boards"},
                     {"base_url", "https://dev.example/org"},
                     {"project", "Shop"}};
    // Merged last, so the caller's columns override the defaults of the same name.
    row.Merge(columns);
    return db_.Insert("integrations", row);
  }

  // Set up with no secrets of its own, so the reference vault:global/GONE used below leads
  // nowhere.
  test::ScopedSecrets secrets_;
  const test::ApiClient api_ = Serve(Register);
};

TEST_F(IntegrationRoutesTest, KindsNeedNoDatabase) {
  const json::Value kinds =
      ServeWithoutDatabase(Register).Get("/internal/integrations/kinds").JSON()["kinds"];
  ASSERT_EQ(kinds.Items().size(), 1U);
  EXPECT_EQ(kinds[0]["id"], "azure_devops");
  EXPECT_EQ(kinds[0]["key_prefix"], "ADO");
}

// Walks through the refusals in the order in which the handler makes them: a bad id, an unknown
// row, no database.
TEST_F(IntegrationRoutesTest, TheIdIsCheckedFirst) {
  for (const char* id : {"abc", "0", "-3"}) {
    EXPECT_EQ(api_.Post(fmt::format("/internal/integrations/{}/sync", id)).Refusal(),
              "400 id must be a positive integer")
        << id;
  }
  // No row has been inserted, so both ids are unknown. The second does not fit in 32 bits and must
  // still come back as 404, not as a query error.
  for (const char* id : {"4", "99999999999"}) {
    EXPECT_EQ(api_.Get(fmt::format("/internal/integrations/{}/runs", id)).Refusal(),
              "404 integration not found");
  }
  EXPECT_EQ(ServeWithoutDatabase(Register).Post("/internal/integrations/4/preview").Refusal(),
            "503 database not configured");
  // Integration 4 does not exist either, yet the answer is 401, so the token is checked before the
  // handler looks for the row.
  EXPECT_EQ(api_.WithoutToken().Post("/internal/integrations/4/sync").Status, 401);
}

// A null token, a blank one and a reference to a vault entry that does not exist must all read as
// no token stored. The connection test reports that with 200 and ok false, the sync with 502.
TEST_F(IntegrationRoutesTest, AMissingCredentialFailsTheTestAndTheSync) {
  for (const json::Value& token : {json::Value(), json::Value("  "), json::Value("vault:global/GONE")}) {
    // Leaves one integration per round, so the rows of earlier rounds cannot interfere.
    db_.Exec("DELETE FROM integrations");
    const int64_t id = Integration({{"token", token}});
    const test::ApiResponse tested = api_.Post(fmt::format("/internal/integrations/{}/test", id));
    EXPECT_EQ(tested.JSON(),
              (json::Object{{"ok", false}, {"error", "no personal access token stored for this connector"}}))
        << json::Encode(token);
    // The unreadable body is not what gets refused: the sync goes on with default filters and
    // fails on the credential.
    const test::ApiResponse synced = api_.Post(fmt::format("/internal/integrations/{}/sync", id), "not json");
    EXPECT_EQ(synced.Refusal(), "502 no personal access token stored for this connector");
  }
  // A sync that fails for want of a credential leaves no entry in the history.
  EXPECT_EQ(db_.Count("integration_syncs"), 0);
}

TEST_F(IntegrationRoutesTest, ADisabledIntegrationAnswersWithItsEmptyResult) {
  // A token is stored here, so the disabled flag is the only reason left to fail.
  const int64_t id = Integration({{"enabled", false}, {"token", "pat-0123456789"}});
  const test::ApiResponse synced = api_.Post(fmt::format("/internal/integrations/{}/sync", id));
  EXPECT_EQ(synced.Refusal(), R"(502 connector "Boards" is disabled)");
  // The refusal still carries a full result with every count at zero, because the route sends the
  // result beside the error.
  EXPECT_EQ(synced.JSON()["result"], (json::Object{{"integration_id", id},
                                                   {"dry_run", false},
                                                   {"target", ""},
                                                   {"fetched", 0},
                                                   {"created", 0},
                                                   {"updated", 0},
                                                   {"skipped", 0},
                                                   {"failed", 0},
                                                   {"items", json::Array()}}));
}

TEST_F(IntegrationRoutesTest, HistoryIsCappedAtFifty) {
  const int64_t id = Integration();
  // Inserts 60 runs, more than the cap of 50, so that the cap shows. One of them has the array [1]
  // as its detail instead of an object. The jsonb cast on the first branch of the CASE gives the
  // other branch its type.
  db_.Exec(
      "INSERT INTO integration_syncs (integration_id, trigger, detail) "
      "SELECT $1, 'manual', CASE WHEN n = 1 THEN '[1]'::jsonb ELSE '{\"items\": []}' END "
      "FROM generate_series(1, 60) n",
      id);
  const std::string runs = fmt::format("/internal/integrations/{}/runs", id);
  // With no limit the route gives 10 runs; 500 is cut to 50 and 0 is raised to 1.
  EXPECT_EQ(api_.Get(runs).JSON()["count"], 10);
  EXPECT_EQ(api_.Get(runs + "?limit=500").JSON()["count"], 50);
  EXPECT_EQ(api_.Get(runs + "?limit=0").JSON()["count"], 1);
  const json::Value all = api_.Get(runs + "?limit=50").JSON();
  EXPECT_EQ(all["runs"][0]["detail"]["items"], json::Array());
  EXPECT_EQ(all["runs"][0]["trigger"], "manual");
}

}  // namespace
}  // namespace qv::api::integrations
