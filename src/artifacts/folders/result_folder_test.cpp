/*
 * Checks which files of a result folder are taken, in what order, and with what kind, title and
 * primary flag. Most tests build a small tree in a temporary folder and compare the logical paths
 * that ResultFolderFiles returns. The last one calls the listing and the read separately, so that
 * it can swap a file between the two steps. The link tests point at a second temporary folder
 * whose content must not turn up.
 */
#include "artifacts/folders/result_folder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/collections.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::artifacts::folders {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Paths(const std::vector<ArtifactFile>& files) {
  return Transform(files, &ArtifactFile::LogicalPath);
}

// The table covers the exact match on PLAN.md, extensions in upper case, a name with no extension,
// and one with two.
TEST(KindForPathTest, PlanMdAtTheTopIsAPlanAndTheExtensionDecidesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"PLAN.md", "plan"},  {"docs/PLAN.md", "file"},   {"plan.md", "file"},  {"RESULT.md", "file"},
      {"t.CSV", "data"},    {"a/b.json", "data"},       {"c.yml", "data"},    {"c.yaml", "data"},
      {"run.log", "log"},   {"x.diff", "patch"},        {"x.patch", "patch"}, {"x.mbox", "patch"},
      {"Makefile", "file"}, {"archive.tar.gz", "file"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(KindForPath(path), kind) << path;
}

class ResultFolderFilesTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

// Files and sub-folders share one name order with capitals first, so a/c.txt comes between
// RESULT.md and data.csv. The file a/b/deep.txt lies one level too deep.
TEST_F(ResultFolderFilesTest, TakesTheTopTwoLevelsAndLeavesHiddenInputAndRunFilesOut) {
  dir_.Write("RESULT.md", "# done");
  dir_.Write("notes/RESULT.md", "inner");
  dir_.Write("a/c.txt", "c");
  dir_.Write("a/b/deep.txt", "deep");
  dir_.Write("inputs/plan-PLAN.md", "pinned");
  dir_.Write("runs/20260101T000000Z/RESULT.md", "old");
  dir_.Write(".git/config", "x");
  dir_.Write(".hidden", "x");
  dir_.Write("a/.hidden", "x");
  dir_.Write("PLAN.md", "plan");
  dir_.Write("data.csv", "a,b");
  const std::vector<ArtifactFile> files = ResultFolderFiles(dir_.Path());
  EXPECT_THAT(Paths(files), ElementsAre("PLAN.md", "RESULT.md", "a/c.txt", "data.csv", "notes/RESULT.md"));
  EXPECT_EQ(files[0].Kind, "plan");
  EXPECT_TRUE(files[0].Primary);
  EXPECT_TRUE(files[1].Primary);
  EXPECT_EQ(files[1].Data, "# done");
  EXPECT_EQ(files[2].Title, "c.txt");
  EXPECT_EQ(files[3].Kind, "data");
  // This RESULT.md lies in notes, and only the one at the top is primary.
  EXPECT_FALSE(files[4].Primary);
}

// Of the 27 files, a-big.bin is one byte too large and takes no place. Then a-max.bin comes first
// and f00.txt to f18.txt fill the other 19 places, which leaves out f19.txt to f24.txt.
TEST_F(ResultFolderFilesTest, TakesTheFirstTwentyFilesOfAtMostFiveMebibytes) {
  for (int i = 0; i < 25; ++i) dir_.Write(fmt::format("f{:02}.txt", i), "x");
  dir_.Write("a-big.bin", std::string(kMaxFolderFileSize + 1, 'b'));
  dir_.Write("a-max.bin", std::string(kMaxFolderFileSize, 'm'));
  const std::vector<std::string> paths = Paths(ResultFolderFiles(dir_.Path()));
  ASSERT_EQ(paths.size(), 20u);
  EXPECT_EQ(paths.front(), "a-max.bin");
  EXPECT_EQ(paths.back(), "f18.txt");
}

// The names with a leading dot would be left out as hidden anyway; the others, such as id_rsa or
// sub/tls.key, depend on the check for credentials files.
TEST_F(ResultFolderFilesTest, CredentialsFilesAreNeverTaken) {
  for (const char* name : {"id_rsa", "id_ed25519.pub", "server.pem", "cert.p12", ".env", "x/.aws", "key.pfx",
                           "vault.kdbx", "sub/tls.key"}) {
    dir_.Write(name, "secret");
  }
  dir_.Write(".ssh/config", "secret");
  dir_.Write("keep.md", "fine");
  EXPECT_THAT(Paths(ResultFolderFiles(dir_.Path())), ElementsAre("keep.md"));
}

TEST_F(ResultFolderFilesTest, AMissingFolderHasNoFiles) {
  EXPECT_THAT(ResultFolderFiles(dir_.Path("nowhere")), IsEmpty());
}

class ResultFolderLinksUnixTest : public ResultFolderFilesTest {};

// Covers a linked file at the top, a linked folder, and a linked file inside a real sub-folder.
// The real file beside that last link is still taken.
TEST_F(ResultFolderLinksUnixTest, LinksToFilesAndFoldersOutsideAreNotFollowed) {
  test::TempDir outside;
  const std::string secret = outside.Write("secret.txt", "outside");
  outside.Write("folder/inner.txt", "outside");
  ASSERT_OK(os::Symlink(secret, dir_.Path("leak.txt")));
  ASSERT_OK(os::Symlink(outside.Path("folder"), dir_.Path("linked")));
  dir_.Mkdir("sub");
  ASSERT_OK(os::Symlink(secret, dir_.Path("sub/leak.md")));
  dir_.Write("sub/own.md", "mine");
  const std::vector<ArtifactFile> files = ResultFolderFiles(dir_.Path());
  EXPECT_THAT(Paths(files), ElementsAre("sub/own.md"));
}

// Here the listed folder is itself the link, so this rests on the check of the root and not on the
// checks of its entries.
TEST_F(ResultFolderLinksUnixTest, AFolderReplacedByALinkHasNoFiles) {
  test::TempDir other;  // Another registered repository, say.
  other.Write("README.md", "theirs");
  other.Write("secret.txt", "theirs");
  ASSERT_OK(os::Symlink(other.Path(), dir_.Path("result")));
  EXPECT_THAT(ResultFolderFiles(dir_.Path("result")), IsEmpty());
}

// Opening a pipe for reading normally blocks until a writer comes, and none does here. A read that
// waited would hang the test instead of failing it.
TEST_F(ResultFolderLinksUnixTest, APipePutInAListedFilesPlaceIsNotWaitedFor) {
  dir_.Write("RESULT.md", "done");
  const std::vector<ListedFile> listed = ListResultFolder(dir_.Path());
  ASSERT_EQ(listed.size(), 1U);
  ASSERT_OK(os::Remove(dir_.Path("RESULT.md")));
  // The exit code is checked because without the pipe the path would just be missing, and the read
  // would give nothing for the wrong reason.
  ASSERT_EQ(test::Must(proc::Run(Context::Background(), {"mkfifo", dir_.Path("RESULT.md")})).ExitCode, 0);
  EXPECT_EQ(ReadListedFile(listed[0]), std::nullopt);
}

}  // namespace
}  // namespace qv::artifacts::folders
