#include "assistant/commands/commands.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assistant/chat/model.h"
#include "assistant/commands/config.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(CommandArgsTest, SplitsLikeAShell) {
  EXPECT_THAT(SplitArgs(R"(a "b c" 'd e' "")").value(), ElementsAre("a", "b c", "d e", ""));
  EXPECT_THAT(SplitArgs(R"(x\y "q\"q" 'a\')").value(), ElementsAre("x\\y", "q\"q", "a\\"));
  EXPECT_THAT(SplitArgs("a\rb  c").value(), ElementsAre("a\rb", "c"));
  EXPECT_TRUE(SplitArgs("   ").value().empty());
  EXPECT_EQ(SplitArgs("a 'open").error().Message(), "unterminated quote in the command");
}

TEST(CommandMaskTest, HidesCredentialsAndSecretNames) {
  const test::ScopedSecrets secrets{{"global/TOKEN", "s3cr3t-value"}};
  EXPECT_EQ(MaskSecrets("Authorization: Bearer abcdefgh123"), "Authorization: Bearer ••••");
  EXPECT_EQ(MaskSecrets("GITHUB_TOKEN=ghp_x1 other"), "GITHUB_TOKEN=•••• other");
  EXPECT_EQ(MaskSecrets(R"(DB_PASSWORD: "two words")"), "DB_PASSWORD: ••••");
  EXPECT_EQ(MaskSecrets("api_key=plain"), "api_key=plain");
  EXPECT_EQ(MaskSecrets("the s3cr3t-value"), "the [global/TOKEN]");
  EXPECT_EQ(MDCell("a|b\nc"), "a\\|b c");
  EXPECT_EQ(MDCell(std::string(161, 'x')), std::string(160, 'x') + "…");
  EXPECT_EQ(CapOutput(std::string(12001, 'o')), std::string(12000, 'o') + "\n…(truncated)");
}

TEST(CommandUsageTest, CountsAreShort) {
  EXPECT_EQ(HumanCount(9999), "9999");
  EXPECT_EQ(HumanCount(12345), "12k");
  EXPECT_EQ(HumanCount(15678), "16k");
  EXPECT_EQ(HumanCount(999999), "1000k");
  EXPECT_EQ(HumanCount(2345678), "2.3M");
}

TEST(CommandConfigTest, JSONEditsNestAndParseTheirValues) {
  EXPECT_EQ(EditJSONConfig("", "permissions.defaultMode", "plan").value(),
            "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}\n");
  EXPECT_EQ(EditJSONConfig("{}", "n", "30").value(), "{\n  \"n\": 30\n}\n");
  EXPECT_EQ(EditJSONConfig("{}", "n", "\"30\"").value(), "{\n  \"n\": \"30\"\n}\n");
  EXPECT_EQ(EditJSONConfig("{}", "n", "two words").value(), "{\n  \"n\": \"two words\"\n}\n");
  EXPECT_EQ(EditJSONConfig(R"({"a": "x"})", "a.b", "1").error().Message(),
            "`a` is not an object, so `a.b` cannot be set inside it");
  EXPECT_EQ(EditJSONConfig("{}", "x.y", std::nullopt).error().Message(), "`x.y` is not set");
  EXPECT_THAT(EditJSONConfig("{", "a", "1").error().Message(),
              testing::StartsWith("the settings file is not valid JSON"));
}

TEST(CommandConfigTest, TOMLEditsTopLevelLinesAndRefuseValuesOverSeveralLines) {
  EXPECT_EQ(EditTOMLConfig("", "model", "o3").value(), "\nmodel = \"o3\"\n");
  EXPECT_EQ(EditTOMLConfig("a = 1\n", "model", "o3").value(), "a = 1\n\nmodel = \"o3\"\n");
  EXPECT_EQ(EditTOMLConfig("a = 1\n[t]\nmodel = 2\n", "model", "[1, 2]").value(),
            "a = 1\nmodel = [1, 2]\n[t]\nmodel = 2\n");
  EXPECT_EQ(EditTOMLConfig("m = 1\nm = 2\n", "m", std::nullopt).value(), "m = 1\n");
  EXPECT_EQ(EditTOMLConfig("[t]\nm = 1\n", "m", std::nullopt).error().Message(), "`m` is not set");
  const std::string multi = "notes = \"\"\"\nline one\n\"\"\"\nlist = [\n  1,\n]\n";
  EXPECT_EQ(EditTOMLConfig(multi, "notes", "x").error().Message(),
            "`notes` spans several lines — edit it by hand");
  EXPECT_EQ(EditTOMLConfig(multi, "list", std::nullopt).error().Message(),
            "`list` spans several lines — edit it by hand");
  EXPECT_EQ(TOMLValue("say \"hi\"\n"), R"("say \"hi\"")");
  EXPECT_EQ(TOMLValue("-1.5"), "-1.5");
}

// A key written inside a value that never closes would be part of that value: the program would not read
// it, and /config would show it unmasked, so the edit is refused. A header inside a value is no header.
TEST(CommandConfigTest, TOMLEditsRefuseAFileWithAValueThatNeverCloses) {
  for (const std::string old : {"model = \"o3\"\nnotes = \"\"\"\nno end\n", "list = [\n  1,\n[t]\nx = 1\n"}) {
    EXPECT_THAT(EditTOMLConfig(old, "api_key", "sk-live-123").error().Message(),
                testing::HasSubstr("never closes — fix the file by hand first"))
        << old;
  }
  EXPECT_EQ(EditTOMLConfig("notes = \"\"\"\n[not a table]\n\"\"\"\n[t]\n", "api_key", "k").value(),
            "notes = \"\"\"\n[not a table]\n\"\"\"\napi_key = \"k\"\n[t]\n");
}

TEST(CommandConfigTest, ShowingMasksSecretsWholeValuesAndSecretTables) {
  EXPECT_EQ(
      MaskJSONConfig(R"({"apiKey": 7, "env": {"A": {"B": "x"}}, "my_token": "t", "name": "ok"})"),
      "{\n  \"apiKey\": 7,\n  \"env\": {\n    \"A\": {\n      \"B\": \"••••\"\n    }\n  },\n  \"my_token\": "
      "\"••••\",\n  \"name\": \"ok\"\n}");
  const std::string toml =
      "model = \"o3\"\napi_key = \"\"\"\nsk-live-123\n\"\"\"\n[mcp_servers.x.env]\nA = \"1\"\n[env]\nPATH = "
      "\"/x\"\n"
      "[other]\nkeep = 1";
  EXPECT_EQ(MaskTOMLConfig(toml),
            "model = \"o3\"\napi_key = \"••••\"\n[mcp_servers.x.env]\nA = \"••••\"\n[env]\nPATH = "
            "\"••••\"\n[other]\n"
            "keep = 1");
}

class CommandRunTest : public ::testing::Test {
 protected:
  Answer Run(std::string_view command, std::string_view args) {
    return RunCommand(Context::Background(), {.Log = logging::Default()}, command, args);
  }

  test::ScriptedAgent agent_;
  test::ScopedConfig config_{{"CLAUDE_BIN", agent_.Path()}};
  chat::ScopedProbes probes_{{.CLIAvailable = [](std::string_view v) { return v == "anthropic"; },
                              .APIKeyAvailable = [](std::string_view) { return false; },
                              .PiUsable = [](std::string_view) { return false; }}};
};

TEST_F(CommandRunTest, MCPRunsTheVendorsProgram) {
  agent_.Always(test::Script().Print("srv: Pending approval\nGH_TOKEN=abc\n"));
  const Answer list = Run(" /MCP ", "");
  ASSERT_TRUE(list.OK) << list.Markdown;
  EXPECT_EQ(list.Vendor, "anthropic");
  EXPECT_THAT(list.Markdown,
              testing::StartsWith("**MCP servers** — Anthropic CLI (`claude mcp list`)\n\n```\nsrv: "
                                  "Pending approval\nGH_TOKEN=••••\n```\n\n\"Pending approval\" comes"));
  EXPECT_TRUE(Run("/mcp", "remove srv").OK);
  EXPECT_TRUE(Run("/mcp", "add web https://x.example extra").OK);
  EXPECT_TRUE(Run("/mcp", "add tool npx -y server").OK);
  const std::vector<test::AgentCall> calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_THAT(calls[1].Args, ElementsAre("mcp", "remove", "--scope", "user", "srv"));
  EXPECT_THAT(calls[2].Args, ElementsAre("mcp", "add", "--scope", "user", "--transport", "http", "web",
                                         "https://x.example"));
  EXPECT_THAT(calls[3].Args,
              ElementsAre("mcp", "add", "--scope", "user", "tool", "--", "npx", "-y", "server"));
  EXPECT_EQ(Run("/mcp", "add \"a b\" x").Markdown,
            "\"a b\" is not a valid MCP server name (letters, digits, `-`, `_`, `.`)");
  EXPECT_THAT(Run("/mcp", "get").Markdown, testing::StartsWith("Usage: `/mcp [list]`"));
  EXPECT_EQ(Run("//mcp", "").Markdown,
            "unknown command \"//mcp\" — try /mcp, /usage, /config, /skill, /backup or /restore");
  EXPECT_EQ(Run("/mcp", "get 'x").Markdown, "unterminated quote in the command");

  agent_.Always(test::Script().PrintErr("no such server").Exit(2));
  EXPECT_EQ(Run("/mcp", "get srv").Markdown, "`claude mcp get srv` exited 2:\n\n```\nno such server\n```");
}

TEST_F(CommandRunTest, ConfigShowsAndEditsTheSettingsFile) {
  const test::ScopedEnv dir("CLAUDE_CONFIG_DIR", config_.Root().Path("claude"));
  EXPECT_THAT(Run("/config", "").Markdown,
              HasSubstr("(the file does not exist yet — `/config set` creates it)"));
  // The program that CLAUDE_BIN names, which runs, not the one of that name on the PATH.
  EXPECT_THAT(Run("/config", "").Markdown, HasSubstr(fmt::format("- CLI binary: `{}`\n", agent_.Path())));
  const Answer set = Run("/settings", "set permissions.defaultMode plan");
  ASSERT_TRUE(set.OK) << set.Markdown;
  EXPECT_FALSE(os::Exists(config_.Root().Path("claude/settings.json.bak")));
  EXPECT_TRUE(Run("/config", "set env.TOKEN hidden-value").OK);
  EXPECT_EQ(config_.Root().Read("claude/settings.json.bak"),
            "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}\n");
  const Answer shown = Run("/config", "get");
  EXPECT_THAT(shown.Markdown, HasSubstr("\"TOKEN\": \"••••\""));
  EXPECT_THAT(shown.Markdown, Not(HasSubstr("hidden-value")));
  EXPECT_TRUE(Run("/config", "unset env.TOKEN").OK);
  EXPECT_THAT(Run("/config", "unset a b").Markdown, testing::StartsWith("Usage: `/config`"));
  EXPECT_EQ(Run("/config", "set 'bad key' 1").Markdown, "\"bad key\" is not a valid key");

  // A settings file that cannot be read fails the command rather than showing anything.
  const test::ScopedEnv other("CLAUDE_CONFIG_DIR", config_.Root().Path("unreadable"));
  ASSERT_TRUE(os::MkdirAll(config_.Root().Path("unreadable/settings.json"), os::kPrivateDir));
  EXPECT_FALSE(Run("/config", "").OK);
}

}  // namespace
}  // namespace qv::commands
