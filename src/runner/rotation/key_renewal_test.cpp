/*
 * Runs the renewal functions against a database in which models cool down and tasks are parked,
 * then reads back which cool-downs still run and which tasks are due. The fixture fills
 * model_health with refused keys and other reasons, and the tests add tasks, fingerprints or
 * configured keys. RenewRejectedKey is tried with names and values, RenewRejectedKeys with the
 * place that the worker takes its key from, and RenewChangedKeys as at a worker's start. The
 * database's state is judged along with the returned counts or the log.
 */
#include "runner/rotation/key_renewal.h"

#include <array>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "vault/keyring.h"

namespace qv::runner {
namespace {

using test::Must;
using ::testing::ElementsAre;

class KeyRenewalTest : public ::testing::Test {
 protected:
  // Three of the five cool-downs come from a refused key, under three different secrets. The other
  // two openai rows share a vendor with one of them but have another reason, so they must outlast
  // a new OpenAI key.
  KeyRenewalTest() {
    // The pi model `e/m` belongs to this endpoint by the id before its slash, which makes E_KEY
    // its secret.
    db_.SetSetting("pi_endpoints",
                   json::Raw{R"([{"id": "e", "base_url": "http://e.invalid", "api_key_ref": "E_KEY"}])"});
    Cool("openai", "gpt-5.5", "api", "api_key_rejected");
    Cool("openai", "gpt-5.5", "max", "quota_exhausted");
    Cool("openai", "gpt-5.4", "api", "infrastructure_error");
    Cool("anthropic", "claude-sonnet-4-6", "api", "api_key_rejected");
    Cool("pi", "e/m", "api", "api_key_rejected");
  }

  // Sets no fingerprint, so a test that compares keys has to write key_fingerprint itself; without
  // one, a key stored under the right name is enough to end the cool-down.
  void Cool(std::string_view vendor, std::string_view model, std::string_view billing,
            std::string_view reason) {
    db_.Exec(
        "INSERT INTO model_health (vendor, model, billing, cooling_until, reason, hits) "
        "VALUES ($1, $2, $3, NOW() + interval '30 minutes', $4, 1)",
        vendor, model, billing, reason);
  }

  // A task parked for half an hour, of which it was to wait 1800 s, with its job.
  int64_t Park(const json::Object& columns) {
    json::Object task = columns;
    task.Set("status", "queued");
    task.Set("quota_wait_s", 1800);
    const int64_t id = db_.InsertTask(task);
    const int64_t job = db_.Insert(
        "pgqueuer", {{"priority", 1}, {"status", "queued"}, {"entrypoint", "quorvantelisk-tasks"}});
    db_.Exec("UPDATE pgqueuer SET execute_after = NOW() + interval '30 minutes' WHERE id = $1", job);
    // The task keeps its job's id as text, hence the conversion here and the cast back to bigint
    // in Parked.
    db_.Exec("UPDATE tasks SET queue_job_id = $2 WHERE id = $1", id, std::to_string(job));
    return id;
  }

  // An ended cool-down drops out of the list whether its row is deleted or its time is moved back.
  // The sorting matters, as ElementsAre compares the order too.
  std::vector<std::string> Cooling() const {
    return db_.All<std::string>(
        "SELECT concat_ws(' ', vendor, model, billing) FROM model_health WHERE cooling_until > NOW() "
        "ORDER BY vendor, model, billing");
  }

  // "due" for a job that may start now, and the wait that its task counts.
  std::string Parked(int64_t task) const {
    // The wait left after waking depends on the seconds that passed, so 1 to 1799 reads as `some`.
    // An untouched task gives `waits 1800` and a woken one `due some`, while a count reset to 0
    // would read `due 0` and fail.
    return db_.Get<std::string>(
        "SELECT concat_ws(' ', CASE WHEN j.execute_after <= NOW() THEN 'due' ELSE 'waits' END, "
        "CASE WHEN t.quota_wait_s BETWEEN 1 AND 1799 THEN 'some' ELSE t.quota_wait_s::text END) "
        "FROM tasks t JOIN pgqueuer j ON j.id = t.queue_job_id::bigint WHERE t.id = $1",
        task);
  }

  const Context ctx_ = Context::Background();
  test::ScopedConfig config_;
  test::Database db_;
};

// Two of the five tasks wake: the one on the refused model and billing mode, and the one whose
// profile has that model as its second step. The other three are held back by their vendor, their
// billing mode or a suspended_reason.
TEST_F(KeyRenewalTest, TheStoredKeyEndsOnlyTheCooldownsOfItsOwnRefusalAndWakesWhatMayRunOnThem) {
  const int64_t on_codex =
      Park({{"agent_vendor", "openai"}, {"claude_model", "gpt-5.5"}, {"claude_mode", "api"}});
  const int64_t on_claude =
      Park({{"agent_vendor", "anthropic"}, {"claude_model", "claude-sonnet-4-6"}, {"claude_mode", "api"}});
  const int64_t subscribed =
      Park({{"agent_vendor", "openai"}, {"claude_model", "gpt-5.5"}, {"claude_mode", "max"}});
  // Waiting for its repository, which a key does not change.
  const int64_t behind_lock = Park({{"agent_vendor", "openai"},
                                    {"claude_model", "gpt-5.5"},
                                    {"claude_mode", "api"},
                                    {"suspended_reason", "repo_locked"}});
  // Its own model waits for its quota, but a later step of its profile is free now.
  const int64_t profiled =
      Park({{"agent_vendor", "openai"}, {"claude_model", "gpt-5.4"}, {"claude_mode", "api"}});
  // Takes any profile from the tasks filed so far, so that none of them can wake through a step of
  // one; the task under test gets its own below.
  db_.Exec("UPDATE tasks SET rotation_profile_id = NULL");
  const int64_t profile = db_.Insert("model_rotation_profiles", {{"name", "two"}, {"steps", json::Raw{R"([
      {"vendor": "openai", "model": "gpt-5.4", "billing": "api"},
      {"vendor": "openai", "model": "gpt-5.5", "billing": "api"}])"}}});
  db_.Exec("UPDATE tasks SET rotation_profile_id = $2 WHERE id = $1", profiled, profile);

  const KeyRenewal renewed = Must(RenewRejectedKey(ctx_, db_.Pool(), "OPENAI_API_KEY"));
  EXPECT_EQ(renewed.CooldownsEnded, 1);
  EXPECT_EQ(renewed.TasksWoken, 2);
  EXPECT_THAT(Cooling(), ElementsAre("anthropic claude-sonnet-4-6 api", "openai gpt-5.4 api",
                                     "openai gpt-5.5 max", "pi e/m api"));
  EXPECT_EQ(Parked(on_codex), "due some");
  EXPECT_EQ(Parked(on_claude), "waits 1800");
  EXPECT_EQ(Parked(subscribed), "waits 1800");
  EXPECT_EQ(Parked(behind_lock), "waits 1800");
  EXPECT_EQ(Parked(profiled), "due some");

  // Once ended, nothing is left to end; another name ends nothing.
  EXPECT_EQ(Must(RenewRejectedKey(ctx_, db_.Pool(), "OPENAI_API_KEY")).CooldownsEnded, 0);
  EXPECT_EQ(Must(RenewRejectedKey(ctx_, db_.Pool(), "CODEX_API_KEY")).CooldownsEnded, 0);
  EXPECT_EQ(Must(RenewRejectedKey(ctx_, db_.Pool(), "")).CooldownsEnded, 0);
}

TEST_F(KeyRenewalTest, ALongerCooldownThatARefusalWasMarkedOverHoldsOn) {
  // The provider's quota resets in three hours; a refusal marked since took over the reason.
  db_.Exec(
      "INSERT INTO model_health (vendor, model, billing, cooling_until, reason, hits) "
      "VALUES ('openai', 'gpt-5.3', 'api', NOW() + interval '3 hours', 'api_key_rejected', 2)");
  // The one that ends is the half-hour cool-down of gpt-5.5. The row of gpt-5.3 has the same
  // reason and secret but three hours to go, so the reason alone does not decide.
  EXPECT_EQ(Must(RenewRejectedKey(ctx_, db_.Pool(), "OPENAI_API_KEY")).CooldownsEnded, 1);
  EXPECT_THAT(Cooling(), ElementsAre("anthropic claude-sonnet-4-6 api", "openai gpt-5.3 api",
                                     "openai gpt-5.4 api", "openai gpt-5.5 max", "pi e/m api"));
}

TEST_F(KeyRenewalTest, APiEndpointsKeyIsTheSecretThatItNames) {
  const int64_t on_pi = Park({{"agent_vendor", "pi"}, {"claude_model", "e/m"}, {"claude_mode", "api"}});
  db_.Exec("UPDATE tasks SET rotation_profile_id = NULL");
  // Ends the openai cool-down but wakes nothing, since the parked task runs on pi. That is why
  // gpt-5.5 api is missing from the list below along with pi e/m.
  EXPECT_EQ(Must(RenewRejectedKey(ctx_, db_.Pool(), "OPENAI_API_KEY")).TasksWoken, 0);
  const KeyRenewal renewed = Must(RenewRejectedKey(ctx_, db_.Pool(), "E_KEY"));
  EXPECT_EQ(renewed.CooldownsEnded, 1);
  EXPECT_EQ(renewed.TasksWoken, 1);
  EXPECT_THAT(Cooling(),
              ElementsAre("anthropic claude-sonnet-4-6 api", "openai gpt-5.4 api", "openai gpt-5.5 max"));
  EXPECT_EQ(Parked(on_pi), "due some");
}

TEST_F(KeyRenewalTest, TheRefusedKeyStoredAgainEndsNothing) {
  struct Case {
    std::string_view Vendor, Model, Name;
    std::optional<std::string> Stored;  // Else the key in effect.
    bool Ends;
  };
  const Case cases[] = {
      {"openai", "gpt-5.5", "OPENAI_API_KEY", "sk-refused", false},
      {"openai", "gpt-5.5", "OPENAI_API_KEY", "sk-working", true},
      {"openai", "gpt-5.5", "OPENAI_API_KEY", std::nullopt, false},  // The .env holds the refused key.
      // Pi's run gets the key inside a secret that holds a credential.
      {"pi", "e/m", "E_KEY", R"({"key": "sk-refused"})", false},
      {"pi", "e/m", "E_KEY", R"({"key": "sk-working"})", true},
  };
  // The key in effect, which is compared when a case passes no value. A passed value goes before
  // it: `sk-working` ends the cool-down although this key stays configured.
  config_.Set("OPENAI_API_KEY", "sk-refused");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.Vendor, c.Stored.value_or("(in effect)")));
    // Clears the rows of the fixture and of the case before, so that the update without a WHERE
    // below reaches this case's row alone.
    db_.Exec("DELETE FROM model_health");
    Cool(c.Vendor, c.Model, "api", "api_key_rejected");
    db_.Exec("UPDATE model_health SET key_fingerprint = $1", vault::Fingerprint("sk-refused"));
    EXPECT_EQ(Must(RenewRejectedKey(ctx_, db_.Pool(), c.Name, c.Stored)).CooldownsEnded, c.Ends ? 1 : 0);
  }
}

// The rows have no fingerprint here, so the outcome hangs on the key's source and on StoredValue,
// not on a comparison of keys.
TEST_F(KeyRenewalTest, AKeyStoredUnderANameThatTheWorkerTakesFromElsewhereEndsNothing) {
  struct Case {
    std::string_view Where;  // Where the worker takes OPENAI_API_KEY from.
    StoredValue Stored;
    int64_t Ended;
  };
  const Case cases[] = {
      {"store", StoredValue::kAnew, 1},
      {".env", StoredValue::kAnew, 0},
      {"environment", StoredValue::kAnew, 0},
      // An import of the .env stores the very key that the worker takes from it.
      {".env", StoredValue::kFromEnvFile, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Where);
    db_.Exec("DELETE FROM model_health");
    Cool("openai", "gpt-5.5", "api", "api_key_rejected");
    const int64_t parked =
        Park({{"agent_vendor", "openai"}, {"claude_model", "gpt-5.5"}, {"claude_mode", "api"}});
    db_.Exec("UPDATE tasks SET rotation_profile_id = NULL");
    // Made anew for each case, so that the source set for one is gone before the next.
    test::ScopedConfig config;
    if (c.Where == "store") config.SetVault("OPENAI_API_KEY", "sk-stored");
    if (c.Where == ".env") config.Set("OPENAI_API_KEY", "sk-in-the-file");
    if (c.Where == "environment") config.SetEnv("OPENAI_API_KEY", "sk-in-the-environment");

    const test::LogCapture log;
    RenewRejectedKeys(ctx_, &db_.Pool(), log.Logger(), std::array{std::string("OPENAI_API_KEY")}, c.Stored);
    EXPECT_EQ(db_.Count("model_health WHERE cooling_until > NOW()"), 1 - c.Ended);
    EXPECT_EQ(Parked(parked), c.Ended > 0 ? "due some" : "waits 1800");
    // The message has to appear exactly when nothing ended; this form returns no counts to check
    // instead.
    EXPECT_EQ(log.Contains("no cool-down of its refusal ends"), c.Ended == 0) << log.Text();
  }
}

TEST_F(KeyRenewalTest, AWorkerThatStartsWithAnotherKeyThanTheRefusedOneEndsItsCooldown) {
  db_.Exec("DELETE FROM model_health");
  struct Case {
    std::string_view Model;
    std::optional<std::string> Refused;  // The fingerprint that the refusal kept.
    bool Ends;
  };
  const Case cases[] = {
      {"gpt-5.5", vault::Fingerprint("sk-revoked"), true},
      {"gpt-5.4", vault::Fingerprint("sk-working"), false},  // The same key as refused.
      {"gpt-5.3", std::nullopt, false},                      // Which key was refused is not known.
  };
  std::map<std::string_view, int64_t> parked;
  for (const Case& c : cases) {
    Cool("openai", c.Model, "api", "api_key_rejected");
    // Without a fingerprint the row stays as Cool wrote it, like a refusal that did not keep its
    // key.
    if (c.Refused) {
      db_.Exec("UPDATE model_health SET key_fingerprint = $2 WHERE model = $1", c.Model, *c.Refused);
    }
    parked[c.Model] = Park({{"agent_vendor", "openai"}, {"claude_model", c.Model}, {"claude_mode", "api"}});
  }
  db_.Exec("UPDATE tasks SET rotation_profile_id = NULL");

  // No key at all ends nothing: the run would be refused again for want of one.
  EXPECT_EQ(Must(RenewChangedKeys(ctx_, db_.Pool())).CooldownsEnded, 0);

  // Now there is a key to compare. It differs from the `sk-revoked` that gpt-5.5 was refused with
  // and equals the one refused on gpt-5.4, so one cool-down ends and one task wakes.
  config_.Set("OPENAI_API_KEY", "sk-working");
  const KeyRenewal renewed = Must(RenewChangedKeys(ctx_, db_.Pool()));
  EXPECT_EQ(renewed.CooldownsEnded, 1);
  EXPECT_EQ(renewed.TasksWoken, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Model);
    EXPECT_EQ(Parked(parked[c.Model]), c.Ends ? "due some" : "waits 1800");
  }
  EXPECT_THAT(Cooling(), ElementsAre("openai gpt-5.3 api", "openai gpt-5.4 api"));
}

}  // namespace
}  // namespace qv::runner
