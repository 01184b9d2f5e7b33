/*
 * Exercises the functions of os/fs.h on real files, each test in a TempDir of its own. A test
 * builds a small tree through `dir`, calls the function under test, and then looks at what is left
 * on disk, often by way of `dir` again. Failures are matched by error kind or message, and many
 * tests also check that a refused call changed nothing. The FsUnixTest cases depend on symbolic
 * links, which they create with Symlink.
 */
#include "os/fs.h"

#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::os {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::IsOkAnd;
using test::Must;
using test::TempDir;
using testing::ElementsAre;
using testing::Field;
using testing::StartsWith;

TEST(FsTest, ErrorsNameThePathAndCarryAKind) {
  const TempDir dir;
  const std::string file = dir.Write("full/file", "x");
  const std::string missing = dir.Path("missing");

  EXPECT_THAT(ReadFile(missing), FailsWith(StartsWith("open " + missing + ": ")));
  EXPECT_THAT(ReadFile(missing), FailsAs(kErrNotExist));
  // An empty path counts as a missing file, not as the working directory.
  EXPECT_THAT(ReadFile(""), FailsAs(kErrNotExist));
  EXPECT_THAT(ReadFile(dir.Path()), FailsAs(kErrIsDir));
  // A C string ends at its first NUL, so handed on unchecked this name would open `full/file`,
  // which exists, and the read would succeed.
  EXPECT_THAT(ReadFile(file + '\0' + ".txt"), FailsAs(kErrInvalid));
  EXPECT_THAT(ReadDir(file), FailsAs(kErrNotDir));
  EXPECT_THAT(MkdirAll(path::Join(file, "below")), FailsAs(kErrNotDir));
  EXPECT_THAT(Mkdir(dir.Path()), FailsAs(kErrExist));
  EXPECT_TRUE(File::CreateNew(file).Is(kErrExist));
  // Remove takes a single entry and does not descend; RemoveAll is the one that does.
  EXPECT_THAT(Remove(dir.Path("full")), FailsAs(kErrNotEmpty));
}

TEST(FsTest, BytesSurviveUnderLongAndNonAsciiPaths) {
  const TempDir dir;
  // The explicit length of 6 keeps the NUL and the two bytes after it in the piece. Repeated
  // 50,000 times it makes 300,000 bytes, with line ends that a text mode would change and a 0xff
  // that is never valid UTF-8.
  const std::string data = Repeat(std::string("a\r\n\0\x1a\xff", 6), 50'000);
  // Each folder name is 24 characters with its slash, so 14 levels give 336, more than the 260 to
  // which classic Windows paths are limited.
  const std::string file = dir.Write(Repeat("Größe & 日本語 with blanks/", 14) + "😀.bin", data);

  // Compared inside EXPECT_TRUE, so that a mismatch does not print both texts in full.
  EXPECT_TRUE(Must(ReadFile(file)) == data);
  EXPECT_EQ(Must(ReadDir(path::Dir(file))).at(0).Name, "😀.bin");
  ASSERT_OK(CopyFileTo(file, dir.Path("Kopie ä")));
  EXPECT_TRUE(dir.Read("Kopie ä") == data);
  EXPECT_THAT(RealPath(dir.Path() + "/./Kopie ä"), IsOkAnd(dir.Path("Kopie ä")));
}

TEST(FsTest, WritesTruncateOrAppendAndReadsKeepTheirLimits) {
  const TempDir dir;
  const std::string file = dir.Write("f", "a much longer text");
  // The old text has 18 bytes. Were it not cut off, the tail of it would still follow "012", and
  // the append would land after that.
  ASSERT_OK(WriteFile(file, "012"));
  ASSERT_OK(AppendFile(file, "345"));

  // The limit is inclusive: six bytes pass a limit of 6, while a limit of 5 gives an error rather
  // than the first five bytes.
  EXPECT_THAT(ReadFile(file, 6), IsOkAnd("012345"));
  EXPECT_THAT(ReadFile(file, 5), FailsAs(kErrTooLarge));
  EXPECT_THAT(ReadHead(file, 2), IsOkAnd("01"));
  EXPECT_THAT(ReadTail(file, 2), IsOkAnd("45"));
  EXPECT_THAT(ReadTail(file, 99), IsOkAnd("012345"));
  EXPECT_THAT(Must(File::Open(file)).ReadAt(4, kNoLimit), IsOkAnd("45"));
  // An offset past the end reads as empty, just as the end of a file does, and is no error.
  EXPECT_THAT(Must(File::Open(file)).ReadAt(40, 1), IsOkAnd(""));
}

TEST(FsTest, CopyingAFileOntoItselfLeavesItAlone) {
  const TempDir dir;
  // Two names for one file, which comparing the paths cannot reveal. A copy that opened its target
  // with truncation would empty the source before reading it.
  ASSERT_OK(HardLink(dir.Write("a", "kept"), dir.Path("b")));
  EXPECT_THAT(CopyFileTo(dir.Path("a"), dir.Path("b")), FailsAs(kErrInvalid));
  EXPECT_EQ(dir.Read("a"), "kept");
}

TEST(FsTest, RenameReplacesAndKeepsTheTime) {
  const TempDir dir;
  // The fraction of 123,456 microseconds shows up any step that rounds the time to seconds or
  // milliseconds.
  const Time time(1'700'000'000s + 123'456us);
  ASSERT_OK(SetModTime(dir.Write("new", "new"), time));
  // The arguments are evaluated before the call, so "old" already exists when Rename runs and has
  // to be replaced.
  ASSERT_OK(Rename(dir.Path("new"), dir.Write("old", "old")));

  EXPECT_EQ(dir.Read("old"), "new");
  EXPECT_FALSE(Exists(dir.Path("new")));
  EXPECT_EQ(Must(Stat(dir.Path("old"))).ModTime, time);
}

TEST(FsTest, PrivateFilesAdmitOnlyTheirOwner) {
  const TempDir dir;
  EXPECT_THAT(Permissions(dir.Write("private", "x", kPrivateFile)), IsOkAnd(kPrivateFile));
  const std::string shared = dir.Write("shared", "x");
  // Read from the file rather than written as a constant, because the mode that a new file gets
  // depends on the system and its settings.
  const Mode before = Must(Permissions(shared));
  EXPECT_THAT(Permissions(Must(File::Open(shared))), IsOkAnd(before));
  ASSERT_OK(Chmod(shared, kPrivateFile));
  EXPECT_THAT(Permissions(shared), IsOkAnd(kPrivateFile));
  // An open file tells the same.
  EXPECT_THAT(Permissions(Must(File::Open(shared))), IsOkAnd(kPrivateFile));
}

TEST(FsTest, WalkGoesInOrderAndObeysTheVisitor) {
  const TempDir dir;
  // Created out of order on purpose, so that the sorted result cannot come from the order of
  // creation. "B0" comes first because an upper-case "B" is a smaller byte than "a".
  for (const char* name : {"b/skipped", "a/2", "a/1/x", "c", "d", "B0"}) dir.Write(name, "");

  std::vector<std::string> seen;
  EXPECT_OK(Walk(dir.Path(), [&](const WalkEntry& entry) {
    EXPECT_EQ(entry.Path, dir.Path(entry.Relative));
    seen.push_back(entry.Relative);
    if (entry.Name == "c") return WalkStep::kStop;
    return entry.Name == "b" ? WalkStep::kSkipDir : WalkStep::kContinue;
  }));
  // A folder comes before what it holds. "b" is seen but "b/skipped" is not, and "d" is missing
  // because the visitor stopped at "c", which Walk still reports as success.
  EXPECT_THAT(seen, ElementsAre("B0", "a", "a/1", "a/1/x", "a/2", "b", "c"));

  const auto refuse = [](const WalkEntry&) { return Errorf("no"); };
  EXPECT_THAT(Walk(dir.Path(), refuse), FailsWith("no"));
  // The kind tells that the visitor was not called, since its own error would be "no". With kSkip
  // the unreadable root becomes an empty walk.
  EXPECT_THAT(Walk(dir.Path("missing"), refuse), FailsAs(kErrNotExist));
  EXPECT_OK(Walk(dir.Path("missing"), refuse, Unreadable::kSkip));
}

TEST(FsTest, RemoveAllTakesReadOnlyFilesAndRefusesDots) {
  const TempDir dir;
  // On Windows a read-only file resists deletion; on Unix the mode of its folder decides.
  dir.Write("tree/objects/pack", "x", 0444);
  // Cleaned, this path is the tree itself, so the refusal has to look at the path as it was given.
  EXPECT_THAT(RemoveAll(dir.Path("tree") + "/objects/.."), FailsAs(kErrInvalid));
  EXPECT_THAT(RemoveAll(dir.Path("tree") + "/."), FailsAs(kErrInvalid));
  EXPECT_TRUE(dir.Exists("tree/objects/pack"));

  EXPECT_OK(RemoveAll(dir.Path("tree")));
  EXPECT_FALSE(dir.Exists("tree"));
  // A path that is already gone counts as removed, whereas RemoveEmptyDir reports it as missing.
  EXPECT_OK(RemoveAll(dir.Path("tree")));
}

// Only an empty folder is removed as one: a folder that holds anything and a file stay.
TEST(FsTest, RemoveEmptyDirTakesNothingButAnEmptyFolder) {
  const TempDir dir;
  const std::string file = dir.Write("full/file", "x");
  const std::string empty = dir.Mkdir("empty");

  EXPECT_THAT(RemoveEmptyDir(dir.Path("full")), FailsAs(kErrNotEmpty));
  EXPECT_THAT(RemoveEmptyDir(file), FailsAs(kErrNotDir));
  EXPECT_THAT(RemoveEmptyDir(dir.Path("missing")), FailsAs(kErrNotExist));
  EXPECT_EQ(dir.Read("full/file"), "x");
  EXPECT_OK(RemoveEmptyDir(empty));
  EXPECT_FALSE(Lstat(empty));
}

TEST(FsTest, RelativePathsStartFromTheWorkingDirectory) {
  const TempDir dir;
  // Declared after `dir`, so it is destroyed first, before the folder that it made current.
  const test::ScopedWorkingDir inside(dir.Path());
  ASSERT_OK(MkdirAll("a/b/"));
  EXPECT_TRUE(IsDir(dir.Path("a/b")));
  // Nothing named "new" exists, so Abs works on the text of the path and does not need its target.
  EXPECT_THAT(Abs("a/../new"), IsOkAnd(dir.Path("new")));
  EXPECT_GT(Must(FreeSpace(".")), 0U);
}

TEST(FsTest, TemporaryNamesFollowThePatternAndStayInTheFolder) {
  const TempDir dir;
  const std::string name = path::Base(Must(CreateTemp(dir.Path(), "a.*.tmp")).Path());
  // What replaces the `*` has to be a plain unsigned number once the fixed parts on both sides are
  // taken off.
  EXPECT_TRUE(ParseUint(TrimSuffix(TrimPrefix(name, "a."), ".tmp"))) << name;
  EXPECT_THAT(MkdirTemp(dir.Path(), "../out*"), FailsAs(kErrInvalid));
}

// Below a root, the folders of a name are made whichever separator it takes, and none outside the root. A
// name that cannot be made, or a "..", leaves none of the folders that the call would make.
TEST(FsTest, FoldersBeneathARootTakeEitherSeparatorAndStayBelowIt) {
  const TempDir dir;
  const std::string root = dir.Mkdir("root");
  ASSERT_OK(MkdirAllBeneath(root, path::Join("a", "native")));
  ASSERT_OK(MkdirAllBeneath(root, "a/slashed"));
  EXPECT_TRUE(IsDir(dir.Path("root/a/native")));
  EXPECT_TRUE(IsDir(dir.Path("root/a/slashed")));
  // The first ".." leads back to the root and the second to its parent, so following the name
  // would make "outside" next to "root".
  EXPECT_THAT(MkdirAllBeneath(root, path::Join("a", "..", "..", "outside")), FailsAs(kErrInvalid));
  EXPECT_FALSE(dir.Exists("outside"));

  // This name would end up inside the root, yet any ".." is refused, and before "new" is made.
  EXPECT_THAT(MkdirAllBeneath(root, "new/../x"), FailsAs(kErrInvalid));
  // A name of 300 bytes is over the usual limit of 255. "a/new/deeper" can be made before that
  // shows, so the call has to take it back, as the two listings below confirm.
  EXPECT_FALSE(MkdirAllBeneath(root, "a/new/deeper/" + std::string(300, 'n') + "/f"));
  EXPECT_THAT(Must(ReadDir(root)), ElementsAre(Field(&DirEntry::Name, "a")));
  EXPECT_THAT(Must(ReadDir(dir.Path("root/a"))),
              ElementsAre(Field(&DirEntry::Name, "native"), Field(&DirEntry::Name, "slashed")));
}

// Where the file system cannot hold a folder link, nothing is left in its place.
TEST(FsTest, AFolderLinkIsMadeWhole) {
  const TempDir dir;
  dir.Write("target/f", "f");
  const std::string link = dir.Path("link");
  if (FolderLink(dir.Path("target"), link)) {
    EXPECT_TRUE(Must(Lstat(link)).IsSymlink());
    EXPECT_THAT(ReadFile(path::Join(link, "f")), IsOkAnd(std::string("f")));
  } else {
    EXPECT_FALSE(Lstat(link)) << "a failed link left " << link;
  }
  EXPECT_THAT(ReadFile(dir.Path("target/f")), IsOkAnd(std::string("f")));
}

TEST(FsUnixTest, LinksAreFollowedOnlyWhereThatIsPromised) {
  const TempDir dir;
  dir.Write("outside/precious", "x");
  dir.Mkdir("tree");
  const std::string link = dir.Path("tree/link");
  ASSERT_OK(Symlink("../outside", link));

  EXPECT_TRUE(IsDir(link));
  EXPECT_TRUE(Must(Lstat(link)).IsSymlink());
  EXPECT_THAT(ReadLink(link), IsOkAnd("../outside"));
  // The link is resolved because it exists; the rest, which does not, is appended as it stands.
  EXPECT_EQ(ResolveExisting(link + "/not/yet"), dir.Path("outside/not/yet"));
  EXPECT_OK(Walk(dir.Path("tree"), [](const WalkEntry& entry) {
    // If Walk followed the link it would also visit "precious", which is no link, and this would
    // fail.
    EXPECT_TRUE(entry.IsSymlink()) << entry.Path;
    return WalkStep::kContinue;
  }));

  EXPECT_THAT(RemoveEmptyDir(link), FailsAs(kErrNotDir));
  EXPECT_TRUE(Must(Lstat(link)).IsSymlink());
  EXPECT_OK(RemoveAll(link + "/"));
  // Making the link again succeeds only because the call above removed it, and not the folder it
  // leads to.
  ASSERT_OK(Symlink("../outside", link));
  EXPECT_OK(RemoveAll(dir.Path("tree")));
  EXPECT_TRUE(dir.Exists("outside/precious"));
}

// A copy of a link reads as the first, or as it is told to, wherever it stands; what either leads to is never
// looked at.
TEST(FsUnixTest, ACopiedLinkReadsAsTheFirstOrAsItIsTold) {
  const TempDir dir;
  dir.Mkdir("a");
  dir.Mkdir("b");
  // "outside" is never created, so the link dangles, and copying it must work without its target.
  ASSERT_OK(Symlink("../outside", dir.Path("a/link")));

  ASSERT_OK(CopyLink(dir.Path("a/link"), dir.Path("b/same")));
  ASSERT_OK(CopyLink(dir.Path("a/link"), dir.Path("b/told"), "elsewhere"));
  EXPECT_THAT(ReadLink(dir.Path("b/same")), IsOkAnd("../outside"));
  EXPECT_THAT(ReadLink(dir.Path("b/told")), IsOkAnd("elsewhere"));
  EXPECT_THAT(CopyLink(dir.Path("a/link"), dir.Path("b/same")), FailsAs(kErrExist));
  EXPECT_FALSE(dir.Exists("outside"));
}

// Folders below a root are made only through folders: a link or a file on the way stops the call, and nothing
// is made where a link leads.
TEST(FsUnixTest, FoldersBeneathARootAreMadeOnlyThroughFolders) {
  const TempDir dir;
  const std::string root = dir.Mkdir("root");
  dir.Mkdir("outside");
  dir.Mkdir("root/a");
  ASSERT_OK(Symlink(dir.Path("outside"), dir.Path("root/a/link")));
  dir.Write("root/file", "x");

  // It names the first folder that it made, below which it made the others.
  EXPECT_THAT(MkdirAllBeneath(root, "a/b/c", kPrivateDir), IsOkAnd(dir.Path("root/a/b")));
  EXPECT_TRUE(IsDir(dir.Path("root/a/b/c")));
  EXPECT_THAT(Permissions(dir.Path("root/a/b")), IsOkAnd(kPrivateDir));
  // Every folder was there already, so there is no first one to name and the result is empty.
  EXPECT_THAT(MkdirAllBeneath(root, "a/b/c"), IsOkAnd(""));
  EXPECT_THAT(MkdirAllBeneath(root, "a/link/x"), FailsAs(kErrNotDir));
  EXPECT_THAT(MkdirAllBeneath(root, "file/x"), FailsAs(kErrNotDir));
  EXPECT_THAT(MkdirAllBeneath(root, "a/../../x"), FailsAs(kErrInvalid));
  EXPECT_THAT(ReadDir(dir.Path("outside")), IsOkAnd(testing::IsEmpty()));
}

}  // namespace
}  // namespace qv::os
