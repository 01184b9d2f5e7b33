/*
 * Runs the watcher and its database host against a test database and real folders. The fixture
 * supplies one running task of the image skill with its result folder; the tests then plant
 * messages or state files, call the watcher, and look at the set, the state file and the rows that
 * result. A second or third set beside the fixture's plays the part of a restarted worker, which
 * knows only what was saved on disk.
 */
#include "artifacts/imagewatch/image_watch.h"

#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifacts/imagewatch/db_host.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"
#include "runner/core/paths.h"
#include "runner/testing.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::imagewatch {
namespace {

using test::FailsWith;
using test::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test begins with an empty set of its own, so no watch carries over from another test
// through the shared default set.
class ImageWatchTest : public test::RunnerFixture {
 protected:
  ImageWatchTest() {
    skill_ = db_.Insert("skills", {{"name", "image2text"}, {"path", "skills/image2text"}});
    task_ = db_.InsertTask({{"task_key", "IMG-7"}, {"status", "running"}, {"skill_id", skill_}});
    // The same function gives the folder in which ResumeWatches looks for the state, so a file
    // planted here is found.
    result_dir_ = runner::ResultFolder("IMG-7");
    EXPECT_OK(os::MkdirAll(result_dir_));
  }
  // Runs before the members and the base fixture are destroyed, while the runner that the watches
  // refer to still exists.
  ~ImageWatchTest() override { set_.StopAll(10s); }

  // Goes through the fixture's set. Tests that need another set call StartWatch on their own
  // watcher.
  Status Start(StringMap<std::string> params, std::string_view skill = "image2text") {
    return watcher_.StartWatch(ctx_, runner_,
                               {.TaskID = task_,
                                .TaskKey = "IMG-7",
                                .Skill = std::string(skill),
                                .Params = std::move(params),
                                .ResultDir = result_dir_});
  }

  void Message(const json::Value& payload, bool read = false) const {
    db_.Insert("task_messages", {{"to_task_key", "IMG-7"}, {"body", "turn"}, {"payload", payload}});
    // The row just inserted has the highest id, so MAX(id) picks it.
    if (read)
      db_.Exec("UPDATE task_messages SET read_at = NOW() WHERE id = (SELECT MAX(id) FROM task_messages)");
  }

  void SaveState(const WatchState& state) const {
    // A failed assertion leaves only this helper; the calling test goes on with the failure
    // recorded.
    ASSERT_OK(os::WriteFile(StatePath(result_dir_), json::EncodeIndented(state)));
  }

  // Declared before the watcher, which is constructed with a reference to it.
  WatchSet set_;
  ImageWatch watcher_{set_};
  test::TempDir shots_;
  int64_t skill_ = 0;
  int64_t task_ = 0;
  std::string result_dir_;
};

// Covers both filters of TurnImages: which messages count, and which of their paths lead to a
// file.
TEST_F(ImageWatchTest, TurnImagesGivesOnlyFilesOfTheAttachmentFolder) {
  const std::string folder = runner::AttachmentsFolder("IMG-7");
  ASSERT_OK(os::MkdirAll(folder));
  const std::string a = path::Join(folder, "image-1-a.png");
  const std::string b = path::Join(folder, "image-2-b.png");
  ASSERT_OK(os::WriteFile(a, "a"));
  ASSERT_OK(os::WriteFile(b, "b"));
  // A file outside the attachment folder; it must be reachable neither by its full path nor
  // through the link below.
  const std::string secret = shots_.Write("id_rsa", "key");
  // Where no link is made, linked.png is simply missing, and the expected result stays the same.
  if (!os::kWindows) {
    ASSERT_OK(os::Symlink(secret, path::Join(folder, "linked.png")));
  }
  ASSERT_OK(os::MkdirAll(path::Join(folder, "sub")));

  // Only the last element of each path counts, so the first, third and fourth give a, b and a. The
  // rest name a file that is not in the folder, a link, a directory, a missing file or nothing
  // usable.
  json::Array images{a,
                     secret,
                     "/elsewhere/image-2-b.png",
                     "../../image-1-a.png",
                     path::Join(folder, "linked.png"),
                     path::Join(folder, "sub"),
                     path::Join(folder, "missing.png"),
                     "",
                     "."};
  Message(json::Object{{"origin", "image2text"}, {"images", images}});
  Message(json::Object{{"origin", "image2text"}, {"images", json::Array{b}}}, /*read=*/true);
  Message(json::Object{{"origin", "a2a"}, {"images", json::Array{b}}});
  // The number makes the list fail to decode, so b is not taken from this message either.
  Message(json::Object{{"origin", "image2text"}, {"images", json::Array{b, 5}}});
  Message(json::Object{{"origin", "image2text"}, {"images", json::Array{b, a}}});

  // The first message gives a, b, a and the last gives b, a, in the order they were sent and with
  // repeats kept. The read one, the one of another origin and the one with the number add nothing.
  EXPECT_THAT(watcher_.TurnImages(ctx_, runner_, "IMG-7"), ElementsAre(a, b, a, b, a));
  EXPECT_TRUE(watcher_.TurnImages(ctx_, runner_, "OTHER").empty());
}

TEST_F(ImageWatchTest, StartWatchesOnlyTheImageSkillAndOnlyOnce) {
  // Another skill's start succeeds without doing anything, so neither a state file nor a watch
  // appears.
  ASSERT_OK(Start({{"folder", shots_.Path()}}, "summarise"));
  EXPECT_FALSE(os::Exists(StatePath(result_dir_)));
  EXPECT_EQ(set_.Get("IMG-7"), nullptr);

  // The failed start leaves no watch behind, or the valid start below would be ignored as a
  // repeat.
  EXPECT_THAT(Start({{"folder", shots_.Path("missing")}}),
              FailsWith("image2text: folder " + shots_.Path("missing") + " does not exist on this host"));

  // Present before the start, so it must land in the baseline.
  shots_.Write("old.png", "before");
  ASSERT_OK(Start({{"folder", shots_.Path()}, {"mode", "answer"}}));
  const std::shared_ptr<const Watch> watch = set_.Get("IMG-7");
  ASSERT_NE(watch, nullptr);
  EXPECT_THAT(watch->State().Baseline, ElementsAre("old.png"));
  EXPECT_EQ(Must(LoadWatchState(result_dir_)).Mode, "answer");
  // An empty folder would be an error if the parameters were looked at.
  EXPECT_OK(Start({{"folder", ""}})) << "a running watch is left alone, whatever its parameters";
}

TEST_F(ImageWatchTest, AStartGoesOnFromTheSavedStateOfTheSameFolderAndHost) {
  const std::string host = os::Hostname().value_or("");
  WatchState saved{.TaskID = task_,
                   .TaskKey = "IMG-7",
                   .Host = host,
                   .Folder = shots_.Path(),
                   .Mode = "ocr",
                   .MaxHours = 2,
                   .ResultDir = result_dir_,
                   .StartedAt = ctx_.Now()};
  // The marker that tells a continued state from a fresh one, which has nothing processed.
  saved.Processed.push_back({.Name = "seen.png"});
  SaveState(saved);
  ASSERT_OK(Start({{"folder", shots_.Path()}, {"mode", "auto"}}));
  // The start asked for auto; ocr shows that the saved mode was kept.
  EXPECT_EQ(set_.Get("IMG-7")->State().Mode, "ocr");
  EXPECT_EQ(set_.Get("IMG-7")->State().Processed.size(), 1U);
  // The next watch uses the same result folder, and so the same state file; this one has to end
  // first.
  set_.StopAll(10s);

  WatchSet second;
  ImageWatch again(second);
  test::TempDir other;
  other.Write("there.png", "x");
  // Same task and host but another folder, so the saved state is passed over and the folder's
  // present content becomes the baseline.
  ASSERT_OK(again.StartWatch(ctx_, runner_,
                             {task_, "IMG-7", "image2text", {{"folder", other.Path()}}, result_dir_}));
  EXPECT_TRUE(second.Get("IMG-7")->State().Processed.empty());
  EXPECT_THAT(second.Get("IMG-7")->State().Baseline, ElementsAre("there.png"));
  second.StopAll(10s);

  saved.Stopped = "done";
  // Overwrites what the second watch left, so that folder and host match again and only the stop
  // reason can prevent the start.
  SaveState(saved);
  WatchSet third;
  ASSERT_OK(ImageWatch(third).StartWatch(
      ctx_, runner_, {task_, "IMG-7", "image2text", {{"folder", shots_.Path()}}, result_dir_}));
  EXPECT_EQ(third.Get("IMG-7"), nullptr) << "a watch that stopped for good is not restarted";
}

TEST_F(ImageWatchTest, ResumesTheOpenWatchesOfThisHost) {
  const std::string host = os::Hostname().value_or("");
  WatchState state{.TaskID = task_,
                   .TaskKey = "IMG-7",
                   .Host = host,
                   .Folder = shots_.Path(),
                   .Mode = "auto",
                   .MaxHours = 0,
                   .ResultDir = result_dir_,
                   .StartedAt = ctx_.Now()};
  SaveState(state);

  // This task's status is open, which leaves the foreign host as the reason to skip it.
  const int64_t other = db_.InsertTask({{"task_key", "IMG-8"}, {"status", "test"}, {"skill_id", skill_}});
  const std::string other_dir = runner::ResultFolder("IMG-8");
  WatchState foreign = state;
  foreign.TaskID = other;
  foreign.TaskKey = "IMG-8";
  foreign.Host = host + "-elsewhere";
  ASSERT_OK(os::MkdirAll(other_dir));
  const std::string foreign_text = json::EncodeIndented(foreign);
  ASSERT_OK(os::WriteFile(StatePath(other_dir), foreign_text));
  // Already left out by the query, before a state file is looked for.
  db_.InsertTask({{"task_key", "IMG-9"}, {"status", "done"}, {"skill_id", skill_}});

  watcher_.ResumeWatches(ctx_, runner_);
  EXPECT_NE(set_.Get("IMG-7"), nullptr);
  EXPECT_EQ(set_.Get("IMG-8"), nullptr);
  // Compared as text: a watch of another machine must not even have its file rewritten.
  EXPECT_EQ(Must(os::ReadFile(StatePath(other_dir))), foreign_text);
}

TEST_F(ImageWatchTest, AWatchWhoseTimeRanOutWhileDownStopsWithItsNote) {
  // Still an open status for ResumeWatches, so the watch is considered at all.
  db_.Exec("UPDATE tasks SET status = 'test' WHERE id = $1", task_);
  SaveState({.TaskID = task_,
             .TaskKey = "IMG-7",
             .Host = os::Hostname().value_or(""),
             .Folder = shots_.Path(),
             .Mode = "auto",
             .MaxHours = 1,
             .ResultDir = result_dir_,
             .StartedAt = ctx_.Now() - 2h});
  watcher_.ResumeWatches(ctx_, runner_);
  // The watch was ended by a direct tick, so the set never held it.
  EXPECT_EQ(set_.Get("IMG-7"), nullptr);
  EXPECT_EQ(Must(LoadWatchState(result_dir_)).Stopped, "max_hours");
  const auto [kind, subject, body] = db_.Get<std::tuple<std::string, std::string, std::string>>(
      "SELECT kind, subject, body FROM task_messages WHERE to_task_key = 'IMG-7' AND payload->>'origin' = "
      "'image2text'");
  EXPECT_EQ(kind, "note");
  EXPECT_EQ(subject, "Image watch stopped");
  EXPECT_THAT(body, HasSubstr("the 1-hour limit (max_hours) was reached. 0 image(s) were handled"));
}

TEST_F(ImageWatchTest, TheHostReadsAndWritesTheTaskSystem) {
  DbWatchHost host(runner_);
  EXPECT_EQ(Must(host.TaskStatus(ctx_, task_)), "running");
  // No row has this id; a missing task is an empty status, not an error.
  EXPECT_EQ(Must(host.TaskStatus(ctx_, task_ + 100)), "");

  EXPECT_EQ(host.LatestRunID(ctx_, task_), 0);
  const int64_t first = db_.Insert("task_runs", {{"task_id", task_}, {"claude_output", "first"}});
  // Left unfinished: LatestRunID must count it and Finished must not.
  const int64_t open = db_.Insert("task_runs", {{"task_id", task_}});
  db_.Exec("UPDATE task_runs SET finished_at = NOW() WHERE id = $1", first);
  EXPECT_EQ(host.LatestRunID(ctx_, task_), open);
  EXPECT_EQ(host.Finished(ctx_, task_, 0)->Output, "first");
  // Above the first run there is only the open one.
  EXPECT_FALSE(host.Finished(ctx_, task_, first));

  const WatchState state{.TaskKey = "IMG-7", .Mode = "ocr"};
  // The name holds a zero-width space and the time half a second; the payload is expected to show
  // neither.
  const std::vector<ImageFile> batch = {{.Name = "a\u200b.png",
                                         .Path = "/att/image-1-x.png",
                                         .CapturedAt = Must(ParseRFC3339("2026-03-02T12:00:00.5Z"))}};
  const int64_t id = Must(host.Send(ctx_, state, batch));
  const auto [from, kind, subject, payload] =
      db_.Get<std::tuple<std::string, std::string, std::string, std::string>>(
          "SELECT from_task_key, kind, subject, payload::text FROM task_messages WHERE id = $1", id);
  EXPECT_EQ(from, "operator");
  EXPECT_EQ(kind, "request");
  EXPECT_EQ(subject, "Image watch");
  const json::Value sent = Must(json::Parse(payload));
  EXPECT_EQ(sent["origin"].String(), "image2text");
  EXPECT_EQ(json::Encode(sent["images"]), R"(["/att/image-1-x.png"])");
  EXPECT_EQ(json::Encode(sent["files"]), R"(["a.png"])");
  EXPECT_EQ(sent["captured_at"][0].String(), "2026-03-02T12:00:00Z");
  host.Unsend(ctx_, id);
  EXPECT_EQ(db_.Count("task_messages WHERE id = $1", id), 0);
}

}  // namespace
}  // namespace qv::imagewatch
