/*
 * Checks the parsing of NUL-separated git status on a fixed string, then runs status, commit,
 * diff, discard, stash, push and sync against real repositories. The fixture's helpers call ops_
 * on repo_, and Changes() turns a status into short lines, so that a test can compare the whole
 * tree before and after an operation. Many file names are ones that go wrong when taken as a
 * pattern, an option or git's quoted form. The steps of a test build on the state that the earlier
 * ones left, so their order matters.
 */
#include "base/collections.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"
#include "support/scoped_env.h"
#include "vault/testing.h"

namespace qv::gitops {
namespace {

using namespace std::string_view_literals;
using test::FailsWith;
using test::GitRepo;
using test::IsOkAnd;
using test::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PorcelainTest, ReadsRenamesConflictsAndStopsAtTheLimit) {
  // Three NUL-ended fields but two changes, as a rename takes a second field for its old path. The
  // limit counts changes: 2 holds them both, while 1 leaves the conflict out and sets Truncated.
  // The sv suffix keeps the text beyond the first NUL.
  constexpr auto kOutput = " R new\0old name\0UU both\0"sv;
  EXPECT_EQ(
      json::Encode(ParsePorcelainZ(kOutput, 2).Files),
      R"([{"path":"new","orig_path":"old name","index":" ","worktree":"R","untracked":false,)"
      R"("conflicted":false},{"path":"both","index":"U","worktree":"U","untracked":false,"conflicted":true}])");
  EXPECT_FALSE(ParsePorcelainZ(kOutput, 2).Truncated);
  EXPECT_TRUE(ParsePorcelainZ(kOutput, 1).Truncated);
}

class PanelUnixTest : public OpsFixture {
 protected:
  WorkingStatus Read() { return Must(ops_.ReadWorkingStatus(ctx_, repo_.Path())); }
  // Index letter, worktree letter, a space, then the path, so a staged rename reads "R  new < old"
  // with two spaces and an unstaged one " R new < old".
  std::vector<std::string> Changes() {
    return Transform(Read().Files, [](const FileChange& change) {
      return change.Index + change.Worktree + " " + change.Path +
             (change.OrigPath.empty() ? "" : " < " + change.OrigPath);
    });
  }
  Result<std::string> Commit(const std::vector<std::string>& paths, std::string_view message = "- m") {
    return ops_.CommitWorkingTree(ctx_, repo_.Path(), message, paths);
  }
  Result<std::string> Push() { return ops_.PushCurrentBranch(ctx_, repo_.Path()); }
  Result<std::string> Sync() { return ops_.SyncCurrentBranch(ctx_, repo_.Path()); }

  // Git quotes names such as these in its plain output, so they match only where paths are passed
  // and read back verbatim. The missing identity lets a test see which author a commit gets.
  GitRepo repo_ =
      WithoutIdentity(GitRepo::Create({{"a b.txt", "ab\n"}, {"\"q\".txt", "q\n"}, {"grün.txt", "g\n"}}));
};

TEST_F(PanelUnixTest, CommitsMovedFilesWithBothPathsAndNothingElse) {
  repo_.Git({"mv", "a b.txt", "ä b.txt"});
  Must(os::Rename(repo_.Path("\"q\".txt"), repo_.Path("'q'.txt")));
  // Git pairs an unstaged move only when the new name is in the index. Without this intent to add,
  // the status would show a deletion and an untracked file.
  repo_.Git({"add", "-N", "'q'.txt"});
  // Taken as a pattern, this name would also match grün.txt, whose change has to survive the
  // commit below.
  repo_.Write("*.txt", "star");
  repo_.Write("grün.txt", "later");
  EXPECT_THAT(Changes(),
              ElementsAre(" R 'q'.txt < \"q\".txt", " M grün.txt", "R  ä b.txt < a b.txt", "?? *.txt"));

  const std::string head = Must(Commit({"ä b.txt", "a b.txt", "'q'.txt", "\"q\".txt", "*.txt"}));
  EXPECT_EQ(head, repo_.Rev());
  EXPECT_EQ(Author(repo_), kAgent);
  EXPECT_THAT(Changes(), ElementsAre(" M grün.txt"));
}

TEST_F(PanelUnixTest, CommitsAStagedDeletionAloneOrEverything) {
  // The file is now gone from both the index and the disk, so its path matches nothing that could
  // be staged again, yet it must still be committable by name.
  repo_.Git({"rm", "grün.txt"});
  repo_.Write("-new", "");
  EXPECT_THAT(Commit({}, " "), FailsWith("a commit message is required"));
  EXPECT_OK(Commit({"grün.txt"}));
  EXPECT_THAT(Changes(), ElementsAre("?? -new"));
  // An empty list of paths commits all that is pending, here the untracked file whose name looks
  // like an option.
  EXPECT_OK(Commit({}));
  EXPECT_THAT(json::Encode(Read()), HasSubstr(R"("files":[])"));
  EXPECT_THAT(Commit({}), FailsWith(HasSubstr("nothing to commit")));
}

TEST_F(PanelUnixTest, DiffsOneFile) {
  repo_.Write("\"q\".txt", "changed\n");
  repo_.Write("grün.txt", "other\n");
  const Diff tracked = Must(ops_.FileDiff(ctx_, repo_.Path(), "\"q\".txt", false));
  // The diff of grün.txt would sort after this one, so the ending also shows that only the named
  // file was diffed.
  EXPECT_THAT(tracked.Text, ::testing::EndsWith("-q\n+changed\n"));
  EXPECT_FALSE(tracked.Truncated);

  // Each added line takes 4 bytes in the diff ("+", two for "ü", the newline), so the body comes
  // to 400,000 bytes and is cut. The hunk header still counts all 100,000 lines.
  repo_.Write("-groß 1", Repeat("ü\n", 100'000));
  const Diff added = Must(ops_.FileDiff(ctx_, repo_.Path(), "-groß 1", true));
  EXPECT_THAT(added.Text, HasSubstr("@@ -0,0 +1,100000 @@\n+ü\n"));
  EXPECT_TRUE(added.Truncated);
}

TEST_F(PanelUnixTest, DiscardsOnlyWhatWasSelected) {
  repo_.Git({"mv", "a b.txt", "moved.txt"});
  repo_.Git({"config", "status.renames", "copies"});
  repo_.Write("copy.txt", "g\n");
  // Git looks for the source of a copy among the files changed alongside it, so without this edit
  // copy.txt would show as a plain addition.
  repo_.Write("grün.txt", "keep");
  repo_.Git({"add", "-A"});
  repo_.Write("*.log", "");
  repo_.Write("keep.log", "");
  EXPECT_THAT(Changes(), ::testing::Contains("C  copy.txt < grün.txt"));
  // The copy stays selected while its source does not: discarding copy.txt must leave the staged
  // edit of grün.txt alone. Likewise "*.log" must not be taken as a pattern that removes keep.log.
  std::vector<FileChange> selected = Read().Files;
  std::erase_if(selected,
                [](const FileChange& change) { return IsOneOf(change.Path, {"grün.txt", "keep.log"}); });

  EXPECT_THAT(ops_.DiscardPaths(ctx_, repo_.Path(), {}), FailsWith("select the files to discard"));
  EXPECT_THAT(ops_.DiscardPaths(ctx_, repo_.Path(), selected), IsOkAnd("Removing *.log"));
  EXPECT_THAT(Changes(), ElementsAre("M  grün.txt", "?? keep.log"));
}

TEST_F(PanelUnixTest, DiscardingAMoveSparesANewFileAtItsOldPath) {
  repo_.Git({"mv", "a b.txt", "moved.txt"});
  repo_.Write("a b.txt", "new work");
  const std::vector<FileChange> move{Read().Files.at(0)};
  ASSERT_EQ(move[0].OrigPath, "a b.txt");

  EXPECT_OK(ops_.DiscardPaths(ctx_, repo_.Path(), move));
  // The old path is back in the index, but the file on disk is kept, hence a worktree modification
  // and not a clean tree.
  EXPECT_THAT(Changes(), ElementsAre(" M a b.txt"));
  EXPECT_EQ(repo_.Read("a b.txt"), "new work");
}

TEST_F(PanelUnixTest, PathsMeanTheSameFilesInASubfolderOfTheCheckout) {
  const std::string folder = repo_.Path("sub");
  repo_.Write("a b.txt", "outer\n");
  repo_.Write("sub/a b.txt", "inner\n");
  repo_.Git({"add", "-A"});
  // Paths count from the top of the checkout even when read from "sub". Both files share a base
  // name, so a path resolved against the folder would hit the inner file instead.
  const std::vector<FileChange> outer{Must(ops_.ReadWorkingStatus(ctx_, folder)).Files.at(0)};

  EXPECT_THAT(Must(ops_.FileDiff(ctx_, folder, outer[0].Path, false)).Text, HasSubstr("+outer"));
  EXPECT_OK(ops_.DiscardPaths(ctx_, folder, outer));
  EXPECT_THAT(Changes(), ElementsAre("A  sub/a b.txt"));
  EXPECT_OK(ops_.CommitWorkingTree(ctx_, folder, "m", std::vector<std::string>{"sub/a b.txt"}));
  EXPECT_TRUE(repo_.IsClean());
}

TEST_F(PanelUnixTest, CutOutputKeepsNoPartOfASecret) {
  const test::ScopedSecrets secrets({{"global/KEY", "s3cr3t-value"}});
  const GitRepo remote = repo_.AddRemote();
  repo_.Write("a.txt", "a");
  // The operator's own programs, which say what they like: a filter that git must run to stage the file, and
  // the program that reaches the remote.
  const std::string global = dir_.Path("gitconfig");
  const test::ScopedEnv own("GIT_CONFIG_GLOBAL", global);
  repo_.Write(".gitattributes", "a.txt filter=loud\n");
  // Writes the whole configuration anew, so the program set by an earlier call is gone. The filter
  // is required because git would otherwise carry on with the unfiltered content when it fails.
  const auto refuse = [&](std::string_view section, std::string_view key, size_t limit) {
    ASSERT_OK(os::WriteFile(global, fmt::format("[filter \"loud\"]\n\trequired = true\n[{}]\n\t{} = "
                                                "\"sh -c 'echo {}s3cr3t-value >&2; exit 1'\"\n",
                                                section, key, Repeat("x", limit - 6))));
  };
  // With a limit of 400 the program prints 394 x's and then the secret, leaving 6 characters
  // before the limit. Replaced first, these are "[globa"; cut first, they would be the start of
  // the secret, which no longer matches the whole value and would stay in the message.
  const auto cut_in_the_placeholder = FailsWith(HasSubstr("x[globa"));

  refuse("filter \"loud\"", "clean", 400);
  EXPECT_THAT(Commit({}), cut_in_the_placeholder);
  refuse("filter \"loud\"", "clean", 600);
  EXPECT_THAT(ops_.CommitPendingLocal(ctx_, repo_.Path(), "m"), cut_in_the_placeholder);
  refuse("core", "sshCommand", 600);
  // Git runs core.sshCommand only for an ssh remote; the command exits with 1 before anything is
  // connected.
  repo_.Git({"remote", "set-url", "origin", "ssh://git@example.invalid/app.git"});
  EXPECT_THAT(Push(), cut_in_the_placeholder);
}

TEST_F(PanelUnixTest, WorksBeforeTheFirstCommit) {
  repo_ = GitRepo::CreateEmpty();
  repo_.Write("a.txt", "a\n");
  repo_.Git({"add", "a.txt"});
  // There is no HEAD to compare with or restore from yet, so the diff has to show the staged file
  // as new, and discarding has to remove it.
  EXPECT_THAT(Must(ops_.FileDiff(ctx_, repo_.Path(), "a.txt", false)).Text, HasSubstr("+a\n"));
  EXPECT_OK(ops_.DiscardPaths(ctx_, repo_.Path(), Read().Files));
  EXPECT_TRUE(repo_.IsClean());
}

TEST_F(PanelUnixTest, StashTakesUntrackedFilesAndGivesThemBack) {
  repo_.Write("draft.txt", "draft");
  ASSERT_OK(ops_.StashPush(ctx_, repo_.Path()));
  EXPECT_TRUE(repo_.IsClean());
  EXPECT_EQ(Read().Stashes, 1);
  ASSERT_OK(ops_.StashPop(ctx_, repo_.Path()));
  EXPECT_EQ(repo_.Read("draft.txt"), "draft");
  EXPECT_THAT(ops_.StashPop(ctx_, repo_.Path()), FailsWith(StartsWith("git stash pop failed: ")));
}

TEST_F(PanelUnixTest, PushFindsItsRemoteAndSyncOnlyFastForwards) {
  EXPECT_THAT(Push(), FailsWith("this repository has no remote to push to"));
  const GitRepo remote = GitRepo::CreateBare();
  repo_.Git({"remote", "add", "upstream", remote.Path()});
  repo_.Git({"remote", "add", "fork", remote.Path()});
  // With two remotes, neither named origin, the push has no single one to pick. Once "fork" is
  // removed the remaining one is used, whatever its name.
  EXPECT_THAT(Push(), FailsWith(HasSubstr("`git push -u <remote> <branch>`")));
  EXPECT_THAT(Sync(), IsOkAnd(::testing::EndsWith("The branch has no upstream — fetched only")));
  repo_.Git({"remote", "remove", "fork"});
  ASSERT_OK(Push());

  const std::string theirs = remote.PushCommit("main", {{"x", "1"}});
  // Works only because the push above also set the upstream; the sync before it could merely
  // fetch.
  ASSERT_OK(Sync());
  EXPECT_EQ(repo_.Rev(), theirs);

  remote.PushCommit("main", {{"x", "2"}});
  repo_.Commit({{"y", "1"}});
  // Two local commits against one remote commit make the counts differ, so ahead and behind cannot
  // be swapped unnoticed. The failed sync has already fetched, which is how the status knows of
  // the one behind.
  repo_.Commit({{"y", "2"}});
  EXPECT_THAT(Sync(), FailsWith(StartsWith("git pull failed: ")));
  EXPECT_THAT(Push(), FailsWith(StartsWith("git push failed: ")));
  EXPECT_THAT(json::Encode(Read()), HasSubstr(R"("upstream":"upstream/main","ahead":2,"behind":1)"));

  repo_.Git({"checkout", "--detach"});
  EXPECT_TRUE(Read().Detached);
  EXPECT_THAT(Push(), FailsWith("HEAD is detached — check out a branch before pushing"));
  EXPECT_THAT(Sync(), IsOkAnd(::testing::EndsWith("HEAD is detached — fetched only")));
}

}  // namespace
}  // namespace qv::gitops
