/*
 * Posts slash commands to the real route and compares the Markdown it answers with. A fixture
 * supplies the database, a configuration root on disk and fixed vendor probes, so the replies do
 * not depend on which vendors the host has. The second test builds its state step by step: the
 * restore record, the archives, a skill on disk and then its row in the database, and its checks
 * hold only in that order.
 */
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/assistant/backup_reply.h"
#include "api/assistant/routes.h"
#include "api/testing.h"
#include "assistant/chat/model.h"
#include "backup/testing.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "skills/format/testing.h"

namespace qv::api::assistant {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

class AssistantCommandTest : public test::RouteTest {
 protected:
  std::string Markdown(std::string_view command, std::string_view args = "") {
    // Expects a JSON answer that has a "markdown" string; refusals are checked through the client
    // directly instead.
    return api_
        .Post("/internal/assistant/command", json::Encode(json::Object{{"command", command}, {"args", args}}))
        .JSON()["markdown"]
        .String();
  }

  // Only the Anthropic command line counts as available. The probes are declared before the
  // client, so they are in place when it is built and outlast it.
  chat::ScopedProbes probes_{{.CLIAvailable = [](std::string_view v) { return v == "anthropic"; },
                              .APIKeyAvailable = [](std::string_view) { return false; },
                              .PiUsable = [](std::string_view) { return false; }}};
  test::ApiClient api_ = Serve(RegisterCommand);
};

TEST_F(AssistantCommandTest, UsageCountsTheVendorsAttemptsOfTheLastSevenDays) {
  // The first task names no vendor and its plain attempts count for Anthropic. The second runs on
  // OpenAI with Anthropic as its backup, so the backup flag of an event decides whose attempt it
  // was.
  const int64_t own = db_.InsertTask({{"agent_vendor", ""}});
  const int64_t other = db_.InsertTask({{"agent_vendor", "openai"}, {"backup_vendor", "anthropic"}});
  // The age is interval text that is taken off the database's own clock, so the test needs no
  // fixed date.
  const auto event = [&](int64_t task, std::string_view age, bool backup) {
    db_.Exec(
        "INSERT INTO task_events (task_id, event_type, payload, created_at) VALUES ($1, 'token_usage', "
        "jsonb_build_object('input', 1000, 'output', 20000, 'cache_read', 3, 'total', 21003, "
        "'backup_attempt', "
        "$2::boolean), now() - $3::interval)",
        task, backup, age);
  };
  event(own, "0 days", false);
  event(other, "0 days", true);
  // The OpenAI attempt must be left out, and so must the one from eight days ago below. That
  // leaves two attempts today and three in the week.
  event(other, "0 days", false);
  event(own, "6 days", false);
  event(own, "8 days", false);
  const std::string usage = Markdown("/usage");
  EXPECT_THAT(usage, testing::StartsWith(
                         "**Usage — Anthropic** (System LLM `claude-sonnet-latest`, billing `max`)\n\n"
                         "Task token spend on this host (Anthropic attempts):"));
  // Today is 2 × 21003 = 42006 tokens in total, shown as 42k, with 2 × 1000 input, 2 × 20000
  // output and 2 × 3 cache reads. The week adds the attempt from six days ago: 3 × 21003 = 63009,
  // shown as 63k.
  EXPECT_THAT(
      usage, HasSubstr("| today | 2 | 42k | 2000 | 40k | 6 |\n| last 7 days | 3 | 63k | 3000 | 60k | 9 |\n"));
}

TEST_F(AssistantCommandTest, BackupListsTheArchivesAndSkillsNeedTheirRegistration) {
  // The folder exists but is still empty, which is what brings up the "No backups" text.
  config_.Set("BACKUP_DIR", config_.Root().Mkdir("backups"));
  EXPECT_THAT(
      Markdown("/restore"),
      HasSubstr(
          "Upload the file and enter its passphrase in [Settings → Backup & Restore](/settings?area=backup) "
          "— never here: chat text goes to the AI provider. Here, stage the file on the host with "
          "`quorvantelisk-admin restore FILE --stage`, which asks for its passphrase in the "
          "terminal.\n\nNo backups in `"));
  // The finish time reads in the host's zone, which it names: by the zone's own abbreviation, else by the
  // offset that a rule of the C library gives, in a form that the C libraries of Linux and Windows both read.
  config_.Root().Write("backups/last-restore.json",
                       R"({"status": "ok", "archive": "a.zip", "finished_at": "2025-03-07T13:05:00Z"})");
  // The zone is saved before the loop changes it and handed back when the test ends, also when it
  // ends early, so that later tests in the process keep the host's zone.
  const ScopeExit restore([before = os::LookupEnv("TZ")] { os::MirrorToCLibrary("TZ", before); });
  // All four cases show the same instant, 13:05 UTC. In POSIX zone strings the sign is turned
  // round: "IST-5:30" lies east of UTC and gives 18:35, while "BRT3" lies three hours west and
  // gives 10:05.
  for (const auto& [tz, shown] :
       std::vector<std::pair<std::string, std::string>>{{"Europe/Berlin", "07 Mar 25 14:05 CET"},
                                                        {"UTC0", "07 Mar 25 13:05 UTC"},
                                                        {"IST-5:30", "07 Mar 25 18:35 +05:30"},
                                                        {"BRT3", "07 Mar 25 10:05 -03:00"}}) {
    const test::ScopedEnv zone("TZ", tz);
    os::MirrorToCLibrary("TZ", tz);  // As a worker started with it would see it.
    EXPECT_THAT(Markdown("/restore"), HasSubstr("Last restore: `a.zip` — **ok** (" + shown + ")\n\n")) << tz;
  }
  os::Remove(config_.Root().Path("backups/last-restore.json")).Ignore();
  ::tzset();
  // A file that is no archive is still listed, with a dash for its origin and its size of 9 bytes.
  config_.Root().Write("backups/quorvantelisk-backup-old.zip", "not a zip");
  const std::string listed = Markdown("/backups");
  EXPECT_THAT(
      listed,
      HasSubstr(
          "| backup | from | contents | size |\n|---|---|---|---|\n| `quorvantelisk-backup-old.zip` | —, "));
  EXPECT_THAT(listed, HasSubstr("| 9 B |"));
  const std::vector<backup::Member> env{{.Name = "env/.env", .Data = "INTERNAL_API_TOKEN=x\n"}};
  backup::WriteTestArchive(config_.Root().Path("backups/open.zip"), "", env);
  backup::WriteTestArchive(config_.Root().Path("backups/sealed.zip"), "a long passphrase", env);
  const std::string marked = Markdown("/backup");
  // The table's row of an archive, found by its name.
  const auto row_of = [&](std::string_view name) {
    // The match includes the backticks and the cell border, so a name that merely appears in
    // another cell is not taken. Without a match the result is an empty string.
    for (const std::string_view line : Split(marked, "\n")) {
      if (line.starts_with(fmt::format("| `{}` | ", name))) return std::string(line);
    }
    return std::string();
  };
  EXPECT_THAT(row_of("open.zip"), HasSubstr(" — **no passphrase** | ")) << marked;
  // The first matcher makes a missing row fail, since the negated one alone would accept the empty
  // string from row_of.
  EXPECT_THAT(row_of("sealed.zip"), AllOf(HasSubstr(" | "), Not(HasSubstr("no passphrase")))) << marked;
  // Units step at 1024, and only whole bytes go without a decimal: 1572864 / 1048576 is 1.5 MiB.
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1024), "1.0 KiB");
  EXPECT_EQ(HumanBytes(1572864), "1.5 MiB");
  EXPECT_EQ(HumanBytes(int64_t{1} << 30), "1.0 GiB");

  // The skill is only on disk so far. It can be listed and shown, in any letter case, but not run,
  // because running needs the id of a database row.
  test::WriteSkill(config_.Root(), "skills/deploy");
  EXPECT_THAT(Markdown("/skills"), HasSubstr("| `/deploy` | "));
  EXPECT_THAT(Markdown("/skills"), HasSubstr("| — | not synced |\n\n1 skill(s). `/skill show <name>`"));
  EXPECT_THAT(Markdown("/skill", "show DEPLOY"), testing::StartsWith("### /deploy\n"));
  EXPECT_EQ(Markdown("/skill", "run deploy"),
            "\"deploy\" is not registered yet — press Sync on the Skills page first; here, register it with "
            "`POST /internal/skills/sync`");
  const int64_t id = db_.Insert("skills", {{"name", "deploy"}, {"path", "skills/deploy"}, {"enabled", true}});
  // Each argument splits at its first "=", so "a=x=y" gives the key a and the value "x=y". The
  // keys come out sorted, whatever order they were typed in, and the link carries the same object
  // percent-encoded.
  EXPECT_EQ(
      Markdown("/skill", "run deploy b=2 a=x=y"),
      fmt::format(
          "[Open the New Task form for /deploy](/tasks/new?skillId={}&skillParams=%7B%22a%22%3A%22x%3Dy%22%2C"
          "%22b%22%3A%222%22%7D) — prefilled, nothing is submitted until you press Create.\n\nHere, file the "
          "task with `POST /api/tasks` of the stand-in, with a `repo_id` if it works on a repository, and "
          "queue it with `POST /api/tasks/{{id}}/enqueue`; nothing is filed until you do:\n\n```json\n{{\n  "
          "\"task_type\": \"skill\",\n  \"title\": \"/deploy\",\n"
          "  \"skill_id\": {},\n  \"skill_params\": {{\n    \"a\": \"x=y\",\n    \"b\": \"2\"\n  }}\n}}\n```",
          id, id));
  // An argument with nothing before its "=" has no key and is refused.
  EXPECT_EQ(Markdown("/skill", "run deploy =1"), "arguments are key=value, got \"=1\"");
  EXPECT_EQ(Markdown("/skill", "search nothing-like-this"), "No skill matches \"nothing-like-this\".");
  EXPECT_EQ(Markdown("/skill", "show none"), "no skill named \"none\"");
  EXPECT_EQ(Markdown("/skill", "frob"), "unknown /skill subcommand \"frob\" — try list, show or run");
  EXPECT_EQ(api_.Post("/internal/assistant/command", "[").Refusal(), "422 invalid body");
  // Only the first 64 KiB are read, and a longer command is cut there and refused as any that does not parse.
  const std::string longer =
      json::Encode(json::Object{{"command", "/help"}, {"args", std::string(64 << 10, 'x')}});
  // The argument alone fills the 64 KiB, so the cut takes off the end of the JSON.
  EXPECT_EQ(api_.Post("/internal/assistant/command", longer).Refusal(), "422 invalid body");
  EXPECT_EQ(api_.WithoutToken().Post("/internal/assistant/command", "{}").Status, 401);
}

}  // namespace
}  // namespace qv::api::assistant
