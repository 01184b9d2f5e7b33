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

using HandbookTest = test::RouteTest;

TEST_F(HandbookTest, NamesOnlyCommandsRoutesSettingsAndScriptsThatExist) {
  static const Regex kCommand(R"(^/([a-z]+)( .*)?$)");
  static const Regex kRoute(R"(^(?:(GET|POST|PUT|PATCH|DELETE) )?(/internal/\S*)$)");
  static const Regex kSetting(R"(^([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)(=.*)?$)");
  static const Regex kScript(R"(^(?:\./)?(scripts/[\w.-]+))");
  const httpapi::Router router = NewRouter(deps_);
  const StringSet documented = DocumentedSettings();

  size_t checked = 0;
  for (const auto& [page, text] : HandbookSpans()) {
    SCOPED_TRACE(fmt::format("docs/assistant/{} names `{}`", page, text));
    if (const auto command = kCommand.Find(text)) {
      ++checked;
      const std::string word = command->Str(1);
      EXPECT_TRUE(commands::KindOf(word) != commands::CommandKind::kUnknown || word == chat::kSetupCommand)
          << "the Ask panel has no such command";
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
