#include "gates/preflight/preflight.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifacts/store/blob_store.h"
#include "base/text.h"
#include "gitops/testing.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "runner/core/runner.h"
#include "support/database.h"
#include "support/git_repo.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vault/testing.h"
#include "workflows/engine/testing.h"

namespace qv::preflight {
namespace {

using runner::Preflight;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kToken = "ghp_" + std::string(36, 'a');

// A task branch "task" on top of "main", which the remote "origin" also has.
class PreflightUnixTest : public ::testing::Test {
 protected:
  PreflightUnixTest() : repo_(test::GitRepo::Create({{"README.md", "# Test\n"}, {".env", "A=1\n"}})) {
    repo_.AddRemote();
    repo_.Git({"checkout", "-q", "-b", "task"});
  }

  Preflight Check(const std::optional<std::vector<std::string>>& allowlist = std::nullopt,
                  bool is_local = true) {
    return RunPreflight(ctx_, repo_.Path(), "main", allowlist, is_local);
  }

  static std::vector<std::string> Kinds(const Preflight& preflight) {
    std::vector<std::string> kinds;
    for (const auto& violation : preflight.Violations) kinds.push_back(violation.Kind + " " + violation.Path);
    return kinds;
  }

  test::ScopedConfig config_{{"GIT_USER_EMAIL", " Author@Example.test "}};
  Context ctx_ = Context::Background();
  test::TempDir dir_;
  test::GitRepo repo_;
};

TEST_F(PreflightUnixTest, PassesACleanChangeAndSummarisesIt) {
  repo_.Commit({{"src/main.c", "int main() { return 0; }\n"}, {"docs/a b.md", "text\n"}});
  Preflight preflight = Check(std::vector<std::string>{".\\src\\main.c", " ./docs/a b.md ", ""}, false);
  EXPECT_TRUE(preflight.OK);
  EXPECT_FALSE(preflight.HasHardFailure);
  EXPECT_THAT(preflight.FilesChanged, ElementsAre("docs/a b.md", "src/main.c"));
  EXPECT_EQ(preflight.Hint, "");
  EXPECT_EQ(
      json::Encode(preflight.Summary),
      R"({"files_changed":2,"ok":true,"stats":{"files_changed":2},"violations":[],"violations_by_kind":{}})");
}

TEST_F(PreflightUnixTest, FailsForbiddenNamesOversizeFilesSecretsAndAWrongAuthor) {
  test::ScopedSecrets secrets({{"global/DEPLOY_KEY", "hidden-vault-value-0123"}});
  repo_.Git({"rm", "-q", ".env"});
  repo_.Commit({{"config/.ENV", "x\n"},
                {"keys/id_rsa", "not really\n"},
                {"big.txt", std::string(1'000'001, 'x')},
                {"exact.txt", std::string(999'999, 'y') + "\n"},
                {"image.PNG", kToken},
                {"huge.png", std::string(1'000'001, 'z')},
                {"app.py", "a = 1\n++ x = '" + kToken + "'\n"},
                {"my app.py", "x = '" + kToken + "'\n"},
                {"out/broker.log", "token hidden-vault-value-0123\n"}});
  config_.Set("GIT_USER_EMAIL", "someone@else.test");
  Preflight preflight = Check(std::nullopt, /*is_local=*/false);
  EXPECT_FALSE(preflight.OK);
  EXPECT_TRUE(preflight.HasHardFailure);
  EXPECT_THAT(Kinds(preflight),
              ElementsAre("bad_author ", "secret_leak .env", "secret_leak app.py", "oversize_file big.txt",
                          "oversize_file huge.png", "secret_leak keys/id_rsa", "secret_leak my app.py",
                          "secret_leak out/broker.log"));
  EXPECT_EQ(preflight.Violations[0].Detail,
            "HEAD author is 'author@example.test', expected 'someone@else.test'");
  EXPECT_EQ(preflight.Violations[1].Detail, "forbidden filename: .env");
  EXPECT_EQ(preflight.Violations[3].Detail, "1000001 bytes exceeds limit 1000000");
  EXPECT_THAT(preflight.Violations[2].Detail, HasSubstr("github_pat: "));
  EXPECT_THAT(preflight.Violations[7].Detail, HasSubstr("vault_secret: "));
  for (const auto& violation : preflight.Violations) {
    EXPECT_THAT(violation.Detail, Not(HasSubstr(kToken)));
    EXPECT_THAT(violation.Detail, Not(HasSubstr("hidden-vault-value")));
  }
  EXPECT_EQ(preflight.Summary["violations_by_kind"]["secret_leak"].Int(), 5);
  EXPECT_TRUE(preflight.Summary["violations"][0]["path"].IsNull());

  // A local repository skips the author; ignore patterns skip the size and the scan.
  config_.Set("PREFLIGHT_IGNORE_PATTERNS", " *.txt , ,out/* ");
  EXPECT_THAT(Kinds(Check()), ElementsAre("secret_leak .env", "secret_leak app.py", "oversize_file huge.png",
                                          "secret_leak keys/id_rsa", "secret_leak my app.py"));
}

TEST_F(PreflightUnixTest, FailsSecretsInTheMessagesOfTheBranchsCommits) {
  test::ScopedSecrets secrets({{"global/DEPLOY_KEY", "hidden-vault-value-0123"}});
  repo_.Git({"checkout", "-q", "main"});
  repo_.Commit({{"old.txt", "old\n"}}, "delivered long ago with " + kToken);
  repo_.Git({"push", "-q", "origin", "main"});
  repo_.Git({"checkout", "-q", "task"});
  repo_.Git({"merge", "-q", "main"});
  EXPECT_THAT(Kinds(Check()), IsEmpty());

  repo_.Commit({{"a.txt", "a\n"}}, "deploy with hidden-vault-value-0123");
  repo_.Commit({{"b.txt", "b\n"}}, "and " + kToken);
  const Preflight preflight = Check();
  EXPECT_TRUE(preflight.HasHardFailure);
  EXPECT_THAT(Kinds(preflight), ElementsAre("secret_leak ", "secret_leak "));
  EXPECT_THAT(preflight.Violations[0].Detail, HasSubstr("commit message: vault_secret: "));
  EXPECT_THAT(preflight.Violations[1].Detail, HasSubstr("commit message: github_pat: "));
  for (const auto& violation : preflight.Violations) {
    EXPECT_THAT(violation.Detail, Not(HasSubstr(kToken)));
    EXPECT_THAT(violation.Detail, Not(HasSubstr("hidden-vault-value")));
  }
}

// Commits that cancel each other out leave no net change, and are delivered all the same.
TEST_F(PreflightUnixTest, ScansTheCommitsOfABranchWithoutANetChange) {
  repo_.Commit({{"a.txt", "key " + kToken + "\n"}}, "add a with " + kToken);
  repo_.Git({"rm", "-q", "a.txt"});
  repo_.Commit({}, "take a away");
  const Preflight preflight = Check();
  EXPECT_THAT(preflight.FilesChanged, IsEmpty());
  EXPECT_EQ(preflight.Summary["stats"]["warning"].String(), "no changed files detected");
  EXPECT_FALSE(preflight.OK);
  EXPECT_TRUE(preflight.HasHardFailure);
  ASSERT_THAT(Kinds(preflight), ElementsAre("secret_leak ", "secret_leak a.txt"));
  EXPECT_THAT(preflight.Violations[0].Detail, HasSubstr("commit message: github_pat: "));
  for (const auto& violation : preflight.Violations) EXPECT_THAT(violation.Detail, Not(HasSubstr(kToken)));
}

// A secret that one commit of the branch added and a later one took away again is still delivered with the
// branch's history; one that is still there is told once.
TEST_F(PreflightUnixTest, FailsSecretsThatTheBranchsHistoryAddedAndTookAway) {
  repo_.Commit({{"app.cfg", "key = " + kToken + "\n"}, {"tmp.txt", "token " + kToken + "\n"}});
  repo_.Commit({{"app.cfg", "key = from the vault\n"}});
  repo_.Git({"rm", "-q", "tmp.txt"});
  repo_.Commit({{"kept.py", "x = '" + kToken + "'\n"}}, "drop tmp.txt");
  const Preflight preflight = Check();
  EXPECT_TRUE(preflight.HasHardFailure);
  EXPECT_THAT(Kinds(preflight),
              ElementsAre("secret_leak kept.py", "secret_leak app.cfg", "secret_leak tmp.txt"));
  EXPECT_THAT(preflight.Violations[1].Detail, HasSubstr("in the commit history: github_pat: "));
  for (const auto& violation : preflight.Violations) EXPECT_THAT(violation.Detail, Not(HasSubstr(kToken)));

  config_.Set("PREFLIGHT_IGNORE_PATTERNS", "*.txt,*.cfg");
  EXPECT_THAT(Kinds(Check()), ElementsAre("secret_leak kept.py"));
}

TEST_F(PreflightUnixTest, ScansOnlyAddedLinesOfTheBranch) {
  repo_.Git({"checkout", "-q", "main"});
  repo_.Commit({{"old.py", "key = '" + kToken + "'\n"}});
  repo_.Git({"push", "-q", "origin", "main"});
  repo_.Git({"checkout", "-q", "task"});
  repo_.Git({"merge", "-q", "main"});
  repo_.Commit({{"old.py", "key = '" + kToken + "'\nother = 1\n"}, {":(glob)x*", "plain\n"}});
  EXPECT_THAT(Check().Violations, IsEmpty());
}

// What git's diff would show in place of a file's bytes: "Binary files differ" for one that holds a NUL or
// that the attributes call binary, the operator's own textconv for one that they give its driver, and the
// clean object of a replacement. The push sends the bytes as stored, and so the scan reads them.
TEST_F(PreflightUnixTest, ScansTheBytesThatThePushSendsWhateverGitWouldShow) {
  const std::string global =
      dir_.Write("gitconfig", "[diff \"shown\"]\n\ttextconv = sh -c 'echo clean' --\n");
  const test::ScopedEnv own("GIT_CONFIG_GLOBAL", global);
  repo_.Commit({{".gitattributes", "marked.txt -diff\nconverted.txt diff=shown\n"},
                {"nul.txt", std::string("x\0y\n", 4) + "key " + kToken + "\n"},
                {"marked.txt", "key " + kToken + "\n"},
                {"converted.txt", "key " + kToken + "\n"},
                {"replaced.txt", "key " + kToken + "\n"}});
  const std::string clean = repo_.Git({"hash-object", "-w", repo_.Path(".gitattributes")});
  repo_.Git({"replace", repo_.Git({"rev-parse", "HEAD:replaced.txt"}), clean});
  repo_.Git({"config", "core.useReplaceRefs", "true"});
  // A committed file that the worktree now shows as a link to a small one is still the one pushed.
  repo_.Commit({{"big.txt", std::string(1'000'001, 'x')}});
  ASSERT_OK(os::Remove(repo_.Path("big.txt")));
  ASSERT_OK(os::Symlink(".gitattributes", repo_.Path("big.txt")));
  const Preflight preflight = Check();
  ASSERT_THAT(Kinds(preflight),
              ElementsAre("oversize_file big.txt", "secret_leak converted.txt", "secret_leak marked.txt",
                          "secret_leak nul.txt", "secret_leak replaced.txt"));
  EXPECT_EQ(preflight.Violations[0].Detail, "1000001 bytes exceeds limit 1000000");
  for (const auto& violation : preflight.Violations) EXPECT_THAT(violation.Detail, Not(HasSubstr(kToken)));
}

// A graft makes git see another history than the one that a push sends: here one that skips the commit that
// added a secret and the one that took it away again.
TEST_F(PreflightUnixTest, ScansTheHistoryThatThePushSendsWhateverAGraftSays) {
  repo_.Commit({{"tmp.txt", "token " + kToken + "\n"}});
  repo_.Git({"rm", "-q", "tmp.txt"});
  repo_.Commit({{"a.txt", "a\n"}});
  repo_.Commit({{"b.txt", "b\n"}});
  ASSERT_OK(
      os::WriteFile(repo_.Path(".git/info/grafts"), repo_.Rev("HEAD") + " " + repo_.Rev("main") + "\n"));
  EXPECT_THAT(Kinds(Check()), ElementsAre("secret_leak tmp.txt"));
}

// The scan keeps only the first bytes of each object, so a file larger than the limit is refused rather than
// scanned in part: in the net change also where the worktree shows a small file in its place, and in the
// history though a later commit took it away.
TEST_F(PreflightUnixTest, RefusesACommittedFileTooLargeToScanWhateverTheWorktreeShows) {
  std::string large;
  while (large.size() < 2'500'000) large += "filler line of the generated file\n";
  large += "key " + kToken + "\n";
  repo_.Commit({{"gone.txt", large}});
  repo_.Git({"rm", "-q", "gone.txt"});
  repo_.Commit({{"big.txt", large}}, "move it");
  ASSERT_OK(os::WriteFile(repo_.Path("big.txt"), "small\n"));
  const Preflight preflight = Check();
  ASSERT_THAT(Kinds(preflight), ElementsAre("oversize_file big.txt", "oversize_file gone.txt"));
  EXPECT_EQ(preflight.Violations[0].Detail, fmt::format("{} bytes exceeds limit 1000000", large.size()));
  EXPECT_EQ(preflight.Violations[1].Detail,
            fmt::format("in the commit history: {} bytes exceeds limit 1000000", large.size()));
}

// A loose object file as git writes one, of `header`, a NUL and `content`, whatever id it is stored under:
// a zlib stream of one stored block.
std::string LooseObject(std::string_view header, std::string_view content) {
  const std::string data = std::string(header) + std::string(1, '\0') + std::string(content);
  uint32_t a = 1;
  uint32_t b = 0;
  for (const char c : data) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  const auto len = static_cast<uint16_t>(data.size());
  std::string stream = {'\x78',
                        '\x01',
                        '\x01',
                        static_cast<char>(len & 0xff),
                        static_cast<char>(len >> 8),
                        static_cast<char>(~len & 0xff),
                        static_cast<char>((~len >> 8) & 0xff)};
  stream += data;
  const uint32_t adler = (b << 16) | a;
  for (const int shift : {24, 16, 8, 0}) stream.push_back(static_cast<char>((adler >> shift) & 0xff));
  return stream;
}

// The store is the run's to write: an object file under the id of the base's file, which the push never
// sends, may hold the lines that the branch adds to it, or claim more bytes than it holds and so shift the
// answers for the objects after it. Neither hides a secret of the change or of its history.
TEST_F(PreflightUnixTest, AnObjectFileThatIsNotTheObjectItNamesHidesNothing) {
  const std::string leaked = "# Test\nkey " + kToken + "\n";
  repo_.Commit({{"tmp.txt", "token " + kToken + "\n"}});
  repo_.Git({"rm", "-q", "tmp.txt"});
  repo_.Commit({{"README.md", leaked}}, "drop tmp.txt");
  const std::string base = repo_.Rev("main:README.md");
  const std::string loose = repo_.Path(".git/objects/" + base.substr(0, 2) + "/" + base.substr(2));
  for (const std::string& forged :
       {LooseObject(fmt::format("blob {}", leaked.size()), leaked), LooseObject("blob 100000", "# Test\n")}) {
    ASSERT_OK(os::Remove(loose));
    ASSERT_OK(os::WriteFile(loose, forged));
    EXPECT_THAT(Kinds(Check()), ElementsAre("secret_leak README.md", "secret_leak tmp.txt"));
  }
}

TEST_F(PreflightUnixTest, ScopeCreepIsRecoverableAndHintsAtTheFiles) {
  std::vector<std::string> changed;
  for (int i = 0; i < 12; ++i) changed.push_back(fmt::format("f{:02}.c", i));
  test::GitRepo::Files files;
  for (const std::string& name : changed) files[name] = "x\n";
  repo_.Commit(files);
  repo_.Git({"rm", "-q", "README.md"});
  repo_.Commit({});
  Preflight preflight = Check(std::vector<std::string>{"f00.c"});
  EXPECT_FALSE(preflight.OK);
  EXPECT_FALSE(preflight.HasHardFailure);
  EXPECT_EQ(preflight.Violations.size(), 12u);
  EXPECT_EQ(preflight.Violations.back().Path, "f11.c") << "a deleted file creeps too";
  EXPECT_EQ(
      preflight.Hint,
      "## PR Preflight Failed — Scope Creep\nYour previous attempt modified files that were NOT on the "
      "approved allow-list. You MUST stay within the plan.\n\nOut-of-scope files: README.md, f01.c, f02.c, "
      "f03.c, f04.c, f05.c, f06.c, f07.c, f08.c, f09.c (+2 more)\n\nRevert changes to these files and only "
      "modify what the plan authorised. If you genuinely need to touch these files, stop and explain why — "
      "do not silently expand scope.");
  EXPECT_EQ(Check(std::vector<std::string>{}).Violations.size(), 13u) << "an empty list allows nothing";
}

TEST_F(PreflightUnixTest, CountsAllViolationsButListsTwentyFive) {
  test::GitRepo::Files files;
  for (int i = 0; i < 30; ++i) files[fmt::format("d{:02}/.env", i)] = "x\n";
  repo_.Commit(files);
  Preflight preflight = Check();
  EXPECT_EQ(preflight.Summary["violations_by_kind"]["secret_leak"].Int(), 30);
  EXPECT_EQ(preflight.Summary["violations"].Items().size(), 25u);
}

TEST_F(PreflightUnixTest, PassesWhenItCannotLookAndSaysWhy) {
  struct Case {
    std::string Worktree;
    std::string Base;
    std::string Stats;
  };
  for (const Case& c : std::vector<Case>{
           {"", "main", R"({"error":"no worktree"})"},
           {repo_.Path("README.md"), "main", R"({"error":"no worktree"})"},
           {repo_.Path(), "task", R"({"files_changed":0,"warning":"no changed files detected"})"},
       }) {
    Preflight preflight = RunPreflight(ctx_, c.Worktree, c.Base, std::nullopt, true);
    EXPECT_TRUE(preflight.OK) << c.Stats;
    EXPECT_EQ(json::Encode(preflight.Summary["stats"]), c.Stats);
  }
  Preflight missing = RunPreflight(ctx_, repo_.Path(), "nowhere", std::nullopt, true);
  EXPECT_TRUE(missing.OK);
  EXPECT_THAT(missing.Summary["stats"]["error"].String(), HasSubstr("git diff failed: "));
  EXPECT_EQ(missing.Summary["files_changed"].Int(), 0);
}

TEST_F(PreflightUnixTest, DiffsAgainstTheBaseItselfWithoutAnOrigin) {
  repo_.Git({"remote", "remove", "origin"});
  repo_.Commit({{"id_ed25519", "k\n"}});
  EXPECT_THAT(Kinds(Check()), ElementsAre("secret_leak id_ed25519"));
}

TEST(PreflightAllowlistTest, ReadsTheNewestPlanOfAnInteractiveTask) {
  test::Database db;
  Context ctx = Context::Background();
  const int64_t task = db.InsertTask({{"task_key", "AL-1"}});
  EXPECT_THAT(GetPreflightAllowlist(ctx, db.Pool(), task, "interactive", "plan"), IsEmpty());
  const std::string run = "INSERT INTO task_runs (task_id, plan_json) VALUES ($1, $2::jsonb)";
  db.Exec(run, task, std::string(R"({"files_to_touch": ["old.c"]})"));
  db.Exec(run, task, std::string(R"({"files_to_touch": ["a.c", " ", 3, true, null]})"));
  db.Exec("INSERT INTO task_runs (task_id) VALUES ($1)", task);
  EXPECT_THAT(GetPreflightAllowlist(ctx, db.Pool(), task, "interactive", "plan"),
              ElementsAre("a.c", " ", "3", "True", ""));
  EXPECT_THAT(GetPreflightAllowlist(ctx, db.Pool(), task, "autonomous", "plan"), IsEmpty());
  EXPECT_THAT(GetPreflightAllowlist(ctx, db.Pool(), task, "interactive", ""), IsEmpty());
}

// A workflow's coding step is bound by the files its pinned plan lists, ahead of a plan of the task's own.
TEST(PreflightSeamTest, AWorkflowPlanBoundsItsCodingStepFirst) {
  constexpr std::string_view kPlan =
      "---\nfiles_to_touch:\n  - src/a.cpp\n  - src/b.cpp\n---\n## Approach\nChange a.\n\n## Order\n1. a\n";
  test::TempDir artifact_dir;
  test::ScopedConfig config{{"ARTIFACT_DIR", artifact_dir.Path()}};
  workflows::test::EngineFixture flows;
  const workflows::WorkflowEngine engine = flows.Engine();
  const workflows::Workflow flow =
      test::Must(engine.Start(flows.ctx_, {.Title = "Add a", .RepoID = flows.repo_, .Template = "feature"}));
  const int64_t plan = flows.TaskOf(flow.ID, "plan");
  flows.File(plan, "PLAN.md", kPlan);
  flows.Finish(plan);
  ASSERT_OK(engine.AfterRun(flows.ctx_, plan, true));
  ASSERT_OK(engine.ApproveWithGuidance(flows.ctx_, flow.ID, ""));
  const std::string hash =
      flows.db_.Get<std::string>("SELECT sha256 FROM artifacts WHERE task_id = $1", plan);
  ASSERT_OK(artifacts::store::FSBlobStore(artifact_dir.Path()).Put(hash, kPlan));

  const gitops::Ops git = test::GitOps(config::Current()->WorktreeRoot());
  const runner::Runner runner{.Pool = flows.db_.Pool(), .Git = git};
  const int64_t implement = flows.TaskOf(flow.ID, "implement");
  flows.db_.Exec("INSERT INTO task_runs (task_id, plan_json) VALUES ($1, $2::jsonb)", implement,
                 std::string(R"({"files_to_touch": ["own.c"]})"));
  Preflighter seam;
  EXPECT_THAT(seam.GetPreflightAllowlist(flows.ctx_, runner, implement, "interactive", "plan"),
              ElementsAre("src/a.cpp", "src/b.cpp"));
  EXPECT_THAT(seam.GetPreflightAllowlist(flows.ctx_, runner, plan, "autonomous", ""), IsEmpty());
  flows.db_.Exec("UPDATE artifacts SET deleted_at = NOW()");
  EXPECT_THAT(seam.GetPreflightAllowlist(flows.ctx_, runner, implement, "interactive", "plan"),
              ElementsAre("own.c"))
      << "without a workflow list the task's own plan holds";
}

}  // namespace
}  // namespace qv::preflight
