/*
 * Checks how the stamp, the configuration and version.json files combine into one identity. Each
 * test has its own configuration and a working directory deep inside its root, so that the upward
 * search meets only files that the test wrote.
 */
#include "platform/version/version.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "os/system.h"
#include "platform/config/testing.h"
#include "support/matchers.h"

namespace qv::version {
namespace {

// Has neither GitSHA nor Revision, so the commit id can only come from the tag.
constexpr Stamp kPublished{.CITag = "267-09e7479",
                           .BuildDate = "2026-12-12T10:37:38Z",
                           .Semver = "2.0.267",
                           .OS = "windows",
                           .Arch = "amd64"};

class VersionTest : public ::testing::Test {
 protected:
  test::ScopedConfig config_;
  // Six levels down, the five folders searched are 6, 5, 4, 3 and 2; folder 1 is out of reach. It
  // lies in the root of config_, which must therefore be built first.
  test::ScopedWorkingDir working_dir_{config_.Root().Mkdir("1/2/3/4/5/6")};
};

TEST_F(VersionTest, APublishedBuildTakesItsNumberFromTheTag) {
  EXPECT_EQ(
      json::Encode(Resolve(kPublished)),
      R"({"service":"worker","semver":"2.0.267","build":267,"ci_tag":"267-09e7479","git_sha":"09e7479",)"
      R"("build_date":"2026-12-12T10:37:38Z","os":"windows","arch":"amd64","source":"ldflags"})");
}

TEST_F(VersionTest, ALocalBuildFallsBackOnItsRevisionAndFile) {
  const Info info = Resolve({.Revision = "0123456789abcdef", .Modified = true});
  EXPECT_EQ(info.GitSHA, "0123456");
  EXPECT_TRUE(info.Dirty);
  EXPECT_OK(ParseRFC3339(info.BuildDate));
  EXPECT_EQ(kStamp.OS, os::kWindows ? "windows" : "linux");
}

TEST_F(VersionTest, TheConfigurationOverridesTheStamp) {
  config_.Set("QUORVANTELISK_VERSION", "300-abc");
  // Counts as not given, so the tag's "abc" is used.
  config_.Set("QUORVANTELISK_GIT_SHA", "unknown");
  Info info = Resolve(kPublished);
  EXPECT_EQ(std::tie(info.Build, info.GitSHA, info.Source), std::tuple(300, "abc", "env"));

  config_.Set("QUORVANTELISK_VERSION", "dev");
  info = Resolve(kPublished);
  EXPECT_EQ(std::tie(info.Build, info.CITag, info.Source), std::tuple(0, "", "none"));
}

TEST_F(VersionTest, TheFirstUsableSemverWins) {
  config_.Set("QUORVANTELISK_SEMVER", "v9.9.9");
  // This file lacks a build and the next lies one folder too high, so the stamp's version stands
  // until 1/2 gets a file.
  config_.Root().Write("version.json", R"({"major":2,"minor":1})");
  config_.Root().Write("1/version.json", R"({"major":1,"minor":1,"build":1})");
  EXPECT_EQ(Resolve(kPublished).Semver, "2.0.267");
  config_.Root().Write("1/2/version.json", R"({"major":3,"minor":0,"build":7})");
  EXPECT_EQ(Resolve(kPublished).Semver, "3.0.7");
  config_.SetEnv("QUORVANTELISK_SEMVER", " 9.9.9 ");
  EXPECT_EQ(Resolve(kPublished).Semver, "9.9.9");
}

TEST_F(VersionTest, ParsesTags) {
  EXPECT_THAT(ParseCITag(" 12-a-b\n"), ::testing::Optional(::testing::FieldsAre(12, "a-b")));
  // The last one overflows int64_t.
  for (const char* bad : {"", "12", "12-", "0-a", "+1-a", "v1-a", "99999999999999999999-a"}) {
    EXPECT_FALSE(ParseCITag(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::version
