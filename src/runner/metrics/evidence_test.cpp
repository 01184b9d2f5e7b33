/*
 * Runs the evidence collectors against real git repositories, temporary folders, symlinks and
 * pipes, and checks both what they report and what they leave unread. The CollectDiff tests cover
 * how work in a checkout is listed, capped and redacted, and how it behaves while files change
 * under it. The remaining tests cover a light run's result folder, the path test from ExistsIn,
 * and the search for a session's transcript.
 */
#include "runner/metrics/evidence.h"

#include <list>

#include <fmt/core.h>
#include <gmock/gmock.h>

#include "base/text.h"
#include "base/utf8.h"
#include "modelevals/evidence.h"
#include "os/fs.h"
#include "support/git_repo.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/swapped_entry.h"
#include "support/temp_dir.h"
#include "vault/testing.h"

namespace qv::runner {
namespace {

using modelevals::DiffFile;
using ::testing::ElementsAre;

TEST(CollectDiffUnixTest, SeesCommittedUncommittedAndUntrackedWork) {
  const auto repo =
      test::GitRepo::Create({{"tests/café.py", "assert a\nassert b\n"}, {"old.txt", "1\n2\n3\n"}});
  repo.Git({"checkout", "-q", "-b", "work"});
  // The rename is committed on the branch, while the edit of `tests/café.py` and the new files
  // stay uncommitted, so a comparison of commits alone would miss most of the expected list.
  repo.Git({"mv", "old.txt", "néw.txt"});
  repo.Commit({});
  repo.Write("tests/café.py", "assert a\n");
  repo.Write("tests/über.py", "x\ny\n");
  const test::TempDir outside;
  ASSERT_OK(os::Symlink(outside.Write("private", "secret\n"), repo.Path("tests/link.py")));

  const Context ctx = Context::Background();
  const modelevals::DiffFacts diff = CollectDiff(ctx, repo.Path(), "main").value();
  // The order is part of the check: untracked files are sorted in among the tracked ones by path.
  // The link counts 0 added lines although its target holds one, since the target is outside the
  // repository and must not be read.
  EXPECT_THAT(diff.Files, ElementsAre(DiffFile{"néw.txt", 0, 0, false, 'R'}, DiffFile{"tests/café.py", 0, 1},
                                      DiffFile{"tests/link.py", 0, 0, false, '?'},
                                      DiffFile{"tests/über.py", 2, 0, false, '?'}));
  const auto lines = modelevals::PatchLines(diff.TestPatch);
  EXPECT_THAT(lines.at("tests/café.py").Removed, ElementsAre("assert b"));
  EXPECT_THAT(lines.at("tests/über.py").Added, ElementsAre("x", "y"));
  // An unknown base gives no value at all, which a caller can tell from an empty diff.
  EXPECT_FALSE(CollectDiff(ctx, repo.Path(), "no-such-branch"));
}

TEST(CollectDiffUnixTest, IsBoundedWhateverTheAgentLeft) {
  const auto repo = test::GitRepo::Create();
  // 250 files go past the limit of 200. The first five hold 25,000 lines of 4 bytes each (three
  // for the sign, one for the newline), so each is 100,000 bytes long.
  for (int i = 0; i < 250; ++i) {
    repo.Write(fmt::format("tests/{:03}.py", i), i < 5 ? Repeat("€\n", 25'000) : "");
  }
  const modelevals::DiffFacts diff = CollectDiff(Context::Background(), repo.Path(), "main").value();
  EXPECT_EQ(diff.Files.size(), 200u);
  // 65,536 / 4 = 16,384 lines: counting stops after 65,536 bytes of a file.
  EXPECT_EQ(diff.Files[0].Added, 65'536 / 4);
  // Five files cut at 65,536 bytes would still make 327,680, so the patch needs this limit of its
  // own.
  EXPECT_LE(diff.TestPatch.size(), 262'144u);
  // A cut at a byte limit can fall inside the three bytes of a sign, and must not leave half of
  // one.
  EXPECT_TRUE(utf8::IsValid(diff.TestPatch));
}

TEST(CollectDiffUnixTest, NoCutLeavesAPartOfASecret) {
  // The secret is 6 * 500 = 3,000 bytes long. In `tests/new.py` it fills bytes 64,000 to 67,000
  // and so lies across the 65,536 limit: a cut made before redaction would leave 1,536 bytes that
  // no longer match the whole secret.
  const test::ScopedSecrets secrets({{"t", Repeat("S3CR3T", 500)}});
  const auto repo = test::GitRepo::Create({{"tests/tracked.py", ""}});
  repo.Write("tests/new.py", Repeat("x", 64'000) + Repeat("S3CR3T", 500));
  repo.Write("tests/tracked.py", Repeat("x", 196'500) + Repeat("S3CR3T", 500));
  const std::string patch = CollectDiff(Context::Background(), repo.Path(), "main").value().TestPatch;
  // One match for each file: the marker follows directly on the filler, so the secret was replaced
  // from its first byte.
  EXPECT_EQ(CountOf(patch, "x[t]"), 2u);
}

// Runs of other vendors may share the operator's checkout, so another run may swap an untracked file for a
// link or a pipe between the look at it and its opening. A look reads each of the files twice, so a few of
// them give the swaps more reads to meet.
TEST(CollectDiffUnixTest, AnUntrackedFileSwappedForALinkOrAPipeIsNotRead) {
  const auto repo = test::GitRepo::Create();
  // A list builds each entry in place and does not move it when more are added.
  std::list<test::SwappedEntry> swapped;
  for (const char* name : {"test_a.py", "test_b.py", "test_c.py", "test_d.py"}) {
    swapped.emplace_back(
        repo.Path(name),
        test::SwappedEntry::Contents{.File = "own = 1\n", .Linked = "linked = 1\n", .Piped = "piped = 1\n"});
  }
  int told = 0;
  int taken = 0;
  for (int look = 0; look < 200; ++look) {
    const std::optional<modelevals::DiffFacts> diff = CollectDiff(Context::Background(), repo.Path(), "main");
    // A look that fails during a swap is acceptable; only content from the link or the pipe is
    // not.
    if (!diff) continue;
    for (const auto& [file, lines] : modelevals::PatchLines(diff->TestPatch)) {
      for (const std::string_view line : lines.Added) {
        if (line == "own = 1") ++told;
        if (line == "linked = 1" || line == "piped = 1") ++taken;
      }
    }
  }
  EXPECT_EQ(taken, 0);
  // Without this the test would also pass if the files were never read at all.
  EXPECT_GT(told, 0);
}

TEST(RunEvidenceTest, ReadsAResultFolderAndTestsOnlyItsOwnPaths) {
  const test::TempDir dir;
  for (const char* name : {"RESULT.md", ".hidden", "sub/a.txt"}) dir.Write(name, "text");
  // Three files were written, but the hidden one and the one in a subfolder do not count.
  EXPECT_EQ(LightResultEvidence(dir.Path(), "").ResultFiles, 1);
  EXPECT_EQ(LightResultEvidence(dir.Path(), "").ResultMD, "text");
  EXPECT_EQ(LightResultEvidence(dir.Path("missing"), "").ResultFiles, 0);

  const auto exists = ExistsIn(dir.Path());
  EXPECT_TRUE(exists("sub/a.txt"));
  EXPECT_FALSE(exists("sub/b.txt"));
  // A path that leads out of the folder is not looked up and passes as existing, so it cannot be
  // reported as missing.
  EXPECT_TRUE(exists("../not-there"));
  // For a missing folder there is no test to call, rather than one that denies every path.
  EXPECT_FALSE(ExistsIn(dir.Path("missing")));
}

TEST(RunEvidenceUnixTest, ALinkAsTheResultIsNotRead) {
  const test::TempDir dir;
  const test::TempDir outside;
  ASSERT_OK(os::Symlink(outside.Write(".env", "TOKEN=operator\n"), dir.Path("RESULT.md")));
  const modelevals::EvalFacts evidence = LightResultEvidence(dir.Path(), "");
  // No value, as opposed to an empty text, though the link still counts as a file below.
  EXPECT_EQ(evidence.ResultMD, std::nullopt);
  EXPECT_EQ(evidence.ResultFiles, 1);
}

TEST(RunEvidenceTest, FindsTheTranscriptOfTheSession) {
  const test::TempDir dir;
  const test::ScopedEnv env("CLAUDE_CONFIG_DIR", dir.Path());
  dir.Write("projects/p/s1.jsonl", R"({"message": {"content": [{"type": "tool_use", "name": "Edit"}]}})");
  EXPECT_EQ(ToolStreamFacts("anthropic", {.SessionID = "s1"}, {}).value().Calls.size(), 1u);
  EXPECT_FALSE(ToolStreamFacts("anthropic", {.SessionID = "s2"}, {}));
  // The transcript for `s1` exists, so it is the vendor that makes this lookup come back empty.
  EXPECT_FALSE(ToolStreamFacts("google", {.SessionID = "s1"}, {}));
}

// The agent writes its transcript's folder, and may leave a link to a file outside or a pipe at its name,
// which a reader would wait on for good, and the task's close with it.
TEST(RunEvidenceUnixTest, ATranscriptThatIsALinkOrAPipeIsNotRead) {
  const test::TempDir dir;
  const test::TempDir outside;
  const test::ScopedEnv env("CLAUDE_CONFIG_DIR", dir.Path());
  const std::string edit = R"({"message": {"content": [{"type": "tool_use", "name": "Edit"}]}})";
  dir.Mkdir("projects/p");
  const test::FedPipe pipe(dir.Path("projects/p/piped.jsonl"), edit);
  ASSERT_OK(os::Symlink(outside.Write("linked.jsonl", edit), dir.Path("projects/p/linked.jsonl")));
  for (const char* session : {"piped", "linked"}) {
    EXPECT_FALSE(ToolStreamFacts("anthropic", {.SessionID = session}, {})) << session;
  }
  // The missing result alone would not show whether the pipe had been read first.
  EXPECT_EQ(pipe.Fed(), 0);
}

}  // namespace
}  // namespace qv::runner
