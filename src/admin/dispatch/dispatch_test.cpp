#include "admin/dispatch/dispatch.h"

#include <string>
#include <vector>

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

}  // namespace
}  // namespace qv::admin::dispatch
