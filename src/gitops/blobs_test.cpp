#include "gitops/blobs.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/matchers.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> Shown(const std::vector<RawChange>& changes) {
  std::vector<std::string> shown;
  for (const RawChange& change : changes) {
    shown.push_back(std::string(1, change.Status) + " " + change.Source + (change.Source.empty() ? "" : ">") +
                    change.Path + (change.NewIsBlob() ? " blob" : "") +
                    (change.Commit.empty() ? "" : " @" + change.Commit.substr(0, 7)));
  }
  return shown;
}

// Paths as git lists them with -z, blanks, line feeds and all; a rename, a deletion and a submodule's commit.
TEST(RawChangesUnixTest, ReadsTheChangesOfADiffAndOfEachCommitOfALog) {
  const GitRepo repo = GitRepo::Create({{"old name.txt", "same\nlines\nhere\n"}, {"gone.txt", "x\n"}});
  const std::string base = repo.Rev();
  repo.Git({"mv", "old name.txt", "new\nname.txt"});
  repo.Git({"rm", "-q", "gone.txt"});
  repo.Git({"update-index", "--add", "--cacheinfo", "160000," + base + ",sub"});
  repo.Git({"commit", "-q", "-m", "move"});
  const std::string first = repo.Rev();
  repo.Write("a.txt", "a\n");
  repo.Git({"add", "a.txt"});
  repo.Git({"commit", "-q", "-m", "add"});
  const std::string second = repo.Rev();

  EXPECT_THAT(Shown(ParseRawChanges(repo.Git({"diff", "--raw", "-z", "--no-abbrev", "-M", base, "HEAD"}))),
              ElementsAre("A a.txt blob", "D gone.txt", "R old name.txt>new\nname.txt blob", "A sub"));
  EXPECT_THAT(Shown(ParseRawChanges(repo.Git(
                  {"log", "--raw", "-z", "--no-abbrev", "--no-renames", "--format=%H", base + "..HEAD"}))),
              ElementsAre("A a.txt blob @" + second.substr(0, 7), "D gone.txt @" + first.substr(0, 7),
                          "A new\nname.txt blob @" + first.substr(0, 7),
                          "D old name.txt @" + first.substr(0, 7), "A sub @" + first.substr(0, 7)));
  EXPECT_THAT(ParseRawChanges(""), IsEmpty());
}

// The bytes as stored, a NUL among them, the ids that the store lacks, and of each object no more than the
// caller keeps, also where one spans many pieces of git's output.
TEST(ReadObjectsUnixTest, GivesEachObjectsBytesAndTheMissingOnes) {
  const std::string large = std::string(700'000, 'L') + "end\n";
  const GitRepo repo =
      GitRepo::Create({{"a.bin", std::string("x\0y\n", 4)}, {"b.txt", ""}, {"large.txt", large}});
  const std::string a = repo.Rev("HEAD:a.bin");
  const std::string b = repo.Rev("HEAD:b.txt");
  const std::string l = repo.Rev("HEAD:large.txt");
  const std::string absent(40, 'e');
  const std::vector<std::string> ids{a, l, b, absent, "HEAD", a};
  const ObjectBytes read = Must(ReadObjects(Context::Background(), repo.Path(), ids));
  EXPECT_EQ(read.Bytes.size(), 3u);
  EXPECT_EQ(read.Bytes.at(a), std::string("x\0y\n", 4));
  EXPECT_EQ(read.Bytes.at(b), "");
  EXPECT_EQ(read.Bytes.at(l), large);
  EXPECT_THAT(read.Missing, ElementsAre(absent));
  EXPECT_TRUE(Must(ReadObjects(Context::Background(), repo.Path(), {})).Bytes.empty());

  const ObjectBytes heads = Must(ReadObjects(Context::Background(), repo.Path(), ids, /*keep=*/3));
  EXPECT_EQ(heads.Bytes.at(a), std::string("x\0y", 3));
  EXPECT_EQ(heads.Bytes.at(l), "LLL");
  // Each is what its id says, told by all its bytes, also those that are not kept.
  EXPECT_THAT(heads.Verified, UnorderedElementsAre(a, b, l));
  EXPECT_EQ(heads.Bytes.at(b), "");
  EXPECT_EQ(heads.Sizes.at(a), 4u);
  EXPECT_EQ(heads.Sizes.at(l), large.size());
  EXPECT_EQ(heads.Sizes.at(b), 0u);
  EXPECT_THAT(heads.Missing, ElementsAre(absent));
}

}  // namespace
}  // namespace qv::gitops
