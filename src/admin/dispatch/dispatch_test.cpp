#include "admin/dispatch/dispatch.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::admin::dispatch {
namespace {

TEST(DispatchFlagsTest, SplitsFlagsFromPositionalsInAnyOrder) {
  const Args args =
      SplitFlags({"--prefix", "global", "-x", "--backend=file", "--stdin=", "--", "--a=1", "--a=b=c"});
  EXPECT_EQ(args.Positionals, (std::vector<std::string>{"global", "-x"}));
  EXPECT_EQ(args.Value("prefix"), "1");
  EXPECT_EQ(args.Value("backend"), "file");
  EXPECT_EQ(args.Value("a"), "b=c");
  EXPECT_TRUE(args.Flags.contains(""));
  EXPECT_FALSE(args.Switch("stdin"));
  EXPECT_EQ(args.Value("missing"), "");
}

TEST(DispatchFlagsTest, ASwitchIsOnWheneverItHasAValue) {
  struct Case {
    std::string Arg;
    bool On;
  };
  for (const Case& c : {Case{"--reveal", true}, Case{"--reveal=1", true}, Case{"--reveal=0", true},
                        Case{"--reveal=false", true}, Case{"--reveal=", false}}) {
    EXPECT_EQ(SplitFlags({c.Arg}).Switch("reveal"), c.On) << c.Arg;
  }
  EXPECT_FALSE(SplitFlags({"reveal"}).Switch("reveal"));
}

TEST(DispatchFlagsTest, HelpIsAskedBeforeTheEndOfTheFlags) {
  EXPECT_TRUE(AsksForHelp({"create", "--help"}));
  EXPECT_TRUE(AsksForHelp({"-h"}));
  EXPECT_FALSE(AsksForHelp({"create", "--out=--help"}));
  EXPECT_FALSE(AsksForHelp({"set", "ref", "--", "--help"}));
  EXPECT_FALSE(AsksForHelp({}));
}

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
  ASSERT_EQ(help.Words.size(), 3U);
  EXPECT_EQ(help.Words[0].first, "open");
  EXPECT_EQ(help.Words[0].second,
            "usage: quorvantelisk-admin box open <ref> [--wide]\n"
            "                        opens it; the rest of the\n"
            "                        sentence goes on here\n"
            "\n"
            "A ref is a path.\n");
  EXPECT_EQ(help.Words[1].first, "pack");
  EXPECT_EQ(help.Words[1].second,
            "usage: quorvantelisk-admin box pack [--out=FILE] [--small]\n"
            "       [--quiet]\n"
            "                        packs it\n"
            "      --small           a smaller one\n"
            "\n"
            "A ref is a path.\n");
  EXPECT_EQ(help.Words[2].first, "keygen");
  EXPECT_THAT(help.Words[2].second, ::testing::StartsWith("usage: quorvantelisk-admin box keygen\n"
                                                          "                        a key\n\n"));
  // A usage without notes gives its words none.
  EXPECT_EQ(GroupHelp("box", "usage: x\n\n  one  the first\n").Words.at(0).second,
            "usage: quorvantelisk-admin box one\n       the first\n");
}

TEST(DispatchHelpTest, AGroupAnswersHelpAsWithoutAWordAndAWordWithItsOwnUsage) {
  const Help group = GroupHelp("box", kGroupUsage);
  const Help command{.Usage = "usage: quorvantelisk-admin lone\n"};
  struct Case {
    const Help& Of;
    std::vector<std::string> Args;
    std::optional<std::string> Text;
    int Code = kExitOK;
    bool OnStderr = false;
  };
  const Case cases[] = {
      {group, {"--help"}, std::string(kGroupUsage), kExitUsage, true},
      {group, {"-h", "open"}, std::string(kGroupUsage), kExitUsage, true},
      {group, {"frob", "--help"}, std::string(kGroupUsage), kExitUsage, true},
      {group, {"open", "x", "--help"}, group.Words[0].second},
      {group, {"keygen", "-h"}, group.Words[2].second},
      {group, {"open", "x", "--", "--help"}, std::nullopt},
      {group, {"open", "--help=1"}, std::nullopt},
      {group, {}, std::nullopt},
      {command, {"--full", "-h"}, "usage: quorvantelisk-admin lone\n"},
      {command, {"--full"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<HelpAnswer> answer = AnswerHelp(c.Of, c.Args);
    const std::string name = ::testing::PrintToString(c.Args);
    ASSERT_EQ(answer.has_value(), c.Text.has_value()) << name;
    if (!answer) continue;
    EXPECT_EQ(answer->Text, *c.Text) << name;
    EXPECT_EQ(answer->Code, c.Code) << name;
    EXPECT_EQ(answer->OnStderr, c.OnStderr) << name;
  }
}

}  // namespace
}  // namespace qv::admin::dispatch
