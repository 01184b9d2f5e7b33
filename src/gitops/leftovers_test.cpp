#include "gitops/leftovers.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/full_disk.h"
#include "support/raced_names.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr std::string_view kFates[] = {"moved",      "not-moved",    "restored",
                                       "not-copied", "not-restored", "stays"};

std::string Masked(std::string_view content) { return ReplaceAll(content, "SECRET", "[MASKED]"); }

// What the file holds, opened only where it is a plain one; a link's content is its target, after "-> ".
std::string Holds(const std::string& file) {
  const Result<os::FileInfo> info = os::Lstat(file);
  if (!info) return "(none)";
  if (info->IsSymlink()) return "-> " + test::Must(os::ReadLink(file));
  if (info->IsDir()) return "(folder)";
  if (!info->IsRegular()) return "(no plain file)";
  return test::Must(os::ReadFile(file));
}

// What lies below `folder`, by relative name.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  EXPECT_OK(os::Walk(folder, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    entries[entry.Relative] = Holds(entry.Path);
    return os::WalkStep::kContinue;
  }));
  return entries;
}

// The relative names of what lies below `folder`.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& [name, holds] : Snapshot(folder)) names.push_back(name);
  return names;
}

void MakePipe(const std::string& at) {
  ASSERT_EQ(test::Must(proc::Run(Context::Background(), {"mkfifo", at})).ExitCode, 0);
}

// Reads what is written into a pipe until `Done`, which opens the pipe itself, so that a reader that no
// writer came to goes on: a write that waits on the pipe then fails the test rather than hangs it. The pipe
// is reached by a second name, `spare`, that stays when the first is taken away.
class PipeReader {
 public:
  PipeReader(const std::string& pipe, std::string spare) : spare_(std::move(spare)) {
    if (!os::HardLink(pipe, spare_)) throw std::runtime_error("cannot give the pipe a second name");
    reader_ = std::thread([this] {
      read_ = os::ReadFile(spare_).value_or("(unreadable)");
      done_ = true;
    });
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { Done(); }

  // What was written into the pipe.
  const std::string& Done() {
    while (!done_) os::File::Open(spare_, os::Access::kReadWrite).Ignore();
    if (reader_.joinable()) reader_.join();
    return read_;
  }

 private:
  std::string spare_;
  std::string read_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

class LeftoversUnixTest : public OpsFixture {
 protected:
  // Each file that was cleared as "<name> <fate> <kept as, relative to the folder>", where a folder that
  // Clear made under a name of its own choosing reads "<its prefix>*".
  std::vector<std::string> Clear(const Leftovers& before, const ContentFilter& filter = {}) const {
    return ClearInto(into_, before, filter);
  }

  std::vector<std::string> ClearInto(const std::string& into, const Leftovers& before,
                                     const ContentFilter& filter = {}) const {
    return Fates(into, before.Clear(ctx_, ops_, into, filter));
  }

  static std::vector<std::string> Fates(const std::string& into, const std::vector<Leftover>& cleared) {
    std::vector<std::string> fates;
    for (const Leftover& file : cleared) {
      std::string kept = file.KeptAs.empty() ? "-" : path::Rel(into, file.KeptAs).value_or("?");
      if (kept.starts_with("from-checkout-")) kept = "from-checkout-*" + kept.substr(kept.find('/'));
      fates.push_back(fmt::format("{} {} {}", file.Name, kFates[static_cast<size_t>(file.Outcome)], kept));
    }
    return fates;
  }

  // What `name` holds below `into`, reached through no link: "(through a link)" where a folder on its way is
  // none.
  static std::string KeptBelow(const std::string& into, std::string_view name) {
    for (std::string parent = path::Dir(name); parent != "." && !parent.empty(); parent = path::Dir(parent)) {
      const Result<os::FileInfo> info = os::Lstat(path::Join(into, parent));
      if (!info || !info->IsDir()) return "(through a link)";
    }
    return Holds(path::Join(into, name));
  }

  std::string Kept(std::string_view name) const { return test::Must(os::ReadFile(path::Join(into_, name))); }

  // Why `name` was not cleared, or what of the run's version of it was not kept; "-" for nothing.
  static std::string FailureOf(const std::vector<Leftover>& cleared, std::string_view name) {
    for (const Leftover& file : cleared) {
      if (file.Name == name) return file.Failure ? file.Failure->Message() : "-";
    }
    return "(not cleared)";
  }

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

// Git takes a link's target as its content, so under a mask a link is kept with its target masked, wherever
// it stood: a new one, one in place of a pending file, one in place of a tracked file (whose target is never
// read). A folder in place of a pending file is kept file by file, masked; a pipe in it holds nothing and is
// left out, and said to be, and a folder that held only that is not kept empty. One that was empty in the
// run's tree is kept, so that a nested repository, kept file by file too, is still one, with its refs packed
// or none yet.
TEST_F(LeftoversUnixTest, UnderAMaskALinksTargetIsMaskedAndAFolderIsKeptFileByFile) {
  checkout_.Write(".git/info/exclude", "*.log\n");
  checkout_.Write("notes.txt", "the operator's notes\n");
  checkout_.Write("plan.txt", "the operator's plan\n");
  const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout_.Path(), /*whole=*/true);
  ASSERT_TRUE(before);
  const std::string key = dir_.Write("SECRET.txt", "the operator's key\n");

  ASSERT_OK(os::Symlink("/vault/SECRET", checkout_.Path("leak")));
  ASSERT_OK(os::Remove(checkout_.Path("notes.txt")));
  ASSERT_OK(os::Symlink("/vault/SECRET", checkout_.Path("notes.txt")));
  ASSERT_OK(os::Remove(checkout_.Path("c.txt")));
  ASSERT_OK(os::Symlink(key, checkout_.Path("c.txt")));
  ASSERT_OK(os::Remove(checkout_.Path("plan.txt")));
  checkout_.Write("plan.txt/build.log", "a SECRET build\n");
  checkout_.Write("plan.txt/out/deep.log", "a deep SECRET\n");
  ASSERT_OK(os::Mkdir(checkout_.Path("plan.txt/fifo")));
  MakePipe(checkout_.Path("plan.txt/fifo/pipe"));
  ASSERT_OK(os::Mkdir(checkout_.Path("plan.txt/empty")));
  const GitRepo packed = GitRepo::Init(checkout_.Path("packed"));
  const std::string head = packed.Commit({{"a.txt", "a\n"}});
  packed.Git({"pack-refs", "--all"});
  GitRepo::Init(checkout_.Path("unborn"));
  std::map<std::string, std::vector<std::string>, std::less<>> repositories;
  for (const std::string_view nested : {"packed", "unborn"}) {
    repositories.emplace(nested, Listing(checkout_.Path(nested)));
  }

  const std::vector<Leftover> cleared = before->Clear(ctx_, ops_, into_, Masked);
  EXPECT_THAT(
      Fates(into_, cleared),
      UnorderedElementsAre("leak moved leak", "notes.txt restored notes.txt", "c.txt restored c.txt",
                           "plan.txt restored plan.txt", "packed/ moved packed", "unborn/ moved unborn"));
  EXPECT_THAT(FailureOf(cleared, "plan.txt"),
              HasSubstr("left out, as pipes and other special files hold nothing: plan.txt/fifo/pipe"));
  std::map<std::string, std::string> kept = Snapshot(into_);
  std::erase_if(kept, [&](const auto& entry) { return repositories.contains(Split(entry.first, "/")[0]); });
  EXPECT_EQ(kept, (std::map<std::string, std::string>{
                      {"leak", "-> /vault/[MASKED]"},
                      {"notes.txt", "-> /vault/[MASKED]"},
                      {"c.txt", "-> " + dir_.Path("[MASKED].txt")},
                      {"plan.txt", "(folder)"},
                      {"plan.txt/build.log", "a [MASKED] build\n"},
                      {"plan.txt/empty", "(folder)"},
                      {"plan.txt/out", "(folder)"},
                      {"plan.txt/out/deep.log", "a deep [MASKED]\n"},
                  }));
  for (const auto& [nested, listing] : repositories) {
    SCOPED_TRACE(nested);
    EXPECT_EQ(Listing(path::Join(into_, nested)), listing);
    const proc::Output found = GitRepo(path::Join(into_, nested)).TryGit({"rev-parse", "--absolute-git-dir"});
    EXPECT_EQ(found.ExitCode, 0) << found.Stderr;
    EXPECT_EQ(Trim(found.Stdout), path::Join(into_, nested, ".git"));
  }
  EXPECT_EQ(GitRepo(path::Join(into_, "packed")).Rev(), head);
  for (const std::string_view folder : {"plan.txt", "plan.txt/out"}) {
    EXPECT_EQ(test::Must(os::Permissions(path::Join(into_, folder))), os::kPrivateDir) << folder;
  }
  EXPECT_EQ(test::Must(os::Permissions(path::Join(into_, "plan.txt/build.log"))), os::kPrivateFile);

  EXPECT_EQ(Holds(checkout_.Path("notes.txt")), "the operator's notes\n");
  EXPECT_EQ(Holds(checkout_.Path("plan.txt")), "the operator's plan\n");
  EXPECT_EQ(Holds(checkout_.Path("c.txt")), "c\n");
  EXPECT_FALSE(os::Lstat(checkout_.Path("leak")));
}

// A filter reads a file whole, so under a mask one too large for that is not kept: in a folder, as a
// repository's packs may be, it is left out and named; alone, it stays in the checkout and says why, or in
// a pending file's place, the file gets back what it held; no folder is made for it in the result folder.
TEST_F(LeftoversUnixTest, UnderAMaskAFileTooLargeToReadWholeIsNamedAndNotKept) {
  checkout_.Write("drafts/deep/draft.txt", "the operator's draft\n");
  const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout_.Path(), /*whole=*/true);
  ASSERT_TRUE(before);
  const std::string large(Leftovers::kMaxMaskedFile + 1, 'x');
  checkout_.Write("large.bin", large);
  checkout_.Write("out/deep/large.bin", large);
  checkout_.Write("drafts/deep/draft.txt", large);
  const GitRepo nested = GitRepo::Init(checkout_.Path("sub"));
  nested.Commit({{"small.txt", "a SECRET\n"}});
  nested.Write(".git/objects/pack/large.pack", large);

  const std::vector<Leftover> cleared = before->Clear(ctx_, ops_, into_, Masked);
  EXPECT_THAT(Fates(into_, cleared),
              UnorderedElementsAre("large.bin not-moved -", "out/deep/large.bin not-moved -",
                                   "drafts/deep/draft.txt restored -", "sub/ not-moved sub"));
  for (const std::string_view name : {"large.bin", "out/deep/large.bin", "drafts/deep/draft.txt"}) {
    EXPECT_THAT(FailureOf(cleared, name),
                HasSubstr(fmt::format("{}: too large to be masked (over 16 MiB)", name)));
  }
  EXPECT_EQ(checkout_.Read("out/deep/large.bin"), large);
  EXPECT_EQ(checkout_.Read("drafts/deep/draft.txt"), "the operator's draft\n");
  for (const std::string_view folder : {"out", "drafts"}) {
    EXPECT_FALSE(os::Lstat(path::Join(into_, folder))) << folder;
  }
  // The folder that holds one stays in the checkout whole, and a copy of the rest is kept.
  EXPECT_THAT(FailureOf(cleared, "sub/"), HasSubstr("stays in the checkout whole"));
  EXPECT_THAT(FailureOf(cleared, "sub/"),
              HasSubstr("too large to be masked (over 16 MiB): sub/.git/objects/pack/large.pack"));
  EXPECT_EQ(checkout_.Read("large.bin"), large);
  EXPECT_EQ(checkout_.Read("sub/.git/objects/pack/large.pack"), large);
  EXPECT_EQ(checkout_.Read("sub/small.txt"), "a SECRET\n");
  EXPECT_EQ(Kept("sub/small.txt"), "a [MASKED]\n");
  EXPECT_FALSE(os::Lstat(path::Join(into_, "sub/.git/objects/pack/large.pack")));
}

// A folder that the run put where the operator had removed a file, or in a pending file's place, and that
// holds a file too large to be masked stays whole; the outcome gives both why it stays and what was left
// out, and the operator's content, which cannot take the folder's place, is kept in the result folder. Where
// all of the folder was left out, nothing is kept of it, not even an empty folder. The operator's content is
// kept too where the run replaced the folder of a pending file by a file too large to be masked, which stays
// in its way; a file there that the operator had removed is still absent, and nothing is said of it.
TEST_F(LeftoversUnixTest, AFolderThatCannotBeKeptWholeInAPendingFilesPlaceStaysAndSaysWhy) {
  checkout_.Commit({{"docs/old.md", "the old plan\n"}});
  ASSERT_OK(os::Remove(checkout_.Path("docs/old.md")));
  ASSERT_OK(os::Remove(checkout_.Path("c.txt")));
  checkout_.Write("notes.txt", "the operator's notes\n");
  checkout_.Write("docs/plan.md", "the operator's plan\n");
  const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout_.Path(), /*whole=*/true);
  ASSERT_TRUE(before);
  const std::string large(Leftovers::kMaxMaskedFile + 1, 'x');
  ASSERT_OK(os::Remove(checkout_.Path("notes.txt")));
  for (const std::string_view name : {"c.txt", "notes.txt"}) {
    checkout_.Write(path::Join(name, "large.bin"), large);
    ASSERT_OK(os::Mkdir(checkout_.Path(path::Join(name, "deep"))));
    MakePipe(checkout_.Path(path::Join(name, "deep/pipe")));
  }
  ASSERT_OK(os::RemoveAll(checkout_.Path("docs")));
  checkout_.Write("docs", large);

  const std::vector<Leftover> cleared = before->Clear(ctx_, ops_, into_, Masked);
  // Git lists the files that the run left, and the one too large to be masked stays on its own first,
  // without a folder made for it in the result folder.
  EXPECT_THAT(Fates(into_, cleared),
              UnorderedElementsAre("c.txt/large.bin not-moved -", "notes.txt/large.bin not-moved -",
                                   "docs not-moved -", "c.txt not-restored -", "notes.txt not-restored -",
                                   "docs/plan.md not-restored -"));
  for (const std::string_view name : {"c.txt", "notes.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(FailureOf(cleared, name),
                HasSubstr("nothing of it could be kept, and it stays in the checkout whole"));
    EXPECT_THAT(FailureOf(cleared, name),
                HasSubstr(fmt::format("too large to be masked (over 16 MiB): {}/large.bin", name)));
    EXPECT_THAT(FailureOf(cleared, name),
                HasSubstr(fmt::format("special files hold nothing: {}/deep/pipe", name)));
    EXPECT_EQ(checkout_.Read(path::Join(name, "large.bin")), large);
    EXPECT_FALSE(os::Lstat(path::Join(into_, name)));
  }
  EXPECT_THAT(FailureOf(cleared, "notes.txt"),
              HasSubstr("what it held before the run is in " + path::Join(into_, "before-run/notes.txt")));
  EXPECT_EQ(Kept("before-run/notes.txt"), "the operator's notes\n");
  EXPECT_EQ(test::Must(os::Permissions(path::Join(into_, "before-run/notes.txt"))), os::kPrivateFile);

  EXPECT_THAT(FailureOf(cleared, "docs/plan.md"), HasSubstr("docs on its way is now a file, which stays"));
  EXPECT_THAT(FailureOf(cleared, "docs/plan.md"),
              HasSubstr("what it held before the run is in " + path::Join(into_, "before-run/docs/plan.md")));
  EXPECT_EQ(checkout_.Read("docs"), large);
  EXPECT_EQ(Kept("before-run/docs/plan.md"), "the operator's plan\n");
  EXPECT_EQ(test::Must(os::Permissions(path::Join(into_, "before-run/docs/plan.md"))), os::kPrivateFile);
}

// Where what was kept cannot be taken out of the checkout, here a repository with a volume mounted in it,
// the outcome says that it stays and where its copy is; where it held nothing to keep, as a folder with
// only a pipe in it, on a volume mounted there, where the operator had removed a file, it says so, and
// nothing is kept.
TEST_F(LeftoversUnixTest, WhatIsKeptButCannotBeTakenOutSaysWhereItIsKept) {
  ASSERT_OK(os::Remove(checkout_.Path("c.txt")));
  const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout_.Path(), /*whole=*/true);
  ASSERT_TRUE(before);
  const GitRepo nested = GitRepo::Init(checkout_.Path("sub"));
  nested.Commit({{"a.txt", "a SECRET\n"}});
  ASSERT_OK(os::Mkdir(nested.Path("mnt")));
  const test::FullDisk mounted(nested.Path("mnt"), size_t{64} << 10);
  ASSERT_OK(os::MkdirAll(checkout_.Path("c.txt/mnt")));
  test::FullDisk empty(checkout_.Path("c.txt/mnt"), size_t{64} << 10);
  empty.Free();
  MakePipe(checkout_.Path("c.txt/mnt/pipe"));

  const std::vector<Leftover> cleared = before->Clear(ctx_, ops_, into_, Masked);
  EXPECT_THAT(Fates(into_, cleared), UnorderedElementsAre("sub/ not-moved sub", "c.txt not-restored -"));
  EXPECT_THAT(FailureOf(cleared, "sub/"), HasSubstr("kept, but could not be taken out of the checkout"));
  EXPECT_EQ(Kept("sub/a.txt"), "a [MASKED]\n");
  EXPECT_THAT(FailureOf(cleared, "c.txt"),
              HasSubstr("it holds nothing to keep, but could not be taken out of the checkout"));
  EXPECT_FALSE(os::Lstat(path::Join(into_, "c.txt")));
}

// What the operator had removed stays removed, and a pending file too large to be noted whole, which the run
// changed, is named as staying as the run left it rather than passed over.
TEST_F(LeftoversUnixTest, KeepsTheOperatorsRemovalsAndNamesWhatItCannotGiveBack) {
  ASSERT_OK(os::Remove(checkout_.Path("c.txt")));
  const std::string large(Leftovers::kMaxNotedFile + 1, 'x');
  checkout_.Write("large.bin", large);
  checkout_.Write("kept-large.bin", large);
  const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout_.Path(), /*whole=*/true);
  ASSERT_TRUE(before);

  checkout_.Write("c.txt", "c with SECRET\n");
  checkout_.Write("large.bin", large + "SECRET");

  const auto mask = [](std::string_view content) { return ReplaceAll(content, "SECRET", "[MASKED]"); };
  EXPECT_THAT(Clear(*before, mask), UnorderedElementsAre("c.txt restored c.txt", "large.bin not-restored -"));
  EXPECT_FALSE(os::Lstat(checkout_.Path("c.txt")));
  EXPECT_EQ(Kept("c.txt"), "c with [MASKED]\n");
  EXPECT_EQ(checkout_.Read("kept-large.bin"), large);
}

// A run that turns a folder on the way to a pending file into a link has the worker neither read nor write
// through it; one that turns it into a pipe has it taken away, as a pipe holds nothing, and the file is
// given back. A pipe that cannot be taken away, or that a process that the run left puts there again as soon
// as the worker has removed it, stays, and the outcomes say so and why: the pending file's, and, once, the
// pipe's own, where it is on the way to files that the operator had removed, which are absent as the
// operator left them.
TEST_F(LeftoversUnixTest, NeverReadsOrWritesThroughWhatTheRunPutOnAPendingFilesWay) {
  struct Case {
    std::string_view planted;
    std::function<void(const std::string& at, const std::string& elsewhere)> plant;
    std::vector<std::string> fates;
    // The pipe is held in place by a mount, or put there again each time that it is removed.
    bool held = false;
    bool put_back = false;
    // Where the pipe stays, why, after "which holds nothing, and", and why the pending file's way does, after
    // "which stays"; "{}" is the pipe's path.
    std::string_view pipe_stays = {};
    std::string_view way_stays = {};
  };
  const std::vector<Case> cases = {
      {"a link",
       [](const std::string& at, const std::string& elsewhere) { ASSERT_OK(os::Symlink(elsewhere, at)); },
       {"docs moved docs", "docs/plan.md restored -"}},
      {"a pipe",
       [](const std::string& at, const std::string& /*elsewhere*/) { MakePipe(at); },
       {"docs/plan.md restored -"}},
      {"a pipe that cannot be removed",
       [](const std::string& at, const std::string& elsewhere) {
         MakePipe(at);
         MakePipe(path::Join(elsewhere, "pipe"));
       },
       {"docs stays -", "docs/plan.md not-restored -"},
       /*held=*/true,
       /*put_back=*/false,
       "could not be removed: remove {}: device or resource busy",
       " and could not be removed: remove {}: device or resource busy"},
      {"a pipe put there again once removed",
       [](const std::string& at, const std::string& /*elsewhere*/) { MakePipe(at); },
       {"docs stays -", "docs/plan.md not-restored -"},
       /*held=*/false,
       /*put_back=*/true,
       "was put there again once removed",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    const test::TempDir folder;
    const GitRepo checkout = GitRepo::Create(
        {{"b.txt", "b\n"}, {"docs/old.md", "the old plan\n"}, {"docs/older.md", "the older plan\n"}});
    ASSERT_OK(os::Remove(checkout.Path("docs/old.md")));
    ASSERT_OK(os::Remove(checkout.Path("docs/older.md")));
    checkout.Write("docs/plan.md", "the operator's plan\n");
    const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout.Path(), /*whole=*/true);
    ASSERT_TRUE(before);
    const std::string elsewhere = folder.Mkdir("elsewhere");
    folder.Write("elsewhere/plan.md", "outside\n");
    const std::string way = checkout.Path("docs");
    ASSERT_OK(os::RemoveAll(way));
    c.plant(way, elsewhere);
    std::optional<test::BindMount> held;
    if (c.held) held.emplace(path::Join(elsewhere, "pipe"), way);

    const std::string into = folder.Path("result");
    std::vector<Leftover> cleared;
    if (c.put_back) {
      test::RaceNameChanges([&] { cleared = before->Clear(ctx_, ops_, into); },
                            [&](const test::NameChange& call) -> std::optional<int> {
                              if (call.From != way || !call.To.empty()) return std::nullopt;
                              if (!os::Remove(way)) return -EIO;
                              MakePipe(way);
                              return 0;
                            });
    } else {
      cleared = before->Clear(ctx_, ops_, into);
    }
    EXPECT_THAT(Fates(into, cleared), ElementsAreArray(c.fates));
    EXPECT_EQ(test::Must(os::ReadFile(path::Join(elsewhere, "plan.md"))), "outside\n");
    if (c.pipe_stays.empty()) {
      EXPECT_EQ(Holds(checkout.Path("docs/plan.md")), "the operator's plan\n");
      continue;
    }
    EXPECT_EQ(FailureOf(cleared, "docs"), "it is a pipe or another special file, which holds nothing, and " +
                                              fmt::format(fmt::runtime(c.pipe_stays), way));
    EXPECT_EQ(FailureOf(cleared, "docs/plan.md"),
              "docs on its way is now a pipe or another special file, which stays" +
                  fmt::format(fmt::runtime(c.way_stays), way) + "; what it held before the run is in " +
                  path::Join(into, "before-run/docs/plan.md"));
    EXPECT_EQ(Holds(way), "(no plain file)");
    EXPECT_EQ(Holds(path::Join(into, "before-run/docs/plan.md")), "the operator's plan\n");
  }
}

// A run may write its result folder, where the files that it left in the checkout go: whatever it put there
// beforehand, a link or a pipe at a name or on the way, is neither written through nor opened, and nothing
// there is overwritten. The file goes where its way is clear, else to a folder made for it.
TEST_F(LeftoversUnixTest, NothingThatTheRunPutInTheResultFolderIsWrittenThroughOrWaitedOn) {
  struct Case {
    std::string_view planted;
    std::function<void(const std::string& into, const std::string& elsewhere)> plant;
    std::vector<std::string> fates;
  };
  const std::vector<Case> cases = {
      {"a folder on the way that is a link",
       [](const std::string& into, const std::string& elsewhere) {
         ASSERT_OK(os::MkdirAll(into));
         ASSERT_OK(os::Symlink(path::Join(elsewhere, "src"), path::Join(into, "src")));
       },
       {"new.txt moved new.txt", "src/new.txt moved from-checkout/src/new.txt", "b.txt restored b.txt"}},
      {"\"from-checkout\" a link, where the name is taken",
       [](const std::string& into, const std::string& elsewhere) {
         ASSERT_OK(os::MkdirAll(into));
         ASSERT_OK(os::WriteFile(path::Join(into, "new.txt"), "the run's result\n"));
         ASSERT_OK(os::Symlink(elsewhere, path::Join(into, "from-checkout")));
       },
       {"new.txt moved from-checkout-*/new.txt", "src/new.txt moved src/new.txt", "b.txt restored b.txt"}},
      {"a link at the name under \"from-checkout\"",
       [](const std::string& into, const std::string& elsewhere) {
         ASSERT_OK(os::MkdirAll(path::Join(into, "from-checkout")));
         ASSERT_OK(os::WriteFile(path::Join(into, "b.txt"), "the run's result\n"));
         ASSERT_OK(os::Symlink(path::Join(elsewhere, "b.txt"), path::Join(into, "from-checkout/b.txt")));
       },
       {"new.txt moved new.txt", "src/new.txt moved src/new.txt", "b.txt restored from-checkout-*/b.txt"}},
      {"a pipe at the name under \"from-checkout\"",
       [](const std::string& into, const std::string& /*elsewhere*/) {
         ASSERT_OK(os::MkdirAll(path::Join(into, "from-checkout")));
         ASSERT_OK(os::WriteFile(path::Join(into, "b.txt"), "the run's result\n"));
         MakePipe(path::Join(into, "from-checkout/b.txt"));
       },
       {"new.txt moved new.txt", "src/new.txt moved src/new.txt", "b.txt restored from-checkout-*/b.txt"}},
      {"the result folder itself a link",
       [](const std::string& into, const std::string& elsewhere) {
         ASSERT_OK(os::MkdirAll(path::Dir(into)));
         ASSERT_OK(os::Symlink(elsewhere, into));
       },
       {"new.txt not-moved -", "src/new.txt not-moved -", "b.txt not-copied -"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    const test::TempDir folder;
    const GitRepo checkout = GitRepo::Create({{"b.txt", "b\n"}});
    const std::string into = folder.Path("result");
    const std::string elsewhere = folder.Mkdir("elsewhere");
    folder.Write("elsewhere/new.txt", "the operator's new.txt\n");
    folder.Write("elsewhere/b.txt", "the operator's b.txt\n");
    folder.Write("elsewhere/src/kept.txt", "the operator's kept.txt\n");
    const std::map<std::string, std::string> operators = Snapshot(elsewhere);
    const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout.Path());
    ASSERT_TRUE(before);
    checkout.Write("new.txt", "the run's new.txt\n");
    checkout.Write("src/new.txt", "the run's src/new.txt\n");
    checkout.Write("b.txt", "the run's b.txt\n");
    c.plant(into, elsewhere);
    const std::string pipe = path::Join(into, "from-checkout/b.txt");
    std::optional<PipeReader> pipe_reader;
    if (const Result<os::FileInfo> info = os::Lstat(pipe); info && info->Type == os::FileType::kOther) {
      pipe_reader.emplace(pipe, folder.Path("pipe"));
    }

    const std::vector<Leftover> cleared = before->Clear(ctx_, ops_, into);
    EXPECT_THAT(Fates(into, cleared), UnorderedElementsAreArray(c.fates));
    for (const Leftover& file : cleared) {
      const std::string runs = "the run's " + file.Name + "\n";
      if (file.Cleared()) {
        EXPECT_EQ(KeptBelow(into, test::Must(path::Rel(into, file.KeptAs))), runs);
      } else {
        EXPECT_TRUE(file.Failure) << file.Name;
        EXPECT_EQ(Holds(checkout.Path(file.Name)), runs);
      }
    }
    EXPECT_EQ(Snapshot(elsewhere), operators);
    if (pipe_reader) EXPECT_EQ(pipe_reader->Done(), "");
  }
}

// The result folder may lie on another file system than the checkout. A link goes there as a link, never as
// what it leads to, its target masked under a mask; a file keeps its permissions, or is its owner's alone
// when masked; a folder is kept file by file; a pipe is not opened, and one where the operator had removed a
// file goes. The operator's pending files get back what they held whatever the run put in their place.
TEST_F(LeftoversUnixTest, OnAnotherFileSystemALinkIsKeptAsALinkAndThePendingFilesAreGivenBack) {
  test::FullDisk volume(size_t{4} << 20);
  volume.Free();
  ASSERT_NE(test::Must(os::Lstat(volume.Path())).Device, test::Must(os::Lstat(dir_.Path())).Device);
  const std::string secret = dir_.Write("secret.txt", "the operator's key 1234\n");
  for (const bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "as it is");
    const std::string into = path::Join(volume.Path(), masked ? "masked" : "plain");
    const GitRepo checkout = GitRepo::Create({{"b.txt", "b\n"}, {"gone.txt", "gone\n"}});
    checkout.Write(".git/info/exclude", "*.log\n");
    checkout.Write("notes.txt", "the operator's notes\n");
    checkout.Write("draft.txt", "the operator's draft\n");
    checkout.Write("todo.txt", "the operator's list\n");
    checkout.Write("plan.txt", "the operator's plan\n");
    ASSERT_OK(os::Remove(checkout.Path("gone.txt")));
    const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout.Path(), /*whole=*/true);
    ASSERT_TRUE(before);

    for (const std::string_view name : {"notes.txt", "draft.txt", "todo.txt", "plan.txt"}) {
      ASSERT_OK(os::Remove(checkout.Path(name)));
    }
    ASSERT_OK(os::Symlink(secret, checkout.Path("notes.txt")));
    ASSERT_OK(os::Symlink("nowhere", checkout.Path("draft.txt")));
    MakePipe(checkout.Path("todo.txt"));
    MakePipe(checkout.Path("gone.txt"));
    checkout.Write("plan.txt/build.log", "a SECRET build\n");
    MakePipe(checkout.Path("plan.txt/pipe"));
    ASSERT_OK(os::Symlink(secret, checkout.Path("leak")));
    ASSERT_OK(os::Symlink("/SECRET", checkout.Path("named")));
    ASSERT_OK(os::Symlink(dir_.Path(), checkout.Path("folder-link")));
    checkout.Write("new.txt", "a new SECRET\n");
    ASSERT_OK(os::Chmod(checkout.Path("new.txt"), 0750));
    checkout.Write("b.txt", "b with SECRET\n");
    PipeReader pipe(checkout.Path("todo.txt"), dir_.Path(masked ? "masked-pipe" : "plain-pipe"));

    const ContentFilter filter = masked ? ContentFilter(Masked) : ContentFilter();
    EXPECT_THAT(
        ClearInto(into, *before, filter),
        UnorderedElementsAre("notes.txt restored notes.txt", "draft.txt restored draft.txt",
                             "todo.txt restored -", "gone.txt restored -", "plan.txt restored plan.txt",
                             "leak moved leak", "named moved named", "folder-link moved folder-link",
                             "new.txt moved new.txt", "b.txt restored b.txt"));
    EXPECT_EQ(pipe.Done(), "");
    EXPECT_EQ(Holds(checkout.Path("notes.txt")), "the operator's notes\n");
    EXPECT_EQ(Holds(checkout.Path("draft.txt")), "the operator's draft\n");
    EXPECT_EQ(Holds(checkout.Path("todo.txt")), "the operator's list\n");
    EXPECT_EQ(Holds(checkout.Path("plan.txt")), "the operator's plan\n");
    EXPECT_EQ(Holds(checkout.Path("b.txt")), "b\n");
    EXPECT_EQ(Holds(checkout.Path("gone.txt")), "(none)");
    EXPECT_THAT(
        SplitTrimmed(checkout.Git({"status", "--porcelain"}), "\n"),
        UnorderedElementsAre("?? draft.txt", "?? notes.txt", "?? todo.txt", "?? plan.txt", "D gone.txt"));

    EXPECT_EQ(Snapshot(into), (std::map<std::string, std::string>{
                                  {"notes.txt", "-> " + secret},
                                  {"draft.txt", "-> nowhere"},
                                  {"plan.txt", "(folder)"},
                                  {"plan.txt/build.log", masked ? "a [MASKED] build\n" : "a SECRET build\n"},
                                  {"leak", "-> " + secret},
                                  {"named", masked ? "-> /[MASKED]" : "-> /SECRET"},
                                  {"folder-link", "-> " + dir_.Path()},
                                  {"new.txt", masked ? "a new [MASKED]\n" : "a new SECRET\n"},
                                  {"b.txt", masked ? "b with [MASKED]\n" : "b with SECRET\n"},
                              }));
    EXPECT_EQ(test::Must(os::Permissions(path::Join(into, "new.txt"))), masked ? os::kPrivateFile : 0750);
    EXPECT_EQ(test::Must(os::Permissions(path::Join(into, "b.txt"))), masked ? os::kPrivateFile : 0644);
    EXPECT_EQ(test::Must(os::Permissions(path::Join(into, "plan.txt/build.log"))),
              masked ? os::kPrivateFile : 0644);
  }
}

// The operator's pending file gets back what it held also where the run's version cannot be kept, and the
// outcome says why it was not; a copy that fails leaves nothing in the result folder, nor a folder made for
// it.
TEST_F(LeftoversUnixTest, APendingFileGetsItsContentBackWhereTheRunsVersionCannotBeKept) {
  test::FullDisk full;
  struct Case {
    std::string_view planted;
    std::string into;
    std::function<void(const GitRepo& checkout)> run;
    std::vector<std::string> fates;
    std::map<std::string, std::string> failures;
  };
  const std::string link = dir_.Path("result-link");
  ASSERT_OK(os::Symlink(dir_.Mkdir("elsewhere"), link));
  const std::vector<Case> cases = {
      {"the result folder a link",
       link,
       [](const GitRepo& checkout) { checkout.Write("notes.txt", "the run's notes\n"); },
       {"notes.txt restored -"},
       {{"notes.txt", "a link or a file stands there"}}},
      {"the result folder a link, a folder in the file's place",
       link,
       [](const GitRepo& checkout) {
         ASSERT_OK(os::Remove(checkout.Path("notes.txt")));
         checkout.Write("notes.txt/build.log", "the run's log\n");
         checkout.Write("notes.txt/out/run.txt", "the run's notes\n");
       },
       {"notes.txt/out/run.txt moved -", "notes.txt restored -"},
       {{"notes.txt", "a link or a file stands there"},
        {"notes.txt/out/run.txt", "it went from the checkout with notes.txt"}}},
      {"the result folder a link, a file in place of the folder on the way",
       link,
       [](const GitRepo& checkout) {
         ASSERT_OK(os::RemoveAll(checkout.Path("docs")));
         checkout.Write("docs", "the run's docs\n");
       },
       {"docs not-moved -", "docs/plan.md not-restored -"},
       {{"docs/plan.md", "docs on its way is now a file"}}},
      {"the result folder on a full volume",
       path::Join(full.Path(), "result"),
       [](const GitRepo& checkout) {
         checkout.Write("notes.txt", "the run's notes\n");
         checkout.Write("new.txt", "the run's new file\n");
         checkout.Write("out/deep/new.txt", "the run's new file\n");
       },
       {"notes.txt restored -", "new.txt not-moved -", "out/deep/new.txt not-moved -"},
       {{"notes.txt", "no space left"}, {"new.txt", "no space left"}, {"out/deep/new.txt", "no space left"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    const GitRepo checkout = GitRepo::Create({{"b.txt", "b\n"}});
    checkout.Write(".git/info/exclude", "*.log\n");
    checkout.Write("notes.txt", "the operator's notes\n");
    checkout.Write("docs/plan.md", "the operator's plan\n");
    const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout.Path(), /*whole=*/true);
    ASSERT_TRUE(before);
    c.run(checkout);

    const std::vector<Leftover> cleared = before->Clear(ctx_, ops_, c.into);
    EXPECT_THAT(Fates(c.into, cleared), UnorderedElementsAreArray(c.fates));
    for (const auto& [name, failure] : c.failures) EXPECT_THAT(FailureOf(cleared, name), HasSubstr(failure));
    EXPECT_EQ(Holds(checkout.Path("notes.txt")), "the operator's notes\n");
    EXPECT_THAT(Snapshot(dir_.Path("elsewhere")), IsEmpty());
    if (os::Lstat(c.into)->IsDir()) EXPECT_THAT(Snapshot(c.into), IsEmpty());
  }
}

// Where a pending file cannot be given back, as on a full volume, the outcome says why, and where the run's
// version is, or why it is not kept; where the result folder has no room either, no folder made there stays.
TEST_F(LeftoversUnixTest, APendingFileThatCannotBeGivenBackSaysWhyAndWhereTheRunsVersionIs) {
  test::FullDisk volume(size_t{4} << 20);
  const std::string link = dir_.Path("result-link");
  ASSERT_OK(os::Symlink(dir_.Mkdir("elsewhere"), link));
  const std::string full = path::Join(volume.Path(), "result");
  for (const std::string& into : {into_, link, full}) {
    SCOPED_TRACE(into);
    const bool kept = into == into_;
    volume.Free();
    const GitRepo checkout = GitRepo::Init(path::Join(volume.Path(), "checkout-" + path::Base(into)));
    checkout.Commit({{"b.txt", "b\n"}});
    checkout.Write("docs/notes.txt", "the operator's notes\n");
    const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout.Path(), /*whole=*/true);
    ASSERT_TRUE(before);
    checkout.Write("docs/notes.txt", "the run's notes\n");
    volume.Fill();

    const std::vector<Leftover> cleared = before->Clear(ctx_, ops_, into);
    EXPECT_THAT(Fates(into, cleared), ElementsAre(kept ? "docs/notes.txt not-restored docs/notes.txt"
                                                       : "docs/notes.txt not-restored -"));
    EXPECT_THAT(FailureOf(cleared, "docs/notes.txt"), HasSubstr("no space left"));
    if (kept) {
      // What the operator had is kept where there is room, and the outcome says where.
      EXPECT_THAT(
          FailureOf(cleared, "docs/notes.txt"),
          HasSubstr("what it held before the run is in " + path::Join(into_, "before-run/docs/notes.txt")));
      EXPECT_EQ(Kept("before-run/docs/notes.txt"), "the operator's notes\n");
      EXPECT_EQ(Kept("docs/notes.txt"), "the run's notes\n");
    } else {
      EXPECT_THAT(FailureOf(cleared, "docs/notes.txt"),
                  HasSubstr(into == link ? "a link or a file stands there" : "no space left"));
      EXPECT_THAT(FailureOf(cleared, "docs/notes.txt"),
                  HasSubstr("what it held before the run could not be kept"));
    }
    if (into == full) EXPECT_THAT(Snapshot(full), IsEmpty());
  }
  // A folder that the run put in the file's place, and that cannot be kept, stays while the operator's
  // content cannot be written.
  volume.Free();
  const GitRepo checkout = GitRepo::Init(path::Join(volume.Path(), "folder"));
  checkout.Commit({{"b.txt", "b\n"}});
  // More than the folder's removal would free.
  const std::string notes(size_t{64} << 10, 'n');
  checkout.Write("notes.txt", notes);
  const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout.Path(), /*whole=*/true);
  ASSERT_TRUE(before);
  ASSERT_OK(os::Remove(checkout.Path("notes.txt")));
  checkout.Write("notes.txt/run.txt", "the run's notes\n");
  volume.Fill();

  const std::vector<Leftover> cleared = before->Clear(ctx_, ops_, link);
  EXPECT_THAT(Fates(link, cleared), ElementsAre("notes.txt/run.txt not-moved -", "notes.txt not-restored -"));
  EXPECT_THAT(FailureOf(cleared, "notes.txt"), HasSubstr("no space left"));
  EXPECT_EQ(checkout.Read("notes.txt/run.txt"), "the run's notes\n");
}

// Where a folder that the run put in a pending file's place can be neither kept, for the result folder has no
// room for it, nor moved, for a volume is mounted on it, what the operator had is written beside it and kept
// in the result folder too, and the outcome names both places, or why it could not be kept there, as where
// the result folder is a link; the run's files in the folder stay there, as their outcomes say. The keeps
// that failed leave no folder made for them in the result folder. Where the volume is mounted further down,
// the folder makes way and the file gets back what it held: the run's files that could not be kept go with
// the folder, and what of it cannot be removed stays beside the file, and the outcomes say where.
TEST_F(LeftoversUnixTest, APendingFilesContentThatCannotTakeAFoldersPlaceIsNamedWhereverItIsKept) {
  test::FullDisk volume(size_t{1} << 20);
  volume.Free();
  const std::string link = dir_.Path("result-link");
  ASSERT_OK(os::Symlink(dir_.Mkdir("elsewhere"), link));
  const std::string run(size_t{2} << 20, 'r');
  for (const std::string& into : {path::Join(volume.Path(), "result"), link}) {
    SCOPED_TRACE(into);
    const GitRepo checkout = GitRepo::Create({{"b.txt", "b\n"}});
    checkout.Write("notes.txt", "the operator's notes\n");
    const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout.Path(), /*whole=*/true);
    ASSERT_TRUE(before);
    ASSERT_OK(os::Remove(checkout.Path("notes.txt")));
    ASSERT_OK(os::Mkdir(checkout.Path("notes.txt")));
    test::FullDisk mounted(checkout.Path("notes.txt"), size_t{4} << 20);
    mounted.Free();
    checkout.Write("notes.txt/out/run.bin", run);

    const std::vector<Leftover> cleared = before->Clear(ctx_, ops_, into);
    EXPECT_THAT(Fates(into, cleared),
                UnorderedElementsAre("notes.txt/out/run.bin not-moved -", "notes.txt not-restored -"));
    EXPECT_THAT(FailureOf(cleared, "notes.txt/out/run.bin"),
                HasSubstr(into == link ? "a link or a file stands there" : "no space left"));
    EXPECT_EQ(Holds(checkout.Path("notes.txt/out/run.bin")), run);
    std::vector<std::string> beside;
    for (const os::DirEntry& entry : test::Must(os::ReadDir(checkout.Path()))) {
      if (!entry.Name.starts_with(".notes.txt.put-back-")) continue;
      const std::string written = checkout.Path(path::Join(entry.Name, "notes.txt"));
      beside.push_back(written);
      EXPECT_EQ(Holds(written), "the operator's notes\n");
    }
    ASSERT_THAT(beside, SizeIs(1));
    const std::string failure = FailureOf(cleared, "notes.txt");
    EXPECT_THAT(Split(failure, "what it held"), SizeIs(2)) << failure;
    if (into == link) {
      EXPECT_THAT(failure, HasSubstr(fmt::format(
                               ": device or resource busy; what it held before the run is in {}, and "
                               "could not also be kept in the result folder: keep in {}: a link",
                               beside[0], link)));
      EXPECT_THAT(Snapshot(dir_.Path("elsewhere")), IsEmpty());
      continue;
    }
    EXPECT_THAT(failure, HasSubstr(fmt::format(
                             ": device or resource busy; what it held before the run is in {} and in {} (the "
                             "run's version: ",
                             beside[0], path::Join(into, "before-run/notes.txt"))));
    EXPECT_THAT(failure, HasSubstr("no space left"));
    EXPECT_EQ(Snapshot(into), (std::map<std::string, std::string>{
                                  {"before-run", "(folder)"},
                                  {"before-run/notes.txt", "the operator's notes\n"},
                              }));
  }

  const GitRepo checkout = GitRepo::Create({{"b.txt", "b\n"}});
  checkout.Write("notes.txt", "the operator's notes\n");
  const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout.Path(), /*whole=*/true);
  ASSERT_TRUE(before);
  ASSERT_OK(os::Remove(checkout.Path("notes.txt")));
  checkout.Write("notes.txt/out/run.bin", run);
  GitRepo::Init(checkout.Path("notes.txt/sub")).Commit({{"a.txt", "a\n"}});
  ASSERT_OK(os::Mkdir(checkout.Path("notes.txt/sub/mnt")));
  test::FullDisk mounted(checkout.Path("notes.txt/sub/mnt"), size_t{64} << 10);

  const std::vector<Leftover> cleared = before->Clear(ctx_, ops_, link);
  std::vector<std::string> aside;
  for (const os::DirEntry& entry : test::Must(os::ReadDir(checkout.Path()))) {
    if (entry.Name.starts_with(".notes.txt.put-back-")) aside.push_back(checkout.Path(entry.Name));
  }
  ASSERT_THAT(aside, SizeIs(1));
  const std::string remains = test::Must(path::Rel(checkout.Path(), path::Join(aside[0], "from-the-run")));
  EXPECT_THAT(Fates(link, cleared),
              UnorderedElementsAre("notes.txt/out/run.bin moved -", "notes.txt/sub/ not-moved -",
                                   "notes.txt restored -", remains + " stays -"));
  EXPECT_EQ(Holds(checkout.Path("notes.txt")), "the operator's notes\n");
  EXPECT_THAT(FailureOf(cleared, "notes.txt/out/run.bin"),
              AllOf(HasSubstr("a link or a file stands there"),
                    HasSubstr("; it went from the checkout with notes.txt, which got back what it held")));
  EXPECT_THAT(FailureOf(cleared, "notes.txt/sub/"),
              HasSubstr(fmt::format("; it is now in {}, for notes.txt got back what it held",
                                    checkout.Path(path::Join(remains, "sub")))));
  EXPECT_THAT(
      FailureOf(cleared, remains),
      HasSubstr("what could not be removed of the folder that the run put in the place of notes.txt: "));
  EXPECT_THAT(FailureOf(cleared, "notes.txt"), Not(HasSubstr(remains)));
  EXPECT_FALSE(os::Lstat(checkout.Path(path::Join(remains, "out"))));
  EXPECT_TRUE(os::IsDir(checkout.Path(path::Join(remains, "sub/mnt"))));
}

// Where a process that the run left puts a folder in a pending file's place once the run's folder has made
// way, neither the operator's content nor that folder can take the place: the outcomes say where each is now,
// and so do those of the run's files in the folder set aside.
TEST_F(LeftoversUnixTest, AFolderThatMadeWayAndCannotTakeItsPlaceAgainIsNamedWhereItIsNow) {
  const std::string link = dir_.Path("result-link");
  ASSERT_OK(os::Symlink(dir_.Mkdir("elsewhere"), link));
  const GitRepo checkout = GitRepo::Create({{"b.txt", "b\n"}});
  checkout.Write("notes.txt", "the operator's notes\n");
  const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout.Path(), /*whole=*/true);
  ASSERT_TRUE(before);
  ASSERT_OK(os::Remove(checkout.Path("notes.txt")));
  checkout.Write("notes.txt/out/run.txt", "the run's notes\n");

  const std::string place = checkout.Path("notes.txt");
  std::string written;
  std::vector<Leftover> cleared;
  test::RaceNameChanges(
      [&] { cleared = before->Clear(ctx_, ops_, link); },
      [&](const test::NameChange& call) -> std::optional<int> {
        if (call.To != place || !path::Base(path::Dir(call.From)).starts_with(".notes.txt.put-back-"))
          return std::nullopt;
        // The operator's content is on its way into the place.
        if (written.empty()) {
          written = call.From;
          checkout.Write("notes.txt/raced.txt", "the racing process's\n");
        }
        return std::nullopt;
      });
  ASSERT_FALSE(written.empty()) << "the operator's content never went for its place";
  const std::string aside = path::Join(path::Dir(written), "from-the-run");
  EXPECT_THAT(Fates(link, cleared),
              ElementsAre("notes.txt/out/run.txt not-moved -", "notes.txt not-restored -"));
  EXPECT_THAT(FailureOf(cleared, "notes.txt/out/run.txt"),
              AllOf(HasSubstr("a link or a file stands there"),
                    HasSubstr(fmt::format("; it is now in {}, for the folder that holds it made way for "
                                          "notes.txt and could not take its place again",
                                          path::Join(aside, "out/run.txt")))));
  EXPECT_THAT(FailureOf(cleared, "notes.txt"),
              AllOf(HasSubstr(fmt::format("; the folder that the run put there is now {}: ", aside)),
                    HasSubstr(fmt::format("; what it held before the run is in {}, and could not also be "
                                          "kept in the result folder",
                                          written))));
  EXPECT_EQ(Holds(path::Join(aside, "out/run.txt")), "the run's notes\n");
  EXPECT_EQ(Holds(written), "the operator's notes\n");
  EXPECT_EQ(Snapshot(place), (std::map<std::string, std::string>{{"raced.txt", "the racing process's\n"}}));
  EXPECT_THAT(Snapshot(dir_.Path("elsewhere")), IsEmpty());
}

// The operator's content goes back in a new file that takes the name, with the operator's permissions, so
// that what the run put there, here a second name of another of the operator's files, is never written
// through.
TEST_F(LeftoversUnixTest, APendingFileIsGivenBackAnewNotWrittenThroughWhatTheRunPutAtItsName) {
  checkout_.Write("notes.txt", "the operator's notes\n");
  ASSERT_OK(os::Chmod(checkout_.Path("notes.txt"), 0666));
  const std::optional<Leftovers> before = Leftovers::Note(ctx_, ops_, checkout_.Path(), /*whole=*/true);
  ASSERT_TRUE(before);
  const std::string config = dir_.Write("elsewhere/config", "the operator's config\n");
  ASSERT_OK(os::Remove(checkout_.Path("notes.txt")));
  ASSERT_OK(os::HardLink(config, checkout_.Path("notes.txt")));

  EXPECT_THAT(Clear(*before, Masked), ElementsAre("notes.txt restored notes.txt"));
  EXPECT_EQ(checkout_.Read("notes.txt"), "the operator's notes\n");
  EXPECT_EQ(test::Must(os::Permissions(checkout_.Path("notes.txt"))), 0666);
  EXPECT_EQ(test::Must(os::ReadFile(config)), "the operator's config\n");
}

}  // namespace
}  // namespace qv::gitops
