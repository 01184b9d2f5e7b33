#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/source_path.h"

// docs/faults.md says what holds under faults and where the system chooses on purpose, each row with the
// tests that show it: a row whose test is gone, or was renamed, shows nothing any more.
namespace qv::app {
namespace {

// "Suite" and "Suite.Name" of every test that the sources define.
StringSet DefinedTests() {
  static const Regex kTest(R"((?m)^(?:TYPED_)?TEST(?:_F|_P)?\((\w+),\s*(\w+)\))");
  StringSet tests;
  for (const std::string_view folder : {"src", "tests"}) {
    const std::string root = test::SourcePath(folder);
    test::Must(os::Walk(root, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
      if (entry.Name == "node_modules") return os::WalkStep::kSkipDir;
      if (entry.Type != os::FileType::kRegular || !entry.Name.ends_with(".cpp"))
        return os::WalkStep::kContinue;
      for (const RegexMatch& found : kTest.FindAll(test::Must(os::ReadFile(entry.Path)))) {
        tests.insert(found.Str(1));
        tests.insert(found.Str(1) + "." + found.Str(2));
      }
      return os::WalkStep::kContinue;
    }));
  }
  return tests;
}

// The rows of the page's tables, each with the tests of its last column: a test of the sources by its name,
// and one of the stand-in by its title and file, as "`title` (apps/web/test/name.test.js)".
struct Row {
  std::string Table;
  std::string First;
  std::vector<std::string> Tests;
  std::vector<std::pair<std::string, std::string>> WebTests;
};

std::vector<Row> Rows() {
  static const Regex kName("`(\\w+Test(?:\\.\\w+)?)`");
  static const Regex kWebName(R"re(`([^`]+)` \((apps/web/test/[\w.-]+\.test\.js)\))re");
  std::vector<Row> rows;
  std::string table;
  for (const std::string_view line :
       Split(test::Must(os::ReadFile(test::SourcePath("docs/faults.md"))), "\n")) {
    if (line.starts_with("#")) table = std::string(TrimLeft(line, "# "));
    if (!line.starts_with("| ") || line.starts_with("| What is injected") || line.starts_with("| Where"))
      continue;
    const std::vector<std::string_view> cells = Split(line, " | ");
    Row row{.Table = table, .First = std::string(TrimPrefix(cells.front(), "| "))};
    for (const RegexMatch& name : kName.FindAll(cells.back())) row.Tests.push_back(name.Str(1));
    for (const RegexMatch& name : kWebName.FindAll(cells.back()))
      row.WebTests.emplace_back(name.Str(1), name.Str(2));
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(FaultsPageTest, EveryRowNamesTestsThatExist) {
  const StringSet defined = DefinedTests();
  ASSERT_GT(defined.size(), 1000u) << "the tests were not read";
  StringMap<size_t> per_table;
  for (const Row& row : Rows()) {
    ++per_table[row.Table];
    SCOPED_TRACE(fmt::format("{}: {}", row.Table, Cap(row.First, 80)));
    EXPECT_FALSE(row.Tests.empty() && row.WebTests.empty()) << "the row names no test";
    for (const std::string& name : row.Tests)
      EXPECT_TRUE(defined.contains(name)) << name << " does not exist";
    for (const auto& [title, file] : row.WebTests) {
      const Result<std::string> source = os::ReadFile(test::SourcePath(file));
      EXPECT_TRUE(source && source->find("test('" + title + "'") != std::string::npos)
          << file << " has no test " << Quoted(title);
    }
  }
  // The faults that are injected, and the system's own choices.
  EXPECT_GT(per_table["Faults and what holds"], 10u);
  EXPECT_GT(per_table["Choices made on purpose"], 10u);
}

// Where the system departs from what it was first written to do, to mend a fault, a row says so: each
// departure below is shown by its test, which a row of the choices made on purpose names.
TEST(FaultsPageTest, EachDepartureHasARowAmongTheChoices) {
  static constexpr std::pair<std::string_view, std::string_view> kDepartures[] = {
      {"a detached script's log in the state folder",
       "AssistantScriptUnixTest.AScriptIsHandedNoneOfTheWorkersSecretsAndWhatItPrintsHidesThem"},
      {"a workflow step takes the repository's model",
       "EngineTest.AStepRunsTheRepositorysAgentUnlessTheWorkflowOrTheStepNamesOne"},
      {"a step's model is held to the task's column", "DefinitionTest.ValidateNamesTheFirstFault"},
      {"a cancelled check says where it stopped", "VerifyUnixTest.ACancelledRunMarksWhereTheStepStopped"},
      {"the vault's load at DEBUG", "AdminVaultTest.TheDesktopShellsCommandsPrintExactly"},
      {"the desktop's check of a held port",
       "DesktopOwnWindowUnixTest.APortThatAnotherProgramHoldsIsNamedWithTheSettingThatMovesIt"},
      {"the desktop's early write probe", "DatabasePayloadTest.AStateFolderThatCannotBeMadeSaysWhy"},
      {"a failed step is marked, never ticked", "SplashTest.TheStartPageFollowsTheStatus"},
      {"a stop during the cluster's start",
       "DesktopOwnServicesUnixTest.AStopAtAnyPointOfTheStartLeavesTheClusterShutDownCleanly"},
      {"the desktop's guarded jobs", "SuperviseUnixTest.AJobThatThrowsTakesThePathOfItsFailure"},
      {"the restore report's skills text",
       "BackupRestoreUnixTest.SkillsAskedOfABackupWithoutThemAreSkippedNamingTheOptionThatTakesThem"},
      {"the terminal sign-in only for a client that declares it",
       "AcpBridgeTest.OffersTheTerminalSetupOnlyToAnEditorThatCanRunIt"},
      {"a prompt right after a cancel",
       "AcpBridgeUnixTest.APromptRightAfterACancelStartsANewTaskWithItsWords"},
      {"the MCP transport's Host and Origin checks",
       "McpHttpTest.ARequestFromANameThatIsNotThisServersIsRefusedBeforeItsTokenIsAsked"},
      {"a fetch of every remote refused under an upload program",
       "PlantedUnixTest.NothingThatTheRepositoryNamesRuns"},
      {"imported task keys without regard to case", "TaskKeyTest.TheFirstFreeKeyInTheRepositoryIsTaken"},
      {"texts that name a page say what to use here",
       "DirectionsTest.ATextThatNamesAPageThatIsNotHereSaysWhatToUseHere"},
      {"a hosted repository's fetches and pushes name its address, not its remote",
       "PushUnixTest.FetchesAndPushesGoToTheRepositorysAddressWhereverTheMirrorsConfigurationPoints"},
      {"Pi's sandbox opens only the run's own part of a shared mirror",
       "PiSandboxUnixTest.TheAgentCommitsOnItsBranchButCannotChangeTheSharedMirror"},
  };
  const std::vector<Row> rows = Rows();
  for (const auto& [departure, shown_by] : kDepartures) {
    EXPECT_TRUE(std::ranges::any_of(rows,
                                    [&](const Row& row) {
                                      return row.Table == "Choices made on purpose" &&
                                             Contains(row.Tests, std::string(shown_by));
                                    }))
        << departure << ": no row of the choices names " << shown_by;
  }
}

}  // namespace
}  // namespace qv::app
