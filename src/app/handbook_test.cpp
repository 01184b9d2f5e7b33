#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "app/routes.h"
#include "assistant/chat/turn.h"
#include "assistant/commands/commands.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "os/fs.h"
#include "scheduler/scheduler.h"
#include "setup/schema.h"
#include "support/matchers.h"
#include "support/source_path.h"

// Ask Agent takes the handbook for the truth and the operator acts on its answers, so a page may name no
// slash command, worker route, setting or script that this system lacks.
namespace qv::app {
namespace {

struct Named {
  std::string Page;
  std::string Text;  // What stands between backticks.
};

std::vector<Named> HandbookSpans() {
  static const Regex kSpan("`([^`\n]+)`");
  const std::string folder = test::SourcePath("docs/assistant");
  std::vector<Named> spans;
  for (const os::DirEntry& entry : test::Must(os::ReadDir(folder))) {
    if (!entry.Name.ends_with(".md")) continue;
    const std::string page = test::Must(os::ReadFile(path::Join(folder, entry.Name)));
    for (const RegexMatch& match : kSpan.FindAll(page)) spans.push_back({entry.Name, match.Str(1)});
  }
  return spans;
}

// The settings that docs/configuration.md describes, which the settings schema leaves to the .env file where
// they are for the operator alone (BACKUP_PASSPHRASE, PG_BIN_DIR).
StringSet DocumentedSettings() {
  static const Regex kKey("`([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)`");
  StringSet keys;
  for (const RegexMatch& match :
       kKey.FindAll(test::Must(os::ReadFile(test::SourcePath("docs/configuration.md"))))) {
    keys.insert(match.Str(1));
  }
  return keys;
}

// Whether the named path, with placeholders such as "{id}", "<name>" or "…", fits the route's pattern.
bool Fits(std::string_view named, std::string_view pattern) {
  const std::vector<std::string_view> have = Split(named, "/");
  const std::vector<std::string_view> want = Split(pattern, "/");
  const auto placeholder = [](std::string_view part) {
    return part.starts_with('{') || part.starts_with('<') || part == "…";
  };
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with("...}")) return have.size() > i;
    if (i >= have.size()) return false;
    if (have[i] != want[i] && !placeholder(have[i]) && !placeholder(want[i])) return false;
  }
  return have.size() == want.size();
}

// The words of a command as a page writes it, without its "/": a placeholder such as "<url | command args…>"
// is one word.
std::vector<std::string> CommandWords(std::string_view text) {
  static const Regex kWord(R"(<[^>]*>|[^ ]+)");
  std::vector<std::string> words;
  for (const RegexMatch& match : kWord.FindAll(TrimPrefix(text, "/"))) words.push_back(match.Str(0));
  return words;
}

// What the Ask panel would make of the command as the page writes it, with its subcommand and arguments:
// nothing when it knows it whole.
std::string CommandFault(std::string_view text) {
  const std::vector<std::string> words = CommandWords(text);
  const std::string& word = words.front();
  if (word == chat::kSetupCommand) return words.size() == 1 ? "" : "/setup takes no arguments";
  const commands::CommandKind kind = commands::KindOf(word);
  if (kind == commands::CommandKind::kUnknown) return "the Ask panel has no such command";
  if (words.size() == 1) return "";
  if (std::ranges::none_of(commands::kSubcommands,
                           [&](const commands::Subcommand& sub) { return sub.Kind == kind; })) {
    return fmt::format("/{} reads no arguments", word);
  }
  const commands::Subcommand* sub = commands::FindSubcommand(kind, words[1]);
  if (sub == nullptr) return fmt::format("/{} has no subcommand {}", word, words[1]);
  // A page may name the subcommand alone; once it gives arguments, they are to be enough.
  const size_t given = words.size() - 2;
  const bool open = words.back().ends_with("…") || words.back().ends_with("...");
  if (given == 0 || (open ? sub->MaxArgs == commands::kAnyArgs : sub->Takes(given))) return "";
  return fmt::format("/{} {} takes {} to {} arguments", word, words[1], sub->MinArgs,
                     sub->MaxArgs == commands::kAnyArgs ? "any number of" : std::to_string(sub->MaxArgs));
}

TEST(HandbookCommandsTest, ACommandIsCheckedWholeAgainstTheCommandTable) {
  for (const std::string_view known :
       {"/mcp", "/mcp list", "/mcp ask <server> <question>", "/mcp add <name> <url | command args…>",
        "/mcp remove", "/skill run <name> key=value …", "/skill show tidy", "/config set <key> <value>",
        "/usage", "/restore", "/setup"}) {
    EXPECT_EQ(CommandFault(known), "") << known;
  }
  for (const std::string_view unknown :
       {"/help", "/skill tidy", "/mcp servers", "/mcp ask <question>", "/mcp remove <a> <b>",
        "/config unset <key> <value> …", "/usage anthropic", "/setup again"}) {
    EXPECT_NE(CommandFault(unknown), "") << unknown;
  }
}

using HandbookTest = test::RouteTest;

TEST_F(HandbookTest, NamesOnlyCommandsRoutesSettingsAndScriptsThatExist) {
  static const Regex kCommand(R"(^/([a-z]+)( .*)?$)");
  static const Regex kRoute(R"(^(?:(GET|POST|PUT|PATCH|DELETE) )?(/internal/\S*)$)");
  static const Regex kSetting(R"(^([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)(=.*)?$)");
  static const Regex kScript(R"(^(?:\./)?(scripts/[\w.-]+))");
  // A worker that runs tasks has the routes of its consumer and its scheduler too.
  deps_.ConsumerRunning = [] { return true; };
  scheduler::Scheduler scheduler(*deps_.Pool, deps_.Log);
  deps_.Sched = &scheduler;
  const httpapi::Router router = NewRouter(deps_);
  const StringSet documented = DocumentedSettings();

  size_t checked = 0;
  for (const auto& [page, text] : HandbookSpans()) {
    SCOPED_TRACE(fmt::format("docs/assistant/{} names `{}`", page, text));
    if (const auto command = kCommand.Find(text)) {
      ++checked;
      EXPECT_EQ(CommandFault(text), "");
    } else if (const auto route = kRoute.Find(text)) {
      ++checked;
      bool found = false;
      for (const httpapi::Router::Route& each : router.Routes()) {
        const auto [method, pattern, has_method] = Cut(each.Pattern.Text(), " ");
        found = found || ((!route->Has(1) || route->Str(1) == method) && Fits(route->Str(2), pattern));
      }
      EXPECT_TRUE(found) << "the worker has no such route";
    } else if (const auto setting = kSetting.Find(text)) {
      ++checked;
      EXPECT_TRUE(setup::FindSchemaEntry(setting->Str(1)) != nullptr || documented.contains(setting->Str(1)))
          << "neither the settings schema nor docs/configuration.md has such a setting";
    } else if (const auto script = kScript.Find(text)) {
      ++checked;
      EXPECT_TRUE(os::Exists(test::SourcePath(script->Str(1)))) << "the scripts folder has no such script";
    }
  }
  EXPECT_GT(checked, 20u) << "the pages were not read";
}

TEST(HandbookRoutesTest, APlaceholderFitsOneSegmentAndARestWildcardTheRest) {
  EXPECT_TRUE(Fits("/internal/tasks/{task_key}/diff", "/internal/tasks/{task_key}/diff"));
  EXPECT_TRUE(Fits("/internal/tasks/ABC-1/diff", "/internal/tasks/{task_key}/diff"));
  EXPECT_TRUE(Fits("/internal/vault/secrets/global/KEY", "/internal/vault/secrets/{ref...}"));
  EXPECT_FALSE(Fits("/internal/tasks/ABC-1", "/internal/tasks/{task_key}/diff"));
  EXPECT_FALSE(Fits("/internal/tasks/ABC-1/diff/more", "/internal/tasks/{task_key}/diff"));
  EXPECT_FALSE(Fits("/internal/task/ABC-1/diff", "/internal/tasks/{task_key}/diff"));
}

}  // namespace
}  // namespace qv::app
