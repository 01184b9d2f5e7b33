/*
 * Turns task rows of type "script" into tasks that can be started like a deploy. Load queries the
 * rows and passes each through TaskOf, which extracts the command from the description and settles
 * the folder. Target then repackages a task for the deploy code, and Blocker builds on Target.
 */
#include "context/scripttask/scripttask.h"

#include <fmt/format.h>

#include "base/collections.h"
#include "base/html.h"
#include "base/text.h"
#include "context/reporefs/reporefs.h"
#include "os/fs.h"
#include "platform/strutil/html_text.h"

namespace qv::scripttask {
namespace {

struct TaskRow {
  int64_t ID = 0;
  std::string Key;
  std::string Title;
  std::string Description;
  int64_t RepoID = 0;
  std::string RepoName;
  std::string Provider;
  std::string GiteaURL;
};

// A RepoID of 0 comes from the COALESCE in Load's query and selects the folder of the default
// "prod" deploy target. DirExists is read here once, so it can be out of date by the time the task
// is started.
Task TaskOf(const TaskRow& row) {
  const std::string dir = row.RepoID == 0 ? deploy::DefaultTargetFor("prod", deploy::kActionDeploy).Dir
                                          : reporefs::RepoFolder(row.Provider, row.GiteaURL, row.RepoName);
  return {.ID = row.ID,
          .Key = row.Key,
          .Title = row.Title,
          .RepoID = row.RepoID,
          .RepoName = row.RepoName,
          .Command = CommandFromDescription(row.Description),
          .Dir = dir,
          .DirExists = os::IsDir(dir)};
}

// Inline tags are not listed, so "npm run <code>build</code>" stays on one line.
bool EndsLine(const html::Token& tag) {
  return IsOneOf(tag.Data, {"p", "div", "pre", "br", "li", "tr", "h1", "h2", "h3", "h4"});
}

}  // namespace

deploy::Target Task::Target() const {
  return {.RepoID = RepoID,
          .Name = Key,
          .Cmd = Command,
          .Dir = Dir,
          .DirExists = DirExists,
          .LogFile = fmt::format("script-{}.log", deploy::SafeLogName(Key))};
}

std::string Task::Blocker() const {
  // Tested first so that a missing command gets a message that says where to put it.
  if (Command.empty()) return "This script task has no command — put the shell command in its description.";
  return Target().Blocker();
}

Result<std::vector<Task>> Load(const Context& ctx, db::Execer* db, std::string_view key, int64_t id) {
  if (db == nullptr) return Error("database unavailable");
  // An empty $1 or a $2 of 0 or below switches its condition off; when both are given, both must
  // match. Tasks without a repository sort first, under the name ''.
  const auto rows = TRY(db->Query<TaskRow>(ctx, R"(
      SELECT t.id, t.task_key, t.title, COALESCE(t.description, ''), COALESCE(r.id, 0), COALESCE(r.name, ''),
             COALESCE(r.provider, 'gitea'), COALESCE(r.gitea_url, '')
      FROM tasks t LEFT JOIN repos r ON r.id = t.repo_id
      WHERE t.task_type = 'script' AND ($1::text = '' OR t.task_key = $1) AND ($2::bigint <= 0 OR t.id = $2)
      ORDER BY COALESCE(r.name, ''), t.title, t.id)",
                                           key, id));
  return Transform(rows, TaskOf);
}

std::string CommandFromDescription(std::string_view description) {
  const std::string text = strutil::StripMarkup(description, html::Dialect::kMaybePlainText, EndsLine);
  std::string command;
  for (const std::string_view line : Split(text, "\n")) {
    // Only the right end is trimmed, which keeps the indentation of later lines: " a \r\n\n
    // b\t\n" becomes "a\n  b" once the final Trim has removed the outer whitespace.
    if (!IsBlank(line)) command.append(TrimRight(line, " \t\r")).append("\n");
  }
  return std::string(Trim(command));
}

}  // namespace qv::scripttask
