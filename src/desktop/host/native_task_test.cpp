/*
 * Checks how the logon task is read from two kinds of text and what is then concluded from it. The
 * parsers get literal scheduler output and give a NativeTaskInfo or nothing; the judgements get
 * infos built by hand, so no real task is needed. Only the last test touches the disk, for a
 * launcher script that exists.
 */
#include "desktop/host/native_task.h"

#include <string>

#include "base/path.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

TEST(HostNativeTaskTest, FindsTheLauncherScriptInTheCommandLine) {
  // Inside quotes the path keeps its spaces and ends at the closing quote, so "start" is not part
  // of it.
  EXPECT_EQ(
      LauncherScriptPath(R"(powershell.exe -NoProfile -FILE "C:\Program Files\Q\quorvantelisk.ps1" start)"),
      "C:\\Program Files\\Q\\quorvantelisk.ps1");
  EXPECT_EQ(LauncherScriptPath("powershell.exe -File C:\\Q\\q.ps1 start"), "C:\\Q\\q.ps1");
  EXPECT_EQ(LauncherScriptPath("powershell.exe -Command x"), std::nullopt);
  // Blanks after the switch mean no script, not an empty path.
  EXPECT_EQ(LauncherScriptPath("powershell.exe -File   "), std::nullopt);
}

TEST(HostNativeTaskTest, ReadsPowerShellsAnswer) {
  const auto info = ParsePowerShellTask(
      "\xEF\xBB\xBF{\"State\":3,\"LastTaskResult\":2147942402,\"Execute\":\"powershell.exe\","
      "\"Arguments\":\"-File C:\\\\q.ps1\"}\r\n");
  ASSERT_TRUE(info.has_value());
  // The unsigned code is folded to signed 32 bits: 2147942402 - 4294967296 = -2147024894.
  EXPECT_EQ(info->LastResult, -2147024894);
  EXPECT_EQ(info->Status, "Ready");
  EXPECT_EQ(info->State, "Enabled");
  EXPECT_EQ(info->LauncherScript, "C:\\q.ps1");
  EXPECT_EQ(ParsePowerShellTask(R"({"State":1})")->Status, "Disabled");
  EXPECT_EQ(ParsePowerShellTask(R"({"State":4})")->Status, "Running");
  EXPECT_FALSE(ParsePowerShellTask(R"({"State":"x"})").has_value());
  EXPECT_FALSE(ParsePowerShellTask("[1]").has_value());
}

TEST(HostNativeTaskTest, ReadsSchtasksColumnsAfterTheHeader) {
  const std::string row = R"("PC","\Quorvantelisk","N/A","Ready","Interactive","N/A","267011","me",)"
                          R"("powershell.exe -File C:\q.ps1","N/A","N/A","Enabled")";
  const auto info = ParseSchtasksCsv("\"HostName\",\"TaskName\"\r\n" + row + "\r\n");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Status, "Ready");
  EXPECT_EQ(info->State, "Enabled");
  EXPECT_EQ(info->LastResult, 267011);
  EXPECT_EQ(info->LauncherScript, "C:\\q.ps1");
  // A nonzero result alone is no failure: 267011 passes here, while 1 counts as failed in the next
  // test.
  EXPECT_FALSE(LastRunFailed(*info));
  // Eleven columns are refused, since the state is read from the twelfth.
  EXPECT_FALSE(ParseSchtasksCsv(R"("a","b","c","d","e","f","g","h","i","j","k")").has_value());
}

TEST(HostNativeTaskTest, JudgesTheTask) {
  const qv::test::TempDir dir;
  const std::string script = dir.Write("q.ps1", "");
  EXPECT_TRUE(std::holds_alternative<Disabled>(AssessLogonTask({.Status = "Ready", .State = "disabled"})));
  EXPECT_TRUE(
      std::holds_alternative<Healthy>(AssessLogonTask({.State = "Enabled", .LauncherScript = script})));
  // Without a known script there is nothing to miss, so the task counts as healthy.
  EXPECT_TRUE(std::holds_alternative<Healthy>(AssessLogonTask({.State = "Enabled"})));
  const auto missing =
      AssessLogonTask({.State = "Enabled", .LauncherScript = path::Join(dir.Path(), "gone.ps1")});
  ASSERT_TRUE(std::holds_alternative<MissingScript>(missing));
  EXPECT_TRUE(LastRunFailed({.LastResult = 1, .Status = "Ready"}));
  EXPECT_FALSE(LastRunFailed({.LastResult = 1, .Status = "running"}));
  EXPECT_FALSE(LastRunFailed({.LastResult = 0, .Status = "Ready"}));
  EXPECT_FALSE(LastRunFailed({.Status = "Ready"}));
}

}  // namespace
}  // namespace qv::host
