#include <string>

#include "platform/settings/agents.h"
#include "platform/settings/store.h"
#include "support/database.h"
#include "support/matchers.h"

namespace qv::settings {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;
using testing::StartsWith;

class SettingsStoreTest : public testing::Test {
 protected:
  SettingsStoreTest() { db_.Exec("DELETE FROM settings"); }

  void Store(std::string_view key, std::string json) { test::Must(Set(ctx_, pool_, key, json::Raw{json})); }

  const Context ctx_ = Context::Background();
  test::Database db_;
  db::Pool* const pool_ = &db_.Pool();
};

TEST_F(SettingsStoreTest, TypedReadersCoerceWhatIsStored) {
  struct Case {
    const char* Stored;
    int64_t Int;
    bool Bool;
    const char* String;
  };
  for (const Case& c : {Case{"7.9", 7, true, "none"},
                        {"-3.7", -3, true, "none"},
                        {"0", 0, false, "none"},
                        {R"(" 1.2e1 ")", 12, false, " 1.2e1 "},
                        {R"("abc")", 5, false, "abc"},
                        {R"(" YES ")", 5, true, " YES "},
                        {R"("\"12\"")", 5, false, "12"},
                        {R"("\"open")", 5, false, "\"open"},
                        {"false", 5, false, "none"},
                        {"null", 5, true, "none"},
                        {"[0]", 5, true, "none"}}) {
    SCOPED_TRACE(c.Stored);
    Store("k", c.Stored);
    EXPECT_EQ(GetInt(ctx_, pool_, "k", 5), c.Int);
    EXPECT_EQ(GetBool(ctx_, pool_, "k", true), c.Bool);
    EXPECT_EQ(GetString(ctx_, pool_, "k", "none"), c.String);
  }
}

TEST_F(SettingsStoreTest, GetManyHoldsOnlyKeysWithAValue) {
  Store("ratio", R"("0.25")");
  Store("cleared", "null");
  Store("other", "1");
  const Values values = GetMany(ctx_, pool_, {"ratio", "cleared", "absent"});
  EXPECT_THAT(values.Stored.Keys(), ElementsAre("ratio"));
  EXPECT_EQ(values.Float("ratio", 1), 0.25);
  EXPECT_EQ(values.Int("absent", 3), 3);
}

TEST_F(SettingsStoreTest, OnlyTheStrictReadersReportAFailedRead) {
  EXPECT_OK(Set(ctx_, nullptr, "k", 1));
  EXPECT_THAT(GetE(ctx_, nullptr, "k"), FailsWith("settings: no database"));
  EXPECT_THAT(ReadPiPackages(ctx_, nullptr), IsOkAnd(IsEmpty()));
  EXPECT_THAT(ReadPiSandbox(ctx_, nullptr), IsOkAnd("auto"));

  db_.Exec("DROP TABLE settings");
  EXPECT_EQ(GetInt(ctx_, pool_, "k", 5), 5);
  EXPECT_THAT(SystemLLMStored(ctx_, pool_),
              FieldsAre(FieldsAre("anthropic", "claude-sonnet-latest", "max"), false));
  EXPECT_THAT(ReadPiSandbox(ctx_, pool_), FailsWith(StartsWith("the pi_sandbox setting is unreadable: ")));
}

TEST_F(SettingsStoreTest, VendorSwitchesLieOverTheDefaults) {
  Store("agent_vendors",
        R"({"pi": {"active": 1}, "openai": {"active": "no"}, "google": {}, "x": {"active": true}})");
  const AgentVendors vendors = ReadAgentVendors(ctx_, pool_);
  EXPECT_EQ(json::Encode(vendors), R"({"anthropic":{"active":true},"google":{"active":true},)"
                                   R"("openai":{"active":false},"pi":{"active":true}})");
  EXPECT_FALSE(vendors.Active("x"));
  EXPECT_EQ(vendors.Sole(), "");
}

TEST_F(SettingsStoreTest, SystemLLMFollowsTheSoleVendorUnlessOneIsStored) {
  Store("agent_vendors", R"({"anthropic": {"active": false}, "google": {"active": false}})");
  EXPECT_THAT(SystemLLMStored(ctx_, pool_), FieldsAre(FieldsAre("openai", "gpt-6-astra", "max"), false));

  Store("system_llm_vendor", R"("OpenAI")");
  Store("system_llm_model", R"(" m ")");
  Store("system_llm_mode", R"("api")");
  EXPECT_THAT(SystemLLMStored(ctx_, pool_), FieldsAre(FieldsAre("anthropic", "m", "api"), true));
}

TEST_F(SettingsStoreTest, SystemLLMOnPiNeedsAModelOfAnEndpoint) {
  Store("system_llm_vendor", R"("pi")");
  Store("system_llm_model", R"("a")");
  EXPECT_THAT(SystemLLMStored(ctx_, pool_).Config, FieldsAre("pi", "", "api"));
  Store("pi_endpoints", R"([{"id": "a"}, {"id": "b", "models": [{"id": "one"}, {"id": "two"}]}])");
  EXPECT_EQ(SystemLLMStored(ctx_, pool_).Config.Model, "b/one");
  Store("system_llm_model", R"("a/any/thing")");
  EXPECT_EQ(SystemLLMStored(ctx_, pool_).Config.Model, "a/any/thing");
}

TEST_F(SettingsStoreTest, PiSettingsOfTheWrongShape) {
  EXPECT_THAT(ReadPiPackages(ctx_, pool_), IsOkAnd(IsEmpty()));
  Store("pi_packages", R"([{"source": "npm:a@1.0.0", "enabled": true}])");
  EXPECT_THAT(ReadPiPackages(ctx_, pool_), IsOkAnd(ElementsAre(FieldsAre("npm:a@1.0.0", true))));
  Store("pi_packages", "{}");
  EXPECT_THAT(ReadPiPackages(ctx_, pool_), FailsWith(StartsWith("the pi_packages setting is unreadable: ")));
  Store("pi_endpoints", R"([{"id": "a"}, {"id": 1}])");
  EXPECT_THAT(ReadPiEndpoints(ctx_, pool_), IsEmpty());
  Store("pi_sandbox", R"("Required")");
  EXPECT_THAT(ReadPiSandbox(ctx_, pool_), IsOkAnd("auto"));
  Store("pi_sandbox", R"("required")");
  EXPECT_THAT(ReadPiSandbox(ctx_, pool_), IsOkAnd("required"));
}

TEST_F(SettingsStoreTest, RotationProfilesComeDefaultFirst) {
  db_.Exec("DELETE FROM model_rotation_profiles");
  const json::Array steps = {RotationStep{"pi", "a/b", "api"}};
  db_.Insert("model_rotation_profiles", {{"name", "z"}, {"is_default", true}, {"steps", steps}});
  const int64_t id = db_.Insert("model_rotation_profiles", {{"name", "a"}, {"steps", steps}});
  const auto profiles = test::Must(ReadRotationProfiles(ctx_, pool_));
  EXPECT_THAT(profiles, ElementsAre(testing::Field(&RotationProfile::Name, "z"),
                                    FieldsAre(id, "a", false, ElementsAre(FieldsAre("pi", "a/b", "api")))));

  db_.Exec("UPDATE model_rotation_profiles SET steps = '[1]' WHERE id = $1", id);
  EXPECT_THAT(ReadRotationProfiles(ctx_, pool_),
              FailsWith(StartsWith(fmt::format("profile {} steps: ", id))));
}

}  // namespace
}  // namespace qv::settings
