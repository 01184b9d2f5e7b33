/*
 * Checks how a command is taken out of a description and how script tasks are loaded with their
 * folders. The first two tests call CommandFromDescription on HTML and on plain shell text, where
 * "<" and "&" must survive. The last one loads rows from a test database under a temporary
 * configuration root.
 */
#include "context/scripttask/scripttask.h"

#include <gmock/gmock.h>

#include "base/collections.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/matchers.h"

namespace qv::scripttask {
namespace {

using test::Must;
using ::testing::ElementsAre;

TEST(ScriptTaskTest, TakesTheCommandOutOfHTML) {
  // The cases include an upper-case tag with ">" inside an attribute, a comment, a doctype, and a
  // redirection within real markup.
  for (const auto& [description, command] : std::vector<std::pair<std::string, std::string>>{
           {"<p>npm ci</p><P class=\"a>b\">npm run <code>build</code> &amp;&amp; npm test</P>",
            "npm ci\nnpm run build && npm test"},
           {"a<br>b<br/>c &lt;p&gt;<!-- d -->", "a\nb\nc <p>"},
           {"\n a \r\n\n  b\t\n", "a\n  b"},
           {"<!DOCTYPE html><p> </p>", ""},
           {"<p>sort <in.txt</p><p>ls</p>", "sort <in.txt\nls"}}) {
    EXPECT_EQ(CommandFromDescription(description), command);
  }
}

TEST(ScriptTaskTest, LeavesPlainCommandsAlone) {
  // Each of these looks partly like markup. In the last, "&reg" and "&copy" are HTML entities even
  // without a semicolon, so decoding them would damage the URL.
  for (const char* command :
       {"sort <in.txt >out.txt", "sort </data/in >out", "cat <<EOF >f\nx\nEOF", "wc <input -l",
        "echo '<?php 1; ?>'", "curl 'http://h/?a=1&region=eu&copy=2'"}) {
    EXPECT_EQ(CommandFromDescription(command), command);
  }
}

TEST(ScriptTaskTest, LoadsScriptTasksWithTheirFolders) {
  const test::ScopedConfig config;
  test::Database db;
  const Context ctx = Context::Background();
  const int64_t repo =
      db.InsertRepo({{"name", "app"}, {"provider", "local"}, {"gitea_url", config.Root().Mkdir("app")}});
  const int64_t id = db.InsertTask(
      {{"task_key", "../A: 1"}, {"task_type", "script"}, {"repo_id", repo}, {"description", "ls"}});
  db.InsertTask({{"task_key", "B"}, {"task_type", "script"}});
  db.InsertTask({{"task_key", "coding"}});

  const std::vector<Task> tasks = Must(Load(ctx, &db.Pool()));
  // "B" has no repository, so its name sorts as '' before "app" and its folder is the root. The
  // task "coding" is not of type "script" and stays out.
  ASSERT_THAT(Transform(tasks, &Task::Dir), ElementsAre(config.Root().Path(), config.Root().Path("app")));
  EXPECT_THAT(Transform(tasks, &Task::Blocker),
              ElementsAre(::testing::StartsWith("This script task has no command"), ""));
  // The slash, the colon and the space of the key each become "-", so the key cannot lead the log
  // file into another directory.
  EXPECT_EQ(tasks[1].Target().LogPath(""), "script-..-A--1.log");
  EXPECT_THAT(Transform(Must(Load(ctx, &db.Pool(), "B")), &Task::Key), ElementsAre("B"));
  EXPECT_THAT(Transform(Must(Load(ctx, &db.Pool(), "", id)), &Task::ID), ElementsAre(id));
  EXPECT_THAT(Load(ctx, nullptr), test::FailsWith("database unavailable"));
}

}  // namespace
}  // namespace qv::scripttask
