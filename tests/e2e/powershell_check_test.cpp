// The check with which the lint reads the PowerShell scripts, which no machine of the build can run.

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PowerShellCheckUnixTest : public ::testing::Test {
 protected:
  PowerShellCheckUnixTest() {
    scripts_.Write("lib/shared.ps1",
                   "function Note([string]$Message) { [Console]::Error.WriteLine($Message) }\n"
                   "function Invoke-Between([scriptblock]$Between) { & $Between }\n");
  }

  proc::Output Check(const std::vector<std::string>& names) const {
    std::vector<std::string> argv = {"node", SourcePath("scripts/lib/powershell/check.mjs")};
    for (const std::string& name : names) argv.push_back(scripts_.Path(name));
    return Must(proc::Run(Context::Background(), proc::Argv(argv)));
  }

  // The lines that the check prints, each without the folder of the scripts.
  std::vector<std::string> Faults(const proc::Output& output) const {
    std::vector<std::string> lines;
    for (const std::string_view line : Lines(output.Stdout)) {
      lines.emplace_back(TrimPrefix(line, scripts_.Path() + "/"));
    }
    return lines;
  }

  const TempDir scripts_;
};

TEST_F(PowerShellCheckUnixTest, PassesAScriptThatPowerShellReads) {
  scripts_.Write("good.ps1",
                 "# usage: good.ps1 [-Once]\n"
                 "param([switch]$Once)\n"
                 ". (Join-Path $PSScriptRoot 'lib\\shared.ps1')\n"
                 "function Get-Port { return [int]8000 }\n"
                 "Invoke-Between {}\n"
                 "Invoke-Between { # nothing yet\n}\n"
                 "try { Test-Path -LiteralPath 'x' | Out-Null } finally { Note \"port $(Get-Port)\" }\n"
                 "schtasks /Query /TN Quorvantelisk *> $null\n");
  // A byte order mark makes the file UTF-8 to Windows PowerShell 5.1.
  scripts_.Write("marked.ps1", "\xEF\xBB\xBFNote 'ready \xE2\x80\x94 at last'\n");
  // Lines that the grammar once read as swallowed by the empty block in front of them.
  scripts_.Write("empty.ps1",
                 "Invoke-Between {}\n"
                 "$c = { param($x) $x }\n"
                 "$n = [int]'5'\n"
                 "[Console]::Error.WriteLine($s.Trim().Trim('\"'))\n"
                 "for ($i = 0; $i -lt 3; $i++) { Start-Sleep -Milliseconds 1 }\n");
  const proc::Output output = Check({"good.ps1", "marked.ps1", "empty.ps1", "lib/shared.ps1"});
  EXPECT_EQ(output.ExitCode, 0) << output.Stdout << output.Stderr;
  EXPECT_THAT(output.Stdout, IsEmpty());
}

TEST_F(PowerShellCheckUnixTest, NamesTheLineAndColumnOfEachFault) {
  struct Case {
    std::string_view Name, Script, Fault;
  };
  const Case cases[] = {
      {"unclosed.ps1", "function Get-Port {\n  if ($true) {\n    8000\n}\n",
       "unclosed.ps1:4:2: missing \"}\" to close the \"{\" of line 1"},
      {"stray.ps1", "Start-Sleep 1\n}\nStart-Sleep 2\n", "stray.ps1:2:1: syntax error at \"}\""},
      {"keyword.ps1", "Note 'x'\nforeach ($item ni $args) { Note $item }\n",
       "keyword.ps1:2:1: syntax error at \"foreach ($item ni $args)\""},
      {"else.ps1", "if ($args) { Note 'a' }\nesle { Note 'b' }\n",
       "else.ps1:2:1: \"esle\" is neither a function of this script or of its lib folder nor one of the "
       "commands "
       "of Windows PowerShell 5.1 that scripts/lib/powershell/check.mjs lists"},
      {"cmdlet.ps1", "Note 'x'; Tset-Path 'y'\n", "cmdlet.ps1:1:11: \"Tset-Path\" is neither a function"},
      {"call.ps1", "Note 'x'\n& Tset-Path 'y'\n", "call.ps1:2:3: \"Tset-Path\" is neither a function"},
      // The place in the script as it stands, whatever the check does with its empty blocks.
      {"after.ps1", "Invoke-Between {} {}; Tset-Path 'y'\n",
       "after.ps1:1:23: \"Tset-Path\" is neither a function"},
      {"unopened.ps1", "Invoke-Between {} }\n", "unopened.ps1:1:19: syntax error at \"}\""},
      // The grammar is that of PowerShell 7, which Windows PowerShell 5.1 does not parse whole.
      {"chain.ps1", "Note 'x'\nTest-Path 'y' || Note 'z'\n",
       "chain.ps1:2:15: \"||\" chains pipelines only from PowerShell 7 on"},
      // and takes some shapes that no PowerShell does.
      {"try.ps1", "try {\n  Note 'x'\n}\nNote 'y'\n",
       "try.ps1:1:1: \"try\" needs a catch or a finally block"},
      {"function.ps1", "Note 'x'\nfunction { Note 'y' }\n", "function.ps1:2:1: \"function\" needs a name"},
      {"dash.ps1", "Note \"ready \xE2\x80\x94 at last\"\n",
       "dash.ps1:1:13: \"\xE2\x80\x94\" is no ASCII character, and Windows PowerShell reads a file without a "
       "byte "
       "order mark in the system's code page"},
  };
  for (const Case& c : cases) {
    scripts_.Write(c.Name, c.Script);
    const proc::Output output = Check({std::string(c.Name)});
    EXPECT_EQ(output.ExitCode, 1) << c.Name << ": " << output.Stdout << output.Stderr;
    // What follows a fault may be misread in turn, as by a compiler.
    const std::vector<std::string> faults = Faults(output);
    if (faults.empty()) {
      ADD_FAILURE() << c.Name << " gave no fault: " << output.Stderr;
    } else {
      EXPECT_THAT(faults[0], HasSubstr(c.Fault)) << c.Name << ": " << output.Stdout;
    }
  }
}

TEST_F(PowerShellCheckUnixTest, FindsEveryFaultOfAScriptThatHasSeveral) {
  scripts_.Write("several.ps1",
                 "if ($args) { Start-Sleep 1 }\n"
                 "esle { Start-Sleep 2 }\n"
                 "Start-Sleep 3\n"
                 "}\n"
                 "foreach ($item ni $args) { Start-Sleep 4 }\n"
                 "function Get-Port {\n"
                 "  8000\n");
  const proc::Output output = Check({"several.ps1"});
  EXPECT_EQ(output.ExitCode, 1);
  std::vector<std::string> places;
  for (const std::string& fault : Faults(output)) places.push_back(fault.substr(0, fault.find(": ")));
  EXPECT_THAT(places,
              ElementsAreArray({"several.ps1:2:1", "several.ps1:4:1", "several.ps1:5:15", "several.ps1:7:7"}))
      << output.Stdout;
}

}  // namespace
}  // namespace qv::test
