/*
 * Tests the migration from its text helpers up to a full shell start. The larger tests lay out an
 * old desktop folder in a temporary root, run MigrateDesktopFolder and then check the files, the
 * journal and the shell's log. Several run or inspect a second start as well, because the design
 * leans on failed entries staying in place and finished ones not being touched again.
 */
#include "desktop/startup/migrate.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/path.h"
#include "desktop/startup/setup.h"
#include "desktop/supervisor/record.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/atomicfile/atomicfile.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::startup {
namespace {

using qv::test::Must;
using testing::ElementsAre;
using testing::HasSubstr;

// Makes the parent folders first, so a test can name a deep path straight away.
void Write(const std::string& file, std::string_view text) {
  Must(os::MkdirAll(path::Dir(file)));
  Must(os::WriteFile(file, text));
}

TEST(StartupMigrateTest, MergesOnlyNewKeysUnderADatedComment) {
  // A is already shared, so its desktop value 1 is dropped; B is new and keeps its "export "; the
  // desktop's comment is left behind.
  EXPECT_EQ(MergeEnvText("A=9\n\n", "A=1\nexport B=2\n# c\n", "20240229"),
            "A=9\n\n# merged from the desktop .env on 20240229\nexport B=2\n");
  // With no new key there is no dated comment, and the three trailing line feeds still shrink to
  // one.
  EXPECT_EQ(MergeEnvText("A=9\n\n\n", "A=1\n", "20240229"), "A=9\n");
  EXPECT_THAT(UnmergeableLines("A=1\n\n  word\n# c\nB=2\nC=3\n=x\n"), ElementsAre(3U, 7U));
  EXPECT_EQ(MigrationStamp("2024-02-29T23:59:59Z"), "20240229-235959");
}

TEST(StartupMigrateTest, MovesAnOlderDesktopFolderIntoTheRoot) {
  const qv::test::TempDir dir;
  const std::string& root = dir.Path();
  const std::string desktop = path::Join(root, "desktop");
  Write(path::Join(root, ".env"), "A=9\n");
  Write(path::Join(desktop, ".env"), "A=1\nB=2\nword\n");
  Write(path::Join(desktop, "notes", "a.txt"), "desktop a");
  Write(path::Join(desktop, "notes", "b.txt"), "desktop b");
  // The notes folder exists on both sides, so it is merged entry by entry: a.txt clashes and b.txt
  // simply moves.
  Write(path::Join(root, "notes", "a.txt"), "root a");
  Write(path::Join(desktop, "shell", "x"), "x");
  Write(path::Join(desktop, "docs", "skill-work", "s.md"), "s");
  Write(path::Join(desktop, "docs", "old.md"), "old");
  Write(path::Join(desktop, "scripts", "run.sh"), "");
  Write(path::Join(desktop, "version.json"), "{}");
  // w1 has no .git file, so the move is tested without running git.
  Write(path::Join(desktop, "worktrees", "w1", "f"), "f");
  const desktop::test::ShellLogCapture log;

  EXPECT_TRUE(HasDesktopData(root));
  const auto note = MigrateDesktopFolder(Context::Background(), root);
  ASSERT_TRUE(note.has_value());
  EXPECT_THAT(*note, HasSubstr("see " + path::Join(root, "logs", "migration.log")));
  const std::string shared = Must(os::ReadFile(path::Join(root, ".env")));
  // The comment ends in the day of the merge, eight digits.
  const std::string_view comment = "A=9\n\n# merged from the desktop .env on ";
  // The day of the run is unknown here, so the length, the start, the end and the eight digits
  // between them are checked in place of the full text.
  ASSERT_EQ(shared.size(), comment.size() + 8 + std::string_view("\nB=2\n").size()) << shared;
  EXPECT_TRUE(shared.starts_with(comment) && shared.ends_with("\nB=2\n")) << shared;
  EXPECT_EQ(shared.substr(comment.size(), 8).find_first_not_of("0123456789"), std::string::npos) << shared;
  EXPECT_EQ(Must(os::ReadFile(path::Join(root, "notes", "a.txt"))), "root a");
  EXPECT_EQ(Must(os::ReadFile(path::Join(root, "notes", "b.txt"))), "desktop b");
  EXPECT_EQ(Must(os::ReadFile(path::Join(root, "run", "x"))), "x");
  EXPECT_EQ(Must(os::ReadFile(path::Join(root, "docs", "skill-work", "s.md"))), "s");
  // Documents outside skill-work are deleted, not moved, and so is the scripts folder.
  EXPECT_FALSE(os::Exists(path::Join(root, "docs", "old.md")));
  EXPECT_FALSE(os::Exists(path::Join(root, "scripts")));
  EXPECT_EQ(Must(os::ReadFile(path::Join(root, "worktrees", "w1", "f"))), "f");
  // The old place of the worktrees is a link to the new one, so the folder stays. A Windows volume that
  // holds no junctions gets none, and then nothing is left in its place.
  const bool linked = os::Lstat(path::Join(desktop, "worktrees")).has_value();
  if (linked || !os::kWindows) {
    EXPECT_TRUE(Must(os::Lstat(path::Join(desktop, "worktrees"))).IsSymlink());
  }
  const std::string journal = Must(os::ReadFile(path::Join(root, "logs", "migration.log")));
  EXPECT_THAT(journal, HasSubstr("already exists; kept it and moved the desktop's copy to " +
                                 path::Join(root, "notes", "a.txt") + ".orphan-"));
  EXPECT_THAT(journal, HasSubstr("desktop .env line(s) 3 are not single-line KEY=value"));
  EXPECT_EQ(journal.find("left a link at " + path::Join(desktop, "worktrees")) != std::string::npos, linked);
  // The two backups are the shared file's ".env.bak-" and the desktop file's ".env.desktop.bak-";
  // the merged ".env" itself lacks the final dot and is not counted.
  size_t backups = 0;
  for (const auto& entry : Must(os::ReadDir(root)))
    backups += entry.Name.starts_with(".env.") && entry.Name.find(".bak-") != std::string::npos ? 1 : 0;
  EXPECT_EQ(backups, 2U);
  EXPECT_FALSE(os::Exists(path::Join(desktop, ".env")));

  // A second start finds only the link, moves nothing and writes no journal.
  EXPECT_FALSE(HasDesktopData(root));
  EXPECT_FALSE(MigrateDesktopFolder(Context::Background(), root).has_value());
  EXPECT_EQ(Must(os::ReadFile(path::Join(root, "logs", "migration.log"))), journal);
}

// The byte E9 on its own makes the desktop file invalid. The merge must stop before it writes,
// keep both files and still give the user a note.
TEST(StartupMigrateTest, ADesktopEnvThatIsNotUtf8StaysWithAFailureLine) {
  const qv::test::TempDir dir;
  Write(path::Join(dir.Path(), ".env"), "A=1\n");
  Write(path::Join(dir.Path(), "desktop", ".env"), "B=caf\xE9\n");
  const desktop::test::ShellLogCapture log;
  ASSERT_TRUE(MigrateDesktopFolder(Context::Background(), dir.Path()).has_value());
  EXPECT_EQ(Must(os::ReadFile(path::Join(dir.Path(), ".env"))), "A=1\n");
  EXPECT_TRUE(os::Exists(path::Join(dir.Path(), "desktop", ".env")));
  EXPECT_TRUE(log.Contains("could not move " + path::Join(dir.Path(), "desktop", ".env")));
}

// The worker and the admin tool rewrite the shared .env under its lock; the merge waits its turn and never
// writes over a rewrite in progress.
TEST(StartupMigrateTest, TheMergeWaitsForTheSharedEnvLock) {
  const qv::test::TempDir dir;
  const std::string shared = path::Join(dir.Path(), ".env");
  Write(shared, "A=1\n");
  Write(path::Join(dir.Path(), "desktop", ".env"), "B=2\n");
  const desktop::test::ShellLogCapture log;
  // `held` tells the test that the writer has the lock, and `release` lets the writer finish, so
  // the order of events does not depend on timing.
  std::promise<void> held;
  std::promise<void> release;
  std::thread writer([&] {
    Must(atomicfile::WithLock(Context::Background(), shared, [&]() -> Status {
      held.set_value();
      release.get_future().wait();
      return atomicfile::Write(shared, "A=1\nC=3\n", os::kPrivateFile);
    }));
  });
  // Without this wait the migration could take the lock first and the test would prove nothing.
  held.get_future().wait();
  {
    // The writer keeps the lock until after this block, so the merge can end only by the 200 ms
    // running out. A wait that ignored its context would hang here.
    const CancelScope impatient = Context::Background().WithTimeout(std::chrono::milliseconds(200));
    EXPECT_TRUE(MigrateDesktopFolder(impatient, dir.Path()).has_value());
  }
  release.set_value();
  writer.join();
  // The writer's text is there unmixed, and B=2 is still in the desktop file for the next start.
  EXPECT_EQ(Must(os::ReadFile(shared)), "A=1\nC=3\n");
  EXPECT_TRUE(os::Exists(path::Join(dir.Path(), "desktop", ".env")));
  EXPECT_TRUE(log.Contains("could not move " + path::Join(dir.Path(), "desktop", ".env")));

  // Its turn comes at the next start, over the other writer's settings.
  MigrateDesktopFolder(Context::Background(), dir.Path());
  const std::string merged = Must(os::ReadFile(shared));
  EXPECT_TRUE(merged.starts_with("A=1\nC=3\n\n# merged from the desktop .env on ") &&
              merged.ends_with("\nB=2\n"))
      << merged;
}

TEST(StartupMigrateTest, StartUpShowsThePreparingStatusAndTheLayoutNote) {
  const qv::test::TempDir home;
  // The home and data variables of Windows and of Unix systems all point into the temporary
  // folder, so the test does not depend on the platform or on the real user's files.
  qv::test::ScopedEnv env("HOME", home.Path());
  env.Set("USERPROFILE", home.Path());
  env.Set("XDG_DATA_HOME", path::Join(home.Path(), "data"));
  env.Set("LOCALAPPDATA", path::Join(home.Path(), "data"));
  const std::string root = path::Join(home.Path(), ".quorvantelisk");
  // Here "notes" is a plain file on both sides, a clash that gives an orphan and therefore the
  // layout note.
  Write(path::Join(root, "notes"), "root");
  Write(path::Join(root, "desktop", "notes"), "desktop");
  frame::App app(home.Path());
  app.Manage(std::make_shared<supervisor::SupervisorState>());
  const desktop::test::ShellLogCapture log;
  const auto context = SetupShell(Context::Background(), app, path::Join(home.Path(), "runtime"));
  ASSERT_FALSE(app.Events().empty());
  // The preparing status has to be the first event, ahead of anything else start-up sends.
  EXPECT_EQ(app.Events().front().first, "shell://status");
  EXPECT_THAT(app.Events().front().second, HasSubstr("\"phase\":\"preparing\""));
  EXPECT_EQ(supervisor::SlotStatus(*app.State<supervisor::SupervisorState>()).Phase, "preparing");
  EXPECT_TRUE(context->StartupNotes.Lock()->contains("layout"));
}

}  // namespace
}  // namespace qv::startup
