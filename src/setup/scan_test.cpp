/*
 * Runs the setup scan against temporary configuration, databases, vaults and agent programs, and
 * compares the wording of single checks. Most tests change one thing, scan again through Found or
 * Fix, and expect the verdict to move, so the order of statements within a test matters. One test
 * calls ProviderChecks directly to choose the privilege level, and the last builds a report by
 * hand to test its verdict, Markdown and JSON. The expected strings are text that operators read,
 * so a change of wording in a section has to be repeated here.
 */
#include "setup/scan.h"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/llm/llm.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/config/config.h"
#include "platform/config/testing.h"
#include "setup/sections.h"
#include "skills/format/testing.h"
#include "support/database.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"
#include "vault/service.h"
#include "vault/testing.h"

namespace qv::setup {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each helper call runs a whole scan, so a setting changed between two calls shows in the second.
// Without a pool argument the scan sees no database, even if the test has opened one.
class ScanTest : public ::testing::Test {
 protected:
  // "status: detail" of a check in a fresh scan, or "" when there is no such check.
  static std::string Found(std::string_view id, db::Pool* pool = nullptr) {
    const SetupReport report = SetupScan(Context::Background(), pool);
    for (const SetupSection& section : report.Sections) {
      for (const SetupCheck& check : section.Checks) {
        // Joins status and detail so that one comparison covers both, as in "warn: not set".
        if (check.ID == id) return fmt::format("{}: {}", ToJSON(check.Status), check.Detail);
      }
    }
    return {};
  }

  // The fix of a check in a fresh scan.
  static std::string Fix(std::string_view id, db::Pool* pool = nullptr) {
    // The loop keeps the temporary report alive, because Sections is a member of it.
    for (const SetupSection& section : SetupScan(Context::Background(), pool).Sections) {
      for (const SetupCheck& check : section.Checks) {
        if (check.ID == id) return check.Fix;
      }
    }
    // A check without a fix gives the same empty string as an absent check.
    return {};
  }

  // GoogleTest builds a new fixture for each test, so each starts with its own configuration.
  test::ScopedConfig config_;
};

// Climbs one stage at a time: no pool, a pool that cannot connect, a database without a schema, a
// full schema, and a registered repository.
TEST_F(ScanTest, TheDatabaseIsCheckedAsFarAsItGoes) {
  EXPECT_EQ(Found("db_connection"), "missing: no connection — DATABASE_URL is not set");
  // Nothing is expected to listen on port 1, so the pool opens while its connection fails.
  const auto unreachable = test::OpenPool("postgresql://app@127.0.0.1:1/x");
  EXPECT_THAT(Found("db_connection", unreachable.get()), StartsWith("missing: the pool exists but"));

  const test::Database empty(test::Database::kEmpty);
  EXPECT_THAT(Found("db_schema", &empty.Pool()), StartsWith("missing: the database is empty"));
  // Without a schema the repository check is left out, not reported as a problem.
  EXPECT_EQ(Found("repos", &empty.Pool()), "");

  const test::Database db;
  EXPECT_THAT(Found("db_connection", &db.Pool()), StartsWith("ok: connected to " + db.Name()));
  EXPECT_EQ(Found("repos", &db.Pool()), "warn: no active repository is registered");
  db.InsertRepo();
  EXPECT_EQ(Found("repos", &db.Pool()), "ok: 1 active");
}

// The same vault passes through its life here: no key, a working key, a lost key and a wrong key.
// Each step builds on the state left by the one before.
TEST_F(ScanTest, FollowsTheKeyFromAbsentToLost) {
  config_.Set("TELEGRAM_BOT_TOKEN", "bot-token");
  config_.Set("INTERNAL_API_TOKEN", "api-token");
  EXPECT_THAT(Found("vault_key"), StartsWith("warn: no encryption key"));
  // Two secrets are already in plaintext, but there is no import advice while there is no key to
  // seal them with.
  EXPECT_EQ(Found("vault_import"), "");

  const test::Database db;
  test::ScopedVault secrets(&db.Pool());
  secrets.Put("global/GITEA_TOKEN", "gitea-token");
  // The token comes from the vault, and the missing URL is told in the detail without lowering the
  // status.
  EXPECT_EQ(Found("git_host"), "ok: Gitea (from vault) — but GITEA_URL is not set");
  // The names come out sorted, though TELEGRAM_BOT_TOKEN was set first. GITEA_TOKEN is not
  // counted, since it sits in the vault and not in .env.
  EXPECT_EQ(Found("vault_import"),
            "warn: 2 secret(s) still sit in .env in plaintext (INTERNAL_API_TOKEN, TELEGRAM_BOT_TOKEN)");
  // Whether the recovery key was saved is a database setting, so without a pool the check is
  // absent.
  EXPECT_EQ(Found("vault_recovery"), "");
  // The setting holds the fingerprint of the key that was confirmed. One that belongs to another
  // key must not count for the present key.
  db.SetSetting("recovery_key_saved", "another");
  EXPECT_THAT(Found("vault_recovery", &db.Pool()), StartsWith("warn"));
  db.SetSetting("recovery_key_saved", vault::Active()->GetKeyring().Fingerprint());
  EXPECT_THAT(Found("vault_recovery", &db.Pool()), StartsWith("ok"));

  // The absent key was a warning while nothing was sealed. Now GITEA_TOKEN is stored, so the loss
  // blocks the installation, with a count of 1.
  secrets.LoseKey();
  EXPECT_EQ(Found("vault_key"), "missing: 1 secret(s) are stored but their encryption key is missing");
  // The key must be set before Attach, so that the vault is opened with it. A key is then loaded,
  // and the failure moves from vault_key to vault_undecryptable.
  config_.Set("VAULT_ENCRYPTION_KEY", "wrong");
  secrets.Attach();
  EXPECT_EQ(Found("vault_undecryptable"), "missing: 1 secret(s) cannot be decrypted with the loaded key");
}

// Starts with no usable vendor, makes OpenAI usable through a login, then gives Anthropic a key
// without its program.
TEST_F(ScanTest, AVendorNeedsAKeyOrItsProgram) {
  EXPECT_THAT(Found("vendor_any"), StartsWith("missing"));
  const test::ScriptedAgent agent;
  config_.Set("CODEX_BIN", agent.Path("codex"));
  // A subscription is usable only with its login.
  const test::TempDir codex_home;
  // An empty folder keeps a real login on the test machine from being found.
  config_.SetEnv("CODEX_HOME", codex_home.Path());
  EXPECT_EQ(Found("vendor_openai"),
            "warn: codex installed, but no OPENAI_API_KEY and no subscription login found");
  // An installed program with neither key nor login does not count as a usable vendor.
  EXPECT_THAT(Found("vendor_any"), StartsWith("missing"));
  // The presence of the file is enough here: its content is an empty JSON object.
  codex_home.Write("auth.json", "{}");
  EXPECT_THAT(Found("vendor_openai"), StartsWith("ok: codex installed, no OPENAI_API_KEY"));
  EXPECT_THAT(Found("vendor_openai"), HasSubstr("(login: " + codex_home.Path("auth.json") + ")"));
  EXPECT_EQ(Found("vendor_anthropic"), "warn: no ANTHROPIC_API_KEY and no claude CLI");
  EXPECT_EQ(Found("vendor_pi"),
            "warn: the pi CLI is not installed — the worker installs it on first use when it has egress");
  // The check for having no vendor at all disappears as soon as one is usable.
  EXPECT_EQ(Found("vendor_any"), "");
  // A usable OpenAI does not help the System LLM, whose choice here is still Anthropic.
  EXPECT_THAT(Found("system_llm"), StartsWith("missing: anthropic / "));

  config_.SetEnv("ANTHROPIC_API_KEY", "key");
  // The same key gives two verdicts: the vendor still lacks its program for agent runs, while the
  // System LLM can work with the key alone.
  EXPECT_THAT(Found("vendor_anthropic"), StartsWith("warn: ANTHROPIC_API_KEY set (from environment) but"));
  EXPECT_THAT(Found("system_llm"), StartsWith("ok"));
  // Found does not return titles, so the title is looked for in the Markdown.
  EXPECT_THAT(SetupScan(Context::Background(), nullptr).Markdown(Actions::kOmit),
              HasSubstr("] Google (Antigravity): "));
}

TEST_F(ScanTest, ClaudeCodeNeedsALoginForItsSubscriptionAndNoRootForEither) {
  const test::ScriptedAgent agent;
  config_.Set("CLAUDE_BIN", agent.Path("claude"));
  const test::TempDir claude_home;
  config_.SetEnv("CLAUDE_CONFIG_DIR", claude_home.Path());
  // Builds the Installation by hand, since a full scan would take Elevated from the process that
  // runs the tests. Pool and Vault stay null.
  const auto found = [](bool elevated) {
    Installation site{.Settings = config::Current(), .Elevated = elevated};
    for (const SetupCheck& check : ProviderChecks(Context::Background(), site)) {
      if (check.ID == "vendor_anthropic") return std::string(ToJSON(check.Status)) + ": " + check.Detail;
    }
    return std::string();
  };
  EXPECT_EQ(found(false), "warn: claude installed, but no ANTHROPIC_API_KEY and no subscription login found");

  config_.SetEnv("ANTHROPIC_API_KEY", "key");
  // The key serves one billing mode, so the status is already ok and the detail names the mode
  // that still lacks a login.
  EXPECT_EQ(
      found(false),
      "ok: claude installed, ANTHROPIC_API_KEY set (from environment) — usable in billing mode `api`; no "
      "subscription login found for billing mode `max`");
  // A token in the vault counts as a subscription login, although the login folder is still empty.
  config_.SetVault("CLAUDE_CODE_OAUTH_TOKEN", "login");
  EXPECT_EQ(found(false),
            "ok: claude installed, ANTHROPIC_API_KEY set (from environment) — usable in both billing modes "
            "(login: CLAUDE_CODE_OAUTH_TOKEN)");
  // Key and login are both present at this point, so a warning can come only from the elevated
  // flag.
  const std::string as_root = found(true);
  if (os::kWindows) {
    EXPECT_THAT(as_root, StartsWith("ok: "));
  } else {
    EXPECT_THAT(as_root, StartsWith("warn: "));
    EXPECT_THAT(as_root, HasSubstr("Claude Code will not run unattended as root"));
    EXPECT_THAT(as_root, HasSubstr("run the worker as an ordinary user, which `scripts/start` does"));
  }
}

// The System LLM is judged by what the vendor's own check finds: the program where the worker starts it from,
// the key in any tier, the subscription login.
TEST_F(ScanTest, TheSystemLLMNeedsWhatItsVendorCheckFinds) {
  // The expected texts are built from the choice in force, so a new default model does not break
  // the table.
  const std::string choice = [] {
    const auto chosen = llm::ReadSystemLLM(Context::Background(), nullptr);
    return fmt::format("{} / {}, billing {}", chosen.Vendor, chosen.Model, chosen.Mode);
  }();
  constexpr std::string_view kFails = ", so this panel and every system-LLM call will fail";
  enum class Key { kNone, kEnvironment, kVault };
  // The cases cover the program, its login and the key apart and together. The program alone is
  // missing, while the key alone is enough, and a login is tried only with the program it belongs
  // to.
  const struct {
    std::string_view Name;
    bool Installed;  // By the worker, into AGENT_CLI_DIR, not on PATH.
    bool Login;
    Key APIKey;
    std::string Expected;
  } cases[] = {
      {"nothing", false, false, Key::kNone,
       fmt::format("missing: {} — but that vendor has neither an API key nor its CLI installed{}", choice,
                   kFails)},
      {"the program alone", true, false, Key::kNone,
       fmt::format("missing: {} — but its claude CLI has no subscription login and there is no "
                   "ANTHROPIC_API_KEY{}",
                   choice, kFails)},
      {"the program and its login", true, true, Key::kNone, "ok: " + choice},
      {"the program and a stored key", true, false, Key::kVault, "ok: " + choice},
      {"the key alone", false, false, Key::kEnvironment, "ok: " + choice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Made anew for each case, so that a key or folder from one case cannot make the next one
    // pass.
    test::ScopedConfig config;
    const test::TempDir agents;
    const test::ScriptedAgent agent;
    // Put into the bin folder below AGENT_CLI_DIR, to prove that the check looks there too and not
    // just on PATH.
    if (c.Installed) agent.Install("claude", agents.Path("bin"));
    config.Set("AGENT_CLI_DIR", agents.Path());
    const test::TempDir claude_home;
    config.SetEnv("CLAUDE_CONFIG_DIR", claude_home.Path());
    if (c.Login) claude_home.Write(".credentials.json", "{}");
    if (c.APIKey == Key::kEnvironment) config.SetEnv("ANTHROPIC_API_KEY", "key");
    // The optional lets the vault exist only in the case that needs it, and yet live until the
    // scan below has run.
    std::optional<test::ScopedVault> secrets;
    if (c.APIKey == Key::kVault) secrets.emplace().Put("global/ANTHROPIC_API_KEY", "key");

    EXPECT_EQ(Found("system_llm"), c.Expected);
    // The vendor's check and the System LLM's agree on whether the program is there.
    EXPECT_EQ(Found("vendor_anthropic").contains("claude installed"), c.Installed)
        << Found("vendor_anthropic");
  }
}

// Checks that advice names what works in this installation. A fix keeps its general wording and
// then adds a sentence beginning with "Here," that gives the local way.
TEST_F(ScanTest, WhatItTellsIsTrueOfThisInstallation) {
  // Pi bills every run by the key of its endpoint, and has no subscription.
  EXPECT_THAT(Found("vendor_pi"), StartsWith("warn: the pi CLI is not installed"));
  const test::ScriptedAgent agent;
  config_.Set("PI_BIN", agent.Path("pi"));
  // No key is set, yet the status is ok, because Pi takes its credentials from its saved
  // endpoints.
  EXPECT_EQ(Found("vendor_pi"),
            "ok: pi installed — it runs in billing mode `api`, through the endpoints saved in the setting "
            "`pi_endpoints`");
  // An unset folder is a warning, whose fix says what serves here and which folder is used meanwhile.
  EXPECT_EQ(Found("worktree_dir"), "warn: not set");
  // The folder is computed from the current settings, so the advice must name the one really in
  // use.
  EXPECT_EQ(
      Fix("worktree_dir"),
      fmt::format("Set it on the Settings page. Here, set WORKTREE_DIR in .env; while it is not set, the "
                  "worker uses {}.",
                  config::Current()->WorktreeRoot()));
  EXPECT_EQ(Found("log_dir"), "warn: not set");
  EXPECT_THAT(Fix("log_dir"), StartsWith("Set it on the Settings page. Here, set LOG_DIR in .env;"));

  // A fix says its own words whole, though they name a page that is not here, and then what serves here.
  const auto here = [](std::string_view words, std::string_view then) {
    // The words must open the fix and be followed at once by " Here, ", while the second text may
    // stand anywhere. So here("Add one.", "POST") accepts "Add one. Here, use POST".
    return ::testing::AllOf(StartsWith(std::string(words) + " Here, "), HasSubstr(std::string(then)));
  };
  EXPECT_THAT(Fix("db_connection"),
              here("Fill in the Database card (host, port, user, password, database), Test Connection, then "
                   "restart the worker — connection settings are read once, at startup.",
                   "set DATABASE_URL in .env"));
  EXPECT_THAT(
      Fix("vault_key"),
      here("Generate and apply the key. Nothing else in Secrets works until this exists, and it must be "
           "generated only once — a second key orphans everything sealed with the first.",
           "`quorvantelisk-admin vault secure`"));
  EXPECT_THAT(Fix("system_llm"),
              here("Point Settings → System LLM at a vendor that is configured, or configure this one.",
                   "the settings `system_llm_vendor` and `system_llm_mode`"));
  EXPECT_THAT(
      Fix("vendor_anthropic"),
      here("Set the key on the Settings page, or log the CLI into its subscription on the worker host "
           "and use billing mode `max`.",
           "put the key in the worker's .env"));
  // A plaintext secret is needed for vault_import to appear, and the vault below for it to have
  // somewhere to go.
  config_.Set("TELEGRAM_BOT_TOKEN", "bot-token");
  const test::Database db;
  test::ScopedVault secrets(&db.Pool());
  EXPECT_THAT(Fix("vault_import", &db.Pool()),
              here("Move them into the secrets store: the \"Move secrets to the vault\" button on /setup, or "
                   "`quorvantelisk secure` on the host (creates the key if there is none), then restart. The "
                   "Secrets editor's Import works too.",
                   "`quorvantelisk-admin vault secure`"));
  EXPECT_THAT(Fix("vault_recovery", &db.Pool()),
              here("Show the recovery key on /setup, keep a copy somewhere safe (a password manager), and "
                   "confirm.",
                   "`POST /internal/vault/recovery-key` shows it"));
  EXPECT_THAT(Fix("repos", &db.Pool()),
              here("Add one on the Repositories page. A local folder needs only its path; a Gitea or GitHub "
                   "repo needs a clone URL and a token.",
                   "`POST /api/repos`"));
  // No fix sends the operator to a page without saying what serves here, nor to the installer.
  for (const SetupSection& section : SetupScan(Context::Background(), &db.Pool()).Sections) {
    // Goes through every check of this scan, so a new check that sends the reader to a page is
    // held to the same rule.
    for (const SetupCheck& check : section.Checks) {
      EXPECT_THAT(check.Fix, Not(HasSubstr("re-run the installer"))) << check.ID;
      for (const std::string_view page :
           {"Settings page", "Settings →", "/setup", " card", "Repositories page"}) {
        // A fix that names no page needs no local sentence.
        if (check.Fix.contains(page)) {
          EXPECT_THAT(check.Fix, HasSubstr(" Here, ")) << check.ID;
        }
      }
    }
  }
}

TEST_F(ScanTest, CountsLibrarySkillsAndNamesThoseOutside) {
  const test::TempDir home;
  // The home folder has another variable on Windows. Redirecting it keeps the skills of the real
  // user out of the result.
  config_.SetEnv(os::kWindows ? "USERPROFILE" : "HOME", home.Path());
  // Created as b before a, so the expected "a, b" shows that the names are sorted. The .git folder
  // must not be listed as a skill.
  for (const char* dir :
       {".claude/skills/b", ".claude/skills/a", ".claude/skills/.git", ".agents/skills/c"}) {
    home.Mkdir(dir);
  }
  test::WriteSkill(config_.Root(), "skills/own");
  // Counts the one skill written under the configured root. The three in the home folder are
  // reported by host_skills instead.
  EXPECT_THAT(Found("skills_catalog"),
              StartsWith("ok: 1 skills across the enabled libraries; the catalog is off"));
  EXPECT_THAT(Found("host_skills"),
              HasSubstr("sees claude (~/.claude/skills): a, b; codex/antigravity (~/.agents/skills): c — "));
}

TEST_F(ScanTest, WarnsOfADashboardOpenToTheNetwork) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "", "this machine only"},
      {"[::1]", "0", "this machine only"},
      {"0.0.0.0", "off", "sign-in is required"},
      {"0.0.0.0", "False", "anyone who can reach"}};
  for (const auto& [host, login, finding] : cases) {
    config_.Set("LISTEN_HOST", host);
    config_.Set("ENABLE_LOGIN_PAGE", login);
    EXPECT_THAT(Found("dashboard_access"), HasSubstr(finding)) << host << " " << login;
  }
  test::ScopedVault secrets;
  secrets.Put("global/ENABLE_LOGIN_PAGE", "true");
  EXPECT_THAT(Found("dashboard_access"), HasSubstr("sign-in is required"));
}

TEST_F(ScanTest, ProbesTheEnvFileWithoutLeavingATrace) {
  const test::TempDir dir;
  // The file does not exist yet, so writability is found by creating a probe beside it.
  test::ScopedEnv env("QUORVANTELISK_ENV_FILE", dir.Path(".env"));
  EXPECT_THAT(Found("env_file"), StartsWith("ok"));
  // Neither the probe nor a new .env may remain.
  EXPECT_TRUE(test::Must(os::ReadDir(dir.Path())).empty());
  // A folder in place of the file makes opening fail for a reason other than absence, so no probe
  // is tried and the path counts as not writable.
  dir.Mkdir(".env");
  EXPECT_THAT(Found("env_file"), StartsWith("missing"));
}

TEST(SetupReportTest, OnlyAMissingCheckBlocks) {
  SetupReport report{.Sections = {{"s",
                                   "Keys",
                                   {{"a", "A", CheckStatus::kOk, "fine"},
                                    {"b", "B", CheckStatus::kWarn, "none", "Make one.", "/x", "make"}}}},
                     .Environment = "prod",
                     .EnvPath = "/e",
                     .ScannedAt = "now"};
  EXPECT_EQ(
      report.Markdown(Actions::kShow),
      "## This deployment right now\n\n"
      "Scanned now · environment `prod` · config file `/e` (NOT WRITABLE)\n\n"
      "Nothing is blocking: every required piece is configured. The `TODO` items below are optional.\n\n"
      "### Keys — TODO\n"
      "- [OK] A: fine\n"
      "- [TODO] B: none → Make one. (screen: /x) [you can do this: propose_action make]");
  EXPECT_FALSE(report.Markdown(Actions::kOmit).contains("propose_action"));
  // A status that no check has is still listed, with 0.
  EXPECT_EQ(json::Encode(report.Counts()), R"({"missing":0,"ok":1,"warn":1})");

  // The verdict is worked out when it is asked for, so appending a section with a missing check
  // turns ready to false. The first section keeps its own status of warn.
  report.Sections.push_back({"t", "More", {{"c", "C", CheckStatus::kMissing, "gone"}}});
  EXPECT_THAT(json::Encode(report),
              StartsWith(R"({"ready":false,"sections":[{"id":"s","title":"Keys","status":"warn",)"));
}

}  // namespace
}  // namespace qv::setup
