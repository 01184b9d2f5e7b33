#include "gitops/leftovers.h"

#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kFates[] = {"moved", "not-moved", "restored", "not-copied", "not-restored"};

class LeftoversUnixTest : public OpsFixture {
 protected:
  // Each file that was cleared as "<name> <fate> <kept as, relative to the folder>".
  std::vector<std::string> Clear(const Leftovers& before, const ContentFilter& filter = {}) const {
    std::vector<std::string> fates;
    for (const Leftover& file : before.Clear(ctx_, ops_, into_, filter)) {
      fates.push_back(fmt::format("{} {} {}", file.Name, kFates[static_cast<size_t>(file.Outcome)],
                                  file.KeptAs.empty() ? "-" : path::Rel(into_, file.KeptAs).value_or("?")));
    }
    return fates;
  }

  std::string Kept(std::string_view name) const { return test::Must(os::ReadFile(path::Join(into_, name))); }

  const GitRepo checkout_ = GitRepo::Create({{"mine.txt", "base\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}});
  const std::string into_ = dir_.Path() + "/kept";
};

// The operator's uncommitted work gets back what it held, the run's files leave, and what is kept of them is
// masked and private.
TEST_F(LeftoversUnixTest, PutsTheCheckoutBackAsItWasFoundAndKeepsTheRunsVersionsMasked) {
  checkout_.Write("mine.txt", "the operator's edit\n");
  checkout_.Write("notes.txt", "the operator's notes\n");
  const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout_.Path(), /*whole=*/true);
  ASSERT_TRUE(before);

  checkout_.Write("mine.txt", "the operator's edit\nand the run's SECRET\n");
  checkout_.Write("notes.txt", "SECRET notes\n");
  checkout_.Write("src/new.txt", "a new SECRET\n");
  checkout_.Write("b.txt", "b with SECRET\n");
  ASSERT_OK(os::Remove(checkout_.Path("c.txt")));
  ASSERT_OK(os::Symlink("/etc/hostname", checkout_.Path("link")));

  const auto mask = [](std::string_view content) { return ReplaceAll(content, "SECRET", "[MASKED]"); };
  EXPECT_THAT(
      Clear(*before, mask),
      UnorderedElementsAre("mine.txt restored mine.txt", "notes.txt restored notes.txt", "link moved link",
                           "src/new.txt moved src/new.txt", "b.txt restored b.txt", "c.txt restored -"));
  EXPECT_EQ(checkout_.Read("mine.txt"), "the operator's edit\n");
  EXPECT_EQ(checkout_.Read("notes.txt"), "the operator's notes\n");
  EXPECT_EQ(checkout_.Read("b.txt"), "b\n");
  EXPECT_EQ(checkout_.Read("c.txt"), "c\n");
  EXPECT_FALSE(os::Exists(checkout_.Path("src")));
  EXPECT_THAT(SplitTrimmed(checkout_.Git({"status", "--porcelain"}), "\n"),
              UnorderedElementsAre("M mine.txt", "?? notes.txt"));

  EXPECT_EQ(Kept("mine.txt"), "the operator's edit\nand the run's [MASKED]\n");
  EXPECT_EQ(Kept("src/new.txt"), "a new [MASKED]\n");
  EXPECT_EQ(Kept("b.txt"), "b with [MASKED]\n");
  EXPECT_EQ(test::Must(os::ReadLink(path::Join(into_, "link"))), "/etc/hostname");
  EXPECT_EQ(test::Must(os::Permissions(path::Join(into_, "src"))), os::kPrivateDir);
  EXPECT_EQ(test::Must(os::Permissions(path::Join(into_, "b.txt"))), os::kPrivateFile);

  EXPECT_THAT(Clear(*before, mask), IsEmpty());
}

// A run that turns a folder into a link has the worker neither read nor write through it.
TEST_F(LeftoversUnixTest, NeverReadsOrWritesThroughAFolderThatBecameALink) {
  checkout_.Write("docs/plan.md", "the operator's plan\n");
  const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout_.Path(), /*whole=*/true);
  ASSERT_TRUE(before);
  const std::string elsewhere = dir_.Path() + "/elsewhere";
  ASSERT_OK(os::MkdirAll(elsewhere));
  ASSERT_OK(os::WriteFile(path::Join(elsewhere, "plan.md"), "outside\n"));
  ASSERT_OK(os::RemoveAll(checkout_.Path("docs")));
  ASSERT_OK(os::Symlink(elsewhere, checkout_.Path("docs")));

  EXPECT_THAT(Clear(*before), ElementsAre("docs moved docs", "docs/plan.md restored -"));
  EXPECT_EQ(test::Must(os::ReadFile(path::Join(elsewhere, "plan.md"))), "outside\n");
  EXPECT_EQ(checkout_.Read("docs/plan.md"), "the operator's plan\n");
}

}  // namespace
}  // namespace qv::gitops
