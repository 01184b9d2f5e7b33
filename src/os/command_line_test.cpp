/*
 * Pins the exact text that an argument vector becomes on a Windows command line, once for ordinary
 * programs and once for batch files run through cmd.exe. It also settles which file names need the
 * second form. Only strings are compared, so no program is started.
 */
#include "os/command_line.h"

#include <string>
#include <utility>
#include <vector>

#include "support/matchers.h"

namespace qv::os {
namespace {

using Argv = std::vector<std::string>;
using Cases = std::vector<std::pair<std::string, std::string>>;

// Backslashes are doubled only in front of a quote, the closing one included: `C:\my dir\` needs
// quotes for its space and so ends in `\\"`, while `C:\dir\` stays bare.
TEST(CommandLineTest, QuotesWhatTheRuntimeWouldSplitOrUnescape) {
  for (const auto& [argument, written] : Cases{
           {"plain", "plain"},
           {"", R"("")"},
           {R"(C:\dir\)", R"(C:\dir\)"},
           {R"(C:\my dir\)", R"("C:\my dir\\")"},
           {R"(say "hi" & 100%)", R"("say \"hi\" & 100%")"},
           {R"(a\"b)", R"("a\\\"b")"},
           {"*.txt", R"("*.txt")"},
           {"two\nlines", "\"two\nlines\""},
       }) {
    EXPECT_EQ(WindowsCommandLine(Argv{"p", argument}), "p " + written);
  }
}

// cmd.exe expands percent signs even between quotes. Each one is therefore written as `%%cd:~,%`,
// a literal percent followed by an expansion to nothing.
TEST(CommandLineTest, BatchArgumentsCannotLeaveTheirQuotesOrExpand) {
  for (const auto& [argument, written] : Cases{
           {"--model", "--model"},
           {"", R"("")"},
           {"a&calc", R"("a&calc")"},
           {R"(" & calc & ")", R"(""" & calc & """)"},
           {R"(\" | calc)", R"("\\"" | calc")"},
           {"%TOKEN%", R"("%%cd:~,%TOKEN%%cd:~,%")"},
           {"a=b,c;d^!", R"("a=b,c;d^!")"},
           {R"(my dir\)", R"("my dir\\")"},
       }) {
    EXPECT_THAT(BatchCommandLine(Argv{R"(C:\n\pi.cmd)", argument}),
                test::IsOkAnd(R"(cmd.exe /e:ON /v:OFF /d /s /c ""C:\n\pi.cmd" )" + written + '"'));
  }
  EXPECT_FALSE(BatchCommandLine(Argv{"pi.cmd", "a\ncalc"}));
  EXPECT_FALSE(BatchCommandLine(Argv{"pi.cmd", "a\rcalc"}));
  EXPECT_FALSE(BatchCommandLine(Argv{R"(x" & calc & ".cmd)"}));
}

TEST(CommandLineTest, KnowsBatchFilesAsWindowsNamesThem) {
  for (const char* name : {"npm.cmd", R"(C:\x\RUN.BAT)", "npm.cmd. . "}) {
    EXPECT_TRUE(IsBatchFile(name)) << name;
  }
  // Only the end of the last path element counts: `a.cmd\b` is a file b in a folder.
  for (const char* name : {"", "cmd", "npm.cmd.exe", R"(a.cmd\b)"}) EXPECT_FALSE(IsBatchFile(name)) << name;
}

}  // namespace
}  // namespace qv::os
