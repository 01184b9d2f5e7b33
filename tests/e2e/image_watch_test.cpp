#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/path.h"
#include "os/fs.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/worker.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ImageWatchUnixTest : public ::testing::Test {
 protected:
  ImageWatchUnixTest() {
    worker_.AwaitLog("skills registered");
    shots_.Write("old.png", "there before the watch");
  }

  FiledTask WatchFolder(const json::Object& params) {
    const int64_t skill = worker_.DB().Get("SELECT id FROM skills WHERE name = 'image2text'");
    return worker_.Submit({{"task_type", "skill"}, {"skill_id", skill}, {"skill_params", params}});
  }

  std::string ResultDir(const FiledTask& task) const {
    return worker_.Root().Path(fmt::format("docs/skill-work/{}", task.Key));
  }
  json::Value State(const FiledTask& task) const {
    const Result<std::string> text = os::ReadFile(path::Join(ResultDir(task), ".watch-state.json"));
    return text ? Must(json::Parse(*text)) : json::Value();
  }
  std::string Transcript(const FiledTask& task) const {
    return os::ReadFile(path::Join(ResultDir(task), "transcript.md")).value_or("");
  }
  bool AwaitTranscript(const FiledTask& task, std::string_view text) const {
    return Eventually([&] { return Transcript(task).contains(text); });
  }
  void AddShot(std::string_view name) const {
    shots_.Write(name, fmt::format("the picture {}", name));
    ASSERT_OK(os::SetModTime(shots_.Path(name), Clock::System().Now() - std::chrono::minutes(100 - ++shot_)));
  }

  Worker worker_{{.WithWeb = true, .WithPresets = true}};
  TempDir shots_;
  mutable int shot_ = 0;
};

TEST_F(ImageWatchUnixTest, SettledImagesReachTheAgentInTurnsAndItsAnswersAreKept) {
  const FiledTask task = WatchFolder({{"folder", shots_.Path()}});
  worker_.AwaitStatus(task, "test");
  EXPECT_THAT(worker_.Agent().Calls(), IsEmpty()) << "the first run waits for images without an agent";
  EXPECT_EQ(worker_.Root().Read(fmt::format("docs/skill-work/{}/RESULT.md", task.Key)),
            fmt::format("Watching `{}` in auto mode.", shots_.Path()));

  worker_.Agent()
      .Once(Script().ClaudeSucceeds("### a.png\nThe first answer."))
      .Once(Script().ClaudeSucceeds("### f.png\nThe second answer."))
      .Always(Script().ClaudeSucceeds("### g.png\nAfter the restart."));
  for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"}) AddShot(name);

  ASSERT_TRUE(AwaitTranscript(task, "The first answer.")) << worker_.Log();
  const json::Value first = State(task);
  const std::string attachments = first["attach_dir"].String();
  EXPECT_EQ(worker_.Agent().Calls().at(0).ArgAfter("--add-dir"), attachments);
  EXPECT_THAT(Transcript(task),
              HasSubstr(" — a.png, b.png, c.png, d.png, e.png\n\n### a.png\nThe first answer."));
  EXPECT_TRUE(Transcript(task).starts_with(fmt::format("# Image transcript — {}\n\n## ", task.Key)));

  ASSERT_TRUE(Eventually([&] {
    return worker_.DB().Count(
               "artifacts WHERE task_id = $1 AND logical_path = 'transcript.md' AND deleted_at IS NULL",
               task.ID) == 1;
  })) << "the transcript is filed with the task's artifacts";

  ASSERT_TRUE(AwaitTranscript(task, "The second answer."));
  EXPECT_THAT(Transcript(task), HasSubstr(" — f.png\n\n### f.png\nThe second answer."));
  EXPECT_EQ(worker_.Agent().Calls().size(), 2U);
  EXPECT_EQ(Must(os::ReadDir(attachments)).size(), 6U);
  EXPECT_EQ(worker_.DB().Count("task_messages WHERE payload->>'origin' = 'image2text' AND kind = 'request'"),
            2);

  ASSERT_EQ(worker_.Stop(), 0);
  AddShot("g.png");
  worker_.Start();
  ASSERT_TRUE(AwaitTranscript(task, "After the restart.")) << worker_.Log();
  const json::Value resumed = State(task);
  EXPECT_EQ(resumed["processed"].Items().size(), 7U) << "each image is taken in once, the old one never";
  EXPECT_EQ(resumed["started_at"], first["started_at"]);

  const json::Value shown =
      worker_.Api().WithoutToken().Get(fmt::format("/internal/tasks/{}/image-watch", task.Key)).JSON();
  EXPECT_EQ(shown["active"], true);
  EXPECT_EQ(shown["count"], 7);

  worker_.DB().Exec("UPDATE tasks SET status = 'done' WHERE id = $1", task.ID);
  ASSERT_TRUE(Eventually([&] { return State(task)["stopped"] == "done"; }));
  ASSERT_TRUE(Eventually([&] {
    return worker_.Api()
               .WithoutToken()
               .Get(fmt::format("/internal/tasks/{}/image-watch", task.Key))
               .JSON()["active"] == false;
  }));
}

TEST_F(ImageWatchUnixTest, AWatchStopsWithANoteWhenItsTimeRunsOut) {
  const FiledTask task = WatchFolder({{"folder", shots_.Path()}, {"max_hours", "0.0005"}});
  worker_.AwaitStatus(task, "test");
  ASSERT_TRUE(Eventually([&] { return State(task)["stopped"] == "max_hours"; })) << worker_.Log();
  EXPECT_THAT(worker_.DB().Get<std::string>(
                  "SELECT body FROM task_messages WHERE kind = 'note' AND subject = 'Image watch stopped'"),
              HasSubstr("the 0.0005-hour limit (max_hours) was reached. 0 image(s) were handled"));
}

TEST_F(ImageWatchUnixTest, AFolderThatIsNotThereFailsTheTask) {
  const FiledTask task = WatchFolder({{"folder", shots_.Path("missing")}});
  worker_.AwaitStatus(task, "failed");
  EXPECT_THAT(
      worker_.Root().Read(fmt::format("logs/{}.log", task.Key)),
      HasSubstr(fmt::format("image2text: folder {} does not exist on this host", shots_.Path("missing"))));
}

}  // namespace
}  // namespace qv::test
