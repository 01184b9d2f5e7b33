/*
 * Pins down how an admin command line is split into flags and positionals, how a group's usage
 * text is cut into a help entry for each word, and when arguments are answered with help or with a
 * refusal. The help and refusal tests build on kGroupUsage and take the expected entries from the
 * words that GroupHelp returns, so the literal wording of those entries is checked only in the
 * first help test. The last test turns to the real commands and compares the flags they declare
 * with those in their usage texts, so changing one without the other fails there.
 */
#include "admin/dispatch/dispatch.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/artifacts/artifacts.h"
#include "admin/backup/backup.h"
#include "admin/db/db.h"
#include "admin/doctor/doctor.h"
#include "admin/migrate/migrate.h"
#include "admin/pi/pi.h"
#include "admin/setuplink/setuplink.h"
#include "admin/vault/vault.h"
#include "base/regex.h"

namespace qv::admin::dispatch {
namespace {

TEST(DispatchFlagsTest, SplitsFlagsFromPositionalsInAnyOrder) {
  // A flag takes a value only through "=": "--prefix global" leaves "global" a positional and
  // gives prefix the value "1". The cut is at the first "=", so "--a=b=c" holds "b=c", which
  // replaces the "1" of the earlier "--a=1". A single dash makes no flag.
  const Args args =
      SplitFlags({"--prefix", "global", "-x", "--backend=file", "--stdin=", "--", "--a=1", "--a=b=c"});
  EXPECT_EQ(args.Positionals, (std::vector<std::string>{"global", "-x"}));
  EXPECT_EQ(args.Value("prefix"), "1");
  EXPECT_EQ(args.Value("backend"), "file");
  EXPECT_EQ(args.Value("a"), "b=c");
  // The bare "--" is kept as a flag with an empty name and does not end the split: both "--a"
  // after it are still read as flags.
  EXPECT_TRUE(args.Flags.contains(""));
  EXPECT_FALSE(args.Switch("stdin"));
  EXPECT_EQ(args.Value("missing"), "");
}

TEST(DispatchFlagsTest, ASwitchIsOnWheneverItHasAValue) {
  struct Case {
    std::string Arg;
    bool On;
  };
  // Only an empty value turns a switch off. "0" and "false" are values like any other, so
  // "--reveal=false" still reveals.
  for (const Case& c : {Case{"--reveal", true}, Case{"--reveal=1", true}, Case{"--reveal=0", true},
                        Case{"--reveal=false", true}, Case{"--reveal=", false}}) {
    EXPECT_EQ(SplitFlags({c.Arg}).Switch("reveal"), c.On) << c.Arg;
  }
  EXPECT_FALSE(SplitFlags({"reveal"}).Switch("reveal"));
}

TEST(DispatchFlagsTest, HelpIsAskedBeforeTheEndOfTheFlags) {
  EXPECT_TRUE(AsksForHelp({"create", "--help"}));
  EXPECT_TRUE(AsksForHelp({"-h"}));
  // "--help" counts only as a word of its own, not as another flag's value.
  EXPECT_FALSE(AsksForHelp({"create", "--out=--help"}));
  // Unlike SplitFlags, AsksForHelp stops at "--", so a "--help" after it is plain data.
  EXPECT_FALSE(AsksForHelp({"set", "ref", "--", "--help"}));
  EXPECT_FALSE(AsksForHelp({}));
}

// Lines indented by two spaces open an entry and deeper ones belong to the entry above. "pack"
// covers the harder shapes: a synopsis that runs over two lines, and an option line of its own.
constexpr std::string_view kGroupUsage =
    "usage: quorvantelisk-admin box <command>\n"
    "\n"
    "  open <ref> [--wide]   opens it; the rest of the\n"
    "                        sentence goes on here\n"
    "  pack [--out=FILE] [--small]\n"
    "       [--quiet]\n"
    "                        packs it\n"
    "      --small           a smaller one\n"
    "  keygen                a key\n"
    "\n"
    "A ref is a path.\n";

TEST(DispatchHelpTest, AGroupsUsageGivesEachWordItsEntryAndTheNotes) {
  const Help help = GroupHelp("box", kGroupUsage);
  // An ASSERT, because the indexes below need all three words.
  ASSERT_EQ(help.Words.size(), 3U);
  EXPECT_EQ(help.Words[0].Name, "open");
  // The description moves to a line of its own but keeps its column: "opens it" starts after 24
  // characters in the group's text and after 24 blanks here. In the short usage at the end, "the
  // first" keeps its 7.
  EXPECT_EQ(help.Words[0].Usage,
            "usage: quorvantelisk-admin box open <ref> [--wide]\n"
            "                        opens it; the rest of the\n"
            "                        sentence goes on here\n"
            "\n"
            "A ref is a path.\n");
  EXPECT_EQ(help.Words[1].Name, "pack");
  EXPECT_EQ(help.Words[1].Usage,
            "usage: quorvantelisk-admin box pack [--out=FILE] [--small]\n"
            "       [--quiet]\n"
            "                        packs it\n"
            "      --small           a smaller one\n"
            "\n"
            "A ref is a path.\n");
  EXPECT_EQ(help.Words[2].Name, "keygen");
  EXPECT_THAT(help.Words[2].Usage, ::testing::StartsWith("usage: quorvantelisk-admin box keygen\n"
                                                         "                        a key\n\n"));
  // A usage without notes gives its words none.
  EXPECT_EQ(GroupHelp("box", "usage: x\n\n  one  the first\n").Words.at(0).Usage,
            "usage: quorvantelisk-admin box one\n       the first\n");
}

TEST(DispatchHelpTest, AGroupAnswersHelpAsWithoutAWordAndAWordWithItsOwnUsage) {
  const Help group = GroupHelp("box", kGroupUsage);
  const Help command{.Usage = "usage: quorvantelisk-admin lone\n"};
  struct Case {
    const Help& Of;
    std::vector<std::string> Args;
    std::optional<std::string> Text;
    // The defaults describe a word's or a lone command's own help, which is a success on stdout.
    // The group's usage is an error on stderr even when "--help" asked for it.
    int Code = kExitOK;
    bool OnStderr = false;
  };
  const Case cases[] = {
      {group, {"--help"}, std::string(kGroupUsage), kExitUsage, true},
      {group, {"-h", "open"}, std::string(kGroupUsage), kExitUsage, true},
      {group, {"frob", "--help"}, std::string(kGroupUsage), kExitUsage, true},
      {group, {"open", "x", "--help"}, group.Words[0].Usage},
      {group, {"keygen", "-h"}, group.Words[2].Usage},
      {group, {"open", "x", "--", "--help"}, std::nullopt},
      {group, {"open", "--help=1"}, std::nullopt},
      {group, {}, std::nullopt},
      {command, {"--full", "-h"}, "usage: quorvantelisk-admin lone\n"},
      {command, {"--full"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<HelpAnswer> answer = AnswerHelp(c.Of, c.Args);
    const std::string name = ::testing::PrintToString(c.Args);
    // Must stop the test on a mismatch, since the text is dereferenced below. Cases without an
    // answer leave the loop before their Code and OnStderr are read.
    ASSERT_EQ(answer.has_value(), c.Text.has_value()) << name;
    if (!answer) continue;
    EXPECT_EQ(answer->Text, *c.Text) << name;
    EXPECT_EQ(answer->Code, c.Code) << name;
    EXPECT_EQ(answer->OnStderr, c.OnStderr) << name;
  }
}

TEST(DispatchArgumentsTest, AFlagOrAWordThatTheCommandDoesNotTakeIsRefusedWithItsUsage) {
  // Only "open" is given a syntax here. "keygen" has none, so it refuses even "--wide", which
  // "open" takes.
  const Help group = GroupHelp("box", kGroupUsage, {{"open", {.Flags = {"wide"}, .Positionals = 1}}});
  // WholeWords makes "--full=1" an unknown flag, while "open", without it, takes "--wide=".
  const Help lone{.Usage = "usage: quorvantelisk-admin lone [--full]\n",
                  .Takes = {.Flags = {"full"}, .WholeWords = true}};
  const std::string open = group.Words[0].Usage;
  // A refusal is the reason, an empty line and the usage, compared as one text.
  const auto refused = [](std::string_view why, std::string_view usage) {
    return std::optional<std::string>(fmt::format("{}\n\n{}", why, usage));
  };
  struct Case {
    // Has to stay a reference: the loop tells the lone command from the group by the address of
    // this object, and a copy would be run under the name "box".
    const Help& Of;
    std::vector<std::string> Args;
    std::optional<std::string> Refusal;
  };
  // "open" takes one positional, so in "open x y" the refusal names "y", the first one too many.
  const Case cases[] = {
      {group, {"open", "x", "--wide"}, std::nullopt},
      {group, {"open", "--wide=", "x"}, std::nullopt},
      {group, {"open", "x", "--narrow"}, refused("box open: unknown flag \"--narrow\"", open)},
      {group, {"open", "x", "y"}, refused("box open: unexpected argument \"y\"", open)},
      {group, {"open", "x", "--"}, refused("box open: unknown flag \"--\"", open)},
      {group, {"open", "-w"}, std::nullopt},  // A positional, as SplitFlags has it.
      {group, {"keygen", "--wide"}, refused("box keygen: unknown flag \"--wide\"", group.Words[2].Usage)},
      // The group answers these itself.
      {group, {}, std::nullopt},
      {group, {"frob", "--wide", "y"}, std::nullopt},
      {lone, {"--full"}, std::nullopt},
      {lone, {"--full=1"}, refused("lone: unknown flag \"--full=1\"", lone.Usage)},
      {lone, {"--full", "x"}, refused("lone: unexpected argument \"x\"", lone.Usage)},
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.Args);
    const std::optional<HelpAnswer> answer = AnswerArguments(&c.Of == &lone ? "lone" : "box", c.Of, c.Args);
    ASSERT_EQ(answer.has_value(), c.Refusal.has_value()) << name;
    if (!answer) continue;
    EXPECT_EQ(answer->Text, *c.Refusal) << name;
    EXPECT_EQ(answer->Code, kExitUsage) << name;
    EXPECT_TRUE(answer->OnStderr) << name;
  }
  // Help comes first, also after what the command does not take.
  EXPECT_EQ(AnswerArguments("box", group, {"open", "--narrow", "--help"})->Text, open);
}

// A flag that a usage names and the command refuses, or one that it takes and does not name, is a fault of
// the command's description.
TEST(DispatchArgumentsTest, EachCommandTakesTheFlagsThatItsUsageNames) {
  // Captures the name without dashes or value: "--out=FILE" gives "out". A "--" with no lower-case
  // letter after it does not match.
  static const Regex kFlag(R"(--([a-z][a-z-]*))");
  const auto named = [](std::string_view usage) {
    std::vector<std::string> flags;
    for (const RegexMatch& match : kFlag.FindAll(usage)) {
      // A usage tends to name a flag more than once. That of doctor has "--full" three times and
      // "--json" twice, and yields just "full" and "json".
      if (std::ranges::find(flags, match.Str(1)) == flags.end()) flags.push_back(match.Str(1));
    }
    std::ranges::sort(flags);
    return flags;
  };
  const auto taken = [](const Syntax& syntax) {
    std::vector<std::string> flags(syntax.Flags.begin(), syntax.Flags.end());
    std::ranges::sort(flags);
    return flags;
  };
  // A command is checked only when it is listed here; its name serves the failure messages.
  const std::pair<std::string_view, Help> commands[] = {
      {"migrate", migrate::Help()},
      {"doctor", doctor::Help()},
      {"vault", vault::Help()},
      {"pi", pi::Help()},
      {"db", db::Help()},
      {"setup-link", setuplink::Help()},
      {"backup", backup::BackupHelp()},
      {"restore", backup::RestoreHelp()},
      {"artifacts", artifacts::Help()},
  };
  for (const auto& [name, help] : commands) {
    // A command without words is compared over its whole usage, so a flag mentioned in its closing
    // notes counts as named too.
    if (help.Words.empty()) {
      EXPECT_EQ(taken(help.Takes), named(help.Usage)) << name;
      continue;
    }
    // The entry ends at the first empty line; without one, find gives npos and substr keeps the
    // whole text. An empty line inside an entry would hide the flags below it.
    for (const Word& word : help.Words) {
      // A word's entry, without the group's notes after it.
      const std::string_view entry = std::string_view(word.Usage).substr(0, word.Usage.find("\n\n"));
      EXPECT_EQ(taken(word.Takes), named(entry)) << name << " " << word.Name;
    }
  }
}

}  // namespace
}  // namespace qv::admin::dispatch
