/*
 * Plays an image watch against a real temporary folder, with a fake clock and a recording host in
 * place of the task system. A test writes files, moves time on by ticks and then reads three
 * things: the host's record of calls, the watch's state in memory and the state saved in the
 * result folder. An image is first seen in one tick and taken in by a later one that finds it
 * unchanged, so most tests tick twice before they expect a turn. A turn then stays in flight until
 * the host's status and finished run let a tick close it.
 */
#include "artifacts/imagewatch/watch.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifacts/imagewatch/testing.h"
#include "artifacts/imagewatch/texts.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/config/testing.h"
#include "runner/core/paths.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/swapped_entry.h"
#include "support/temp_dir.h"

namespace qv::imagewatch {
namespace {

using test::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> NamesOf(const std::vector<ImageFile>& images) {
  std::vector<std::string> names;
  for (const ImageFile& image : images) names.push_back(image.Name);
  return names;
}

// A watch on a real folder, over a task system that the test plays.
class WatchTest : public ::testing::Test {
 protected:
  WatchTest() {
    // Written before Start takes the baseline, so this picture counts as already known and no test
    // expects it to be sent.
    shots_.Write("old.png", "there before");
    Start();
  }

  // Builds a watch from nothing, so a second call within a test replaces the watch, its host and
  // the record of calls. The try_emplace keeps a folder that the caller gave and otherwise fills
  // in the temporary one.
  void Start(StringMap<std::string> params = {}) {
    params.try_emplace("folder", shots_.Path());
    WatchState state = Must(NewWatchState({.TaskID = 7,
                                           .TaskKey = "IMG-1",
                                           .Params = std::move(params),
                                           .ResultDir = results_.Path(),
                                           .Now = ctx_.Now(),
                                           .Host = "here"}));
    // The baseline is the folder's content at this moment; files that come later are the new ones.
    state.Baseline = Must(FolderBaseline(state.Folder));
    host_ = std::make_unique<test::RecordingWatchHost>();
    // The record has to be fetched before the next line moves the host into the watch and leaves
    // host_ empty.
    calls_ = host_->State;
    watch_ = std::make_unique<Watch>(std::move(state), std::move(host_), log_.Logger());
  }

  // Two ticks, so that what the folder holds now has settled.
  void Settle() {
    Tick();
    Tick();
  }
  // The result is true once the watch has stopped and false while it goes on, as the tests of
  // stopping show.
  bool Tick() {
    clock_.Advance(250ms);
    return watch_->Tick(ctx_);
  }
  // A copy made under the lock, so a test can compare it at leisure while later ticks change the
  // record.
  test::RecordingWatchHost::Calls Calls() const { return calls_->Copy(); }
  void SetStatus(std::string_view status) { calls_->Lock()->Status = std::string(status); }
  // Read back from disk, so it shows what a restarted watch would find and not merely what is in
  // memory.
  WatchState Saved() const { return Must(LoadWatchState(results_.Path())); }

  test::ScopedConfig config_;
  test::LogCapture log_;
  test::FakeClock clock_;
  // Built from clock_, which therefore has to be declared above it.
  const Context ctx_ = Context::Background(clock_);
  test::TempDir shots_;
  test::TempDir results_;
  std::unique_ptr<test::RecordingWatchHost> host_;
  // Shared with the host, so the test can still steer and read it after the watch owns the host.
  std::shared_ptr<Guarded<test::RecordingWatchHost::Calls>> calls_;
  std::unique_ptr<Watch> watch_;
};

TEST_F(WatchTest, SettledImagesAreTakenInOnceAndSentInTurnsOfFive) {
  int offset = 0;
  for (const std::string name : {"a.png", "b.PNG", "c.jpg", "d.jpeg", "e.webp", "f.png"}) {
    shots_.Write(name, "picture " + name);
    // The times lie one second apart, from a.png at +0 s to f.png at +5 s, which fixes the order
    // in which the images are taken in.
    ASSERT_OK(os::SetModTime(shots_.Path(name), clock_.Now() + std::chrono::seconds(offset++)));
  }
  // None of these may be taken in. The first four hold bytes and so must fail by their names,
  // while empty.png has a good name and fails for having no content.
  for (const std::string name : {".hidden.png", "g.png.part", "h.tmp", "i.gif", "empty.png"}) {
    shots_.Write(name, name == "empty.png" ? "" : "no");
  }
  // A folder and a link with image names: neither is a regular file, so neither may count.
  shots_.Mkdir("folder.png");
  if (!os::kWindows) {
    ASSERT_OK(os::Symlink(shots_.Path("a.png"), shots_.Path("link.png")));
  }

  Tick();
  EXPECT_TRUE(Calls().Sent.empty()) << "nothing is ready at its first sight";
  // The file is in the baseline by name, so new content does not make it a new image.
  shots_.Write("old.png", "changed later, still not taken in");
  Tick();

  const test::RecordingWatchHost::Calls turn = Calls();
  ASSERT_EQ(turn.Sent.size(), 1U);
  // Six images have settled and a turn holds five, so f.png has to wait for the next turn.
  EXPECT_THAT(NamesOf(turn.Sent[0]), ElementsAre("a.png", "b.PNG", "c.jpg", "d.jpeg", "e.webp"));
  EXPECT_EQ(turn.Reopened, 1);
  EXPECT_EQ(turn.Enqueued, 1);
  EXPECT_THAT(turn.SentTexts[0], HasSubstr("(image2text, mode: auto)"));
  EXPECT_THAT(turn.SentTexts[0], HasSubstr("2. b.PNG — captured "));

  const ImageFile& b = turn.Sent[0][1];
  EXPECT_EQ(path::Dir(b.Path), runner::AttachmentsFolder("IMG-1"));
  // The copy's name is made of the image's number, the first 12 digits of its hash and a
  // lower-case extension: b.PNG is the second image and ends in ".png". In the same way d.jpeg
  // becomes ".jpg" below.
  EXPECT_EQ(path::Base(b.Path), fmt::format("image-2-{}.png", b.Sha256.substr(0, 12)));
  EXPECT_EQ(Must(os::ReadFile(b.Path)), "picture b.PNG");
  EXPECT_THAT(path::Base(turn.Sent[0][3].Path), ::testing::EndsWith(".jpg"));

  WatchState saved = Saved();
  // Processed counts what was taken in, sent or not: five in flight and one pending make 6.
  EXPECT_EQ(saved.Processed.size(), 6U);
  EXPECT_THAT(NamesOf(saved.InFlight), ElementsAre("a.png", "b.PNG", "c.jpg", "d.jpeg", "e.webp"));
  EXPECT_THAT(NamesOf(saved.Pending), ElementsAre("f.png"));
  EXPECT_EQ(watch_->CurrentStatus().Count, 6);
  // The status counts images in flight as pending too, hence 5 + 1 = 6 and not 1.
  EXPECT_EQ(watch_->CurrentStatus().Pending, 6);

  Tick();  // The turn is running: the task is pending, not idle.
  EXPECT_EQ(Calls().Sent.size(), 1U);

  // With this status and a finished run on record, the next tick can close the turn. The same tick
  // then sends the image that was left over.
  SetStatus("test");
  calls_->Lock()->Run =
      FinishedRun{.RunID = 12, .Output = fmt::format("  ### a.png\nseen in {}  ", shots_.Path())};
  Tick();
  const test::RecordingWatchHost::Calls second = Calls();
  EXPECT_THAT(second.Harvested, ElementsAre(12));
  ASSERT_EQ(second.Sent.size(), 2U);
  EXPECT_THAT(NamesOf(second.Sent[1]), ElementsAre("f.png"));

  const std::string transcript = results_.Read("transcript.md");
  EXPECT_TRUE(transcript.starts_with("# Image transcript — IMG-1\n\n## ")) << transcript;
  // The run's output began with two blanks, which are gone here: the heading follows the empty
  // line directly.
  EXPECT_THAT(transcript, HasSubstr(" — a.png, b.PNG, c.jpg, d.jpeg, e.webp\n\n### a.png\nseen in "));
  for (int i = 0; i < 4; ++i) Tick();
  EXPECT_EQ(Saved().Processed.size(), 6U) << "every file is taken in once";
}

TEST_F(WatchTest, AGrowingFileWaitsAndIdenticalContentIsCopiedOnce) {
  shots_.Write("x.png", "half");
  Tick();
  // The file grows from 4 to 13 bytes between two ticks, so its wait starts afresh and nothing is
  // pending after the second.
  shots_.Write("x.png", "half and more");
  Tick();
  EXPECT_TRUE(watch_->State().Pending.empty());
  // The last tick has already seen x.png with these bytes, so x.png settles one tick before its
  // twin and comes first in the list.
  shots_.Write("twin.png", "half and more");
  Settle();

  const std::vector<ImageFile>& taken = watch_->State().Processed;
  ASSERT_THAT(NamesOf(taken), ElementsAre("x.png", "twin.png"));
  // Both entries point to one copy, and the attachments folder holds a single file.
  EXPECT_EQ(taken[0].Path, taken[1].Path);
  EXPECT_EQ(Must(os::ReadDir(runner::AttachmentsFolder("IMG-1"))).size(), 1U);
}

TEST_F(WatchTest, AFolderUntouchedForLongStillShowsItsNewImages) {
  // The file system stamps by the system clock, not the fake one, so the hour is counted from
  // there. The watch sees the old folder for two ticks before late.png arrives, and has to notice
  // the change.
  ASSERT_OK(os::SetModTime(shots_.Path(), Clock::System().Now() - 1h));
  Settle();
  shots_.Write("late.png", "late");
  Settle();
  ASSERT_EQ(Calls().Sent.size(), 1U);
  EXPECT_THAT(NamesOf(Calls().Sent[0]), ElementsAre("late.png"));
}

TEST_F(WatchTest, EqualTimesAreTakenInByName) {
  // Written in reverse and then given the same time, so neither the writing order nor the time can
  // put a.png first; the name has to.
  shots_.Write("b.png", "b");
  shots_.Write("a.png", "a");
  for (const char* name : {"a.png", "b.png"}) ASSERT_OK(os::SetModTime(shots_.Path(name), clock_.Now()));
  Settle();
  EXPECT_THAT(NamesOf(Calls().Sent.at(0)), ElementsAre("a.png", "b.png"));
}

TEST_F(WatchTest, AnImageOverTheLimitIsCountedAndNeverSent) {
  // The limit is inclusive: 20 << 20 is 20971520 bytes and passes, while 21 << 20 is 22020096
  // bytes and does not.
  shots_.Write("huge.png", std::string(21 << 20, 'x'));
  shots_.Write("limit.png", std::string(20 << 20, 'y'));
  Settle();
  ASSERT_EQ(watch_->State().Processed.size(), 2U);
  EXPECT_EQ(watch_->State().Processed[0].Name, "huge.png");
  // The image over the limit is recorded as processed, but with no path, since no copy was made.
  EXPECT_EQ(watch_->State().Processed[0].Path, "");
  EXPECT_THAT(NamesOf(Calls().Sent.at(0)), ElementsAre("limit.png"));
  EXPECT_TRUE(log_.Contains("21 MB is over the 20 MB image limit")) << log_.Text();
}

TEST_F(WatchTest, ATurnWithoutARunIsClosedAfterTwoMinutesOfIdleness) {
  shots_.Write("a.png", "a");
  Settle();
  SetStatus("failed");
  // The time runs from the tick that sent the turn. This tick comes 119 s + 250 ms = 119.25 s
  // after it, which is too early; the next comes at 120.5 s, past the two minutes.
  clock_.Advance(119s);
  Tick();
  EXPECT_FALSE(watch_->State().InFlight.empty());
  clock_.Advance(1s);
  Tick();
  EXPECT_TRUE(watch_->State().InFlight.empty());
  // A turn closed without a run is filed under run 0, and the transcript says that no answer came.
  EXPECT_THAT(Calls().Harvested, ElementsAre(0));
  EXPECT_THAT(results_.Read("transcript.md"), HasSubstr("_(no answer was recorded for this turn)_"));
}

// Links need a system that has them.
using WatchUnixTest = WatchTest;

TEST_F(WatchUnixTest, ALinkInThePlaceOfTheTranscriptIsNotWrittenThrough) {
  const test::TempDir outside;
  const std::string target = outside.Write("notes", "kept");
  calls_->Lock()->Run = FinishedRun{.RunID = 7, .Output = "answer"};
  // The first link leads to an existing file, the second to nothing. Writing through the one would
  // change "notes", and through the other would create "absent".
  for (const std::string& link : {target, outside.Path("absent")}) {
    ASSERT_OK(os::Symlink(link, results_.Path("transcript.md")));
    // Named after the link's target, so each round brings an image that the watch has not seen.
    shots_.Write(fmt::format("{}.png", path::Base(link)), link);
    Settle();
    ASSERT_FALSE(watch_->State().InFlight.empty());
    SetStatus("test");
    Tick();
    // The turn is closed although its transcript could not be written; otherwise the images behind
    // it would wait for good.
    EXPECT_TRUE(watch_->State().InFlight.empty());
    EXPECT_TRUE(Calls().Harvested.empty()) << "nothing is filed without a transcript";
    // Takes away the link, so that the next round can put its own in the same place.
    ASSERT_OK(os::Remove(results_.Path("transcript.md")));
  }
  EXPECT_EQ(outside.Read("notes"), "kept");
  EXPECT_FALSE(os::Exists(outside.Path("absent")));
  EXPECT_TRUE(log_.Contains("image2text: could not append the transcript")) << log_.Text();
}

// The watched folder may lie where a run writes (a local repository's checkout, a task's worktree or result
// folder), and the run may swap an image that has settled for a link or a pipe before the watch opens it.
TEST_F(WatchUnixTest, AnImageSwappedForALinkOrAPipeIsNotTakenIn) {
  const std::string own = "the run's own picture";
  const test::SwappedEntry swapped(shots_.Path("shot.png"),
                                   {.File = own, .Linked = "TOKEN=operator", .Piped = "from a pipe"});
  int told = 0;
  int taken = 0;
  for (int round = 0; round < 300; ++round) {
    // No baseline is taken here, so shot.png, which exists before the watch does, still counts as
    // new.
    WatchState state = Must(NewWatchState({.TaskID = 7,
                                           .TaskKey = "IMG-1",
                                           .Params = {{"folder", shots_.Path()}},
                                           .ResultDir = results_.Path(),
                                           .Now = ctx_.Now(),
                                           .Host = "here"}));
    Watch watch(std::move(state), std::make_unique<test::RecordingWatchHost>(), log_.Logger());
    // The pointer leads into the watch's own list, so it is looked up again after each tick and
    // not kept across one.
    const auto shot = [&]() -> const ImageFile* {
      for (const ImageFile& image : watch.State().Processed) {
        if (image.Name == "shot.png") return &image;
      }
      return nullptr;
    };
    // A round ends when the image has been processed or after 100 ticks, since a swap may keep it
    // from settling at all.
    for (int tick = 0; tick < 100 && !shot(); ++tick) {
      clock_.Advance(250ms);
      watch.Tick(ctx_);
    }
    // An entry without a hash was processed without its content being read, so it counts for
    // neither side.
    if (const ImageFile* image = shot(); image && !image->Sha256.empty()) {
      ++(image->Sha256 == crypto::Sha256Hex(own) ? told : taken);
    }
  }
  EXPECT_EQ(taken, 0);
  // Without this the test would also pass if no picture were ever taken in.
  EXPECT_GT(told, 0);
}

TEST_F(WatchTest, FailedDeliveriesAreUndoneOrRetried) {
  shots_.Write("a.png", "a");
  calls_->Lock()->FailSend = true;
  Settle();
  // The send itself failed, so the image goes back to pending and the next tick tries again.
  EXPECT_THAT(NamesOf(watch_->State().Pending), ElementsAre("a.png"));

  {
    // The block ends the lock before the tick, during which the host needs the same record.
    auto calls = calls_->Lock();
    calls->FailSend = false;
    calls->FailReopen = true;
  }
  Tick();
  // The message had gone out before the reopening failed, so it is withdrawn and the turn is
  // undone.
  EXPECT_THAT(Calls().Unsent, ElementsAre(1));
  EXPECT_TRUE(watch_->State().InFlight.empty());

  {
    auto calls = calls_->Lock();
    calls->FailReopen = false;
    calls->FailEnqueue = true;
  }
  Tick();
  // Once the task is reopened, a failed enqueue undoes nothing: the turn stays in flight, and the
  // next tick repeats the enqueue alone.
  EXPECT_TRUE(watch_->State().EnqueueRetry);
  EXPECT_THAT(NamesOf(watch_->State().InFlight), ElementsAre("a.png"));
  calls_->Lock()->FailEnqueue = false;
  Tick();
  EXPECT_FALSE(watch_->State().EnqueueRetry);
  EXPECT_EQ(Calls().Enqueued, 1);
  EXPECT_TRUE(log_.Contains("image2text: could not enqueue the turn; retrying"));
}

TEST_F(WatchTest, StopsWhenTheTaskEnds) {
  for (const auto& [status, reason] : std::vector<std::pair<std::string, std::string>>{
           {"", "deleted"}, {"done", "done"}, {"cancelled", "cancelled"}}) {
    // A stopped watch stays stopped, so each status gets a fresh one. An empty status stands for a
    // task that no longer exists.
    Start();
    SetStatus(status);
    EXPECT_TRUE(Tick());
    EXPECT_EQ(Saved().Stopped, reason);
    EXPECT_FALSE(watch_->CurrentStatus().Active);
  }
  Start();
  calls_->Lock()->FailStatus = true;
  // A status that cannot be read says nothing about the task, so the watch goes on.
  EXPECT_FALSE(Tick());
  EXPECT_TRUE(log_.Contains("image2text: could not read the task status"));
}

TEST_F(WatchTest, StopsWithANoteWhenItsTimeRunsOut) {
  Start({{"max_hours", "0.5"}});
  shots_.Write("a.png", "a");
  Settle();
  // Settling took two ticks of 250 ms, so this brings the time since the start to 30 min, and the
  // tick below to 30 min and 250 ms, just past the half hour.
  clock_.Advance(30min - 500ms);
  EXPECT_TRUE(Tick());
  EXPECT_THAT(
      Calls().Notes,
      ElementsAre(fmt::format("Image watch stopped: the 0.5-hour limit (max_hours) was reached. 1 image(s) "
                              "were handled; new images in {} are no longer sent.",
                              shots_.Path())));
  EXPECT_EQ(Saved().Stopped, "max_hours");

  // Zero means no limit, so even 10000 hours do not stop the watch.
  Start({{"max_hours", "0"}});
  clock_.Advance(10000h);
  EXPECT_FALSE(Tick());
}

TEST_F(WatchTest, AFolderThatCannotBeListedIsLoggedOncePerStreak) {
  ASSERT_OK(os::Rename(shots_.Path(), shots_.Path() + ".away"));
  // Two failures in a row form one streak and give one line in the log; the tick after the
  // folder's return succeeds and adds none.
  Tick();
  Tick();
  ASSERT_OK(os::Rename(shots_.Path() + ".away", shots_.Path()));
  Tick();
  const std::string text = log_.Text();
  EXPECT_EQ(CountOf(text, "image2text: could not list the folder"), 1U) << text;
}

}  // namespace
}  // namespace qv::imagewatch
