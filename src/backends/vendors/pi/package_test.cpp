/*
 * Covers the parsing of package sources and the rule that each enabled package is staged. The
 * second test builds the staging folders by hand, first incomplete and then complete, and reads
 * the outcome through ActivePiPackages.
 */
#include "backends/vendors/pi/package.h"

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/matchers.h"

namespace qv::vendors {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using ::testing::ElementsAre;

TEST(PiPackageTest, ASourceMustBePinned) {
  const std::string commit = Repeat("a", 40);
  EXPECT_THAT(ParsePiPackageSource("npm:@scope/tool@1.2.3-rc.1+b5"),
              IsOkAnd(PiPackageSource{.Kind = "npm", .Name = "@scope/tool", .Version = "1.2.3-rc.1+b5"}));
  EXPECT_THAT(
      ParsePiPackageSource("git:host.invalid:22/a/B@" + commit),
      IsOkAnd(PiPackageSource{.Kind = "git", .Host = "host.invalid:22", .Path = "a/B", .Commit = commit}));

  // Each entry breaks one rule: a range, a capital in the name, a leading zero, a trailing
  // newline, a name that starts with dots, a length of 4 + 291 + 6 = 301 characters where 300 are
  // allowed, a commit of 39 digits, and a ".." in the path.
  const std::string refused[] = {
      "npm:tool@^1.2.3",
      "npm:Tool@1.2.3",
      "npm:tool@01.2.3",
      "npm:tool@1.2.3\n",
      "npm:../x@1.2.3",
      "npm:" + Repeat("x", 291) + "@1.2.3",
      "git:host/a@" + commit.substr(1),
      "git:host/a/../b@" + commit,
  };
  for (const std::string& source : refused) {
    EXPECT_THAT(ParsePiPackageSource(source),
                FailsWith(Quoted(source) +
                          " must be npm:<name>@<exact-version> or git:<host>/<path>@<40-char-commit>"));
  }
}

TEST(PiPackageTest, EveryEnabledPackageMustBeStaged) {
  // PiPackageDir reads the current settings, so these must be in place before the first path is
  // worked out.
  const test::ScopedConfig config;
  const std::string npm = "npm:@scope/tool@1.0.0";
  const std::string git = "git:host/a@" + Repeat("a", 40);
  // The disabled "junk" must not be parsed, and the npm package listed twice must be reported
  // once.
  const std::vector<catalog::PiPackage> packages{{npm, true}, {"junk", false}, {git, true}, {npm, true}};
  const std::string npm_entry = path::Join(PiPackageDir(npm), "node_modules", "@scope", "tool");
  const std::string git_entry = path::Join(PiPackageDir(git), "repo");

  // Each package gets one half: npm its folder without the marker, git the marker without its
  // folder. Neither may count as staged.
  ASSERT_OK(os::MkdirAll(npm_entry));
  ASSERT_OK(os::MkdirAll(PiPackageDir(git)));
  ASSERT_OK(MarkPiPackageStaged(PiPackageDir(git), git));
  EXPECT_THAT(ActivePiPackages(packages), FailsWith("Pi package not installed: " + git + ", " + npm +
                                                    ". Install it or disable it in Settings → Vendors; here, "
                                                    "stage it with `POST /internal/pi/packages/install`, or "
                                                    "switch it off in the setting `pi_packages`"));

  ASSERT_OK(os::MkdirAll(git_entry));
  ASSERT_OK(MarkPiPackageStaged(PiPackageDir(npm), npm));
  const PiActivePackages active = test::Must(ActivePiPackages(packages));
  EXPECT_THAT(active.Sources, ElementsAre(git, npm));
  EXPECT_THAT(active.Entries, ElementsAre(git_entry, npm_entry));

  // Once enabled, the same source fails as malformed and not as missing.
  const catalog::PiPackage junk[] = {{"junk", true}};
  EXPECT_THAT(ActivePiPackages(junk), FailsWith(testing::StartsWith("\"junk\" must be")));
}

}  // namespace
}  // namespace qv::vendors
