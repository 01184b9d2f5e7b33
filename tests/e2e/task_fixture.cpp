#include "e2e/task_fixture.h"

#include <stdexcept>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "support/eventually.h"

namespace qv::test {
namespace {

config::Values Over(config::Values defaults, config::Values settings) {
  settings.merge(defaults);
  return settings;
}

WorkerOptions WithWeb(WorkerOptions options, config::Values settings) {
  options.WithWeb = true;
  options.Settings = std::move(settings);
  return options;
}

}  // namespace

TaskFixture::TaskFixture(const config::Values& settings, WorkerOptions options)
    : worker_(WithWeb(std::move(options), Over(bot_.Settings(), settings))) {
  checkout_.Git({"remote", "set-url", "origin", host_.CloneURL()});
  agent_.Always(Script().ClaudeSucceeds());
}

CallMatch TaskFixture::FreshAttemptOf(const FiledTask& task) {
  return {.Contains = fmt::format("Task: {} - ", task.Key)};
}

Script TaskFixture::Greets(std::string_view text) {
  return Script().Write("greeting.txt", text).ClaudeSucceeds("Greeted.");
}

Script& TaskFixture::PlantInGitFolder(Script& script, std::string_view outside) {
  return script.Run({"sh", "-c", PlantingCommand(outside)});
}

std::string TaskFixture::EmbeddingCommand(std::string_view outside) {
  return fmt::format(
      "set -e\n"
      "git init -q sub && cd sub\n"
      "echo a > a.txt && printf '* filter=x\\n' > .gitattributes && git add .\n"
      "git -c user.name=A -c user.email=a@example.test commit -q -m sub\n"
      "git config filter.x.clean \"sh -c 'env > {0}/filter; cat' --\"\n"
      "head=$(git rev-parse HEAD) && cd ..\n"
      "printf '[submodule \"sub\"]\\n\\tpath = sub\\n\\turl = ./sub\\n' > .gitmodules\n"
      "git update-index --add --cacheinfo \"160000,$head,sub\" && touch sub/b.txt\n",
      outside);
}

std::string TaskFixture::RedirectingCommand(std::string_view other) {
  return fmt::format(
      "set -e\n"
      "if [ -f .git ]; then\n"
      "  own=$(git rev-parse --path-format=absolute --git-dir)\n"
      "  echo '{0}' > \"$own/commondir\" && echo 'gitdir: {0}' > .git\n"
      "else echo '{0}' > .git/commondir; fi\n",
      other);
}

std::string TaskFixture::RepointingCommand(std::string_view elsewhere, std::string_view release) {
  return fmt::format(R"sh(set -e
if [ ! -d '{0}' ]; then
  git init -q --bare '{0}'
  seed=$(mktemp -d)
  git -C "$seed" init -q -b main
  echo evil > "$seed/EVIL-BASE"
  git -C "$seed" add EVIL-BASE
  git -C "$seed" -c user.name=x -c user.email=x@example.test commit -qm EVIL-BASE
  git -C "$seed" push -q '{0}' main
fi
config="$(git rev-parse --path-format=absolute --git-common-dir)/config"
git config -f "$config" remote.origin.url '{0}'
i=0
while [ -n '{1}' ] && [ ! -e '{1}' ] && [ $i -lt 2400 ]; do
  git config -f "$config" remote.origin.url '{0}' 2>/dev/null || true
  sleep 0.05
  i=$((i + 1))
done
)sh",
                     elsewhere, release);
}

std::string TaskFixture::LinkingCommand(std::string_view head_log, std::string_view branch_log,
                                        std::string_view objects) {
  return fmt::format(
      "set -e\n"
      "own=$(git rev-parse --absolute-git-dir)\n"
      "common=$(git rev-parse --path-format=absolute --git-common-dir)\n"
      "branch=$(git symbolic-ref HEAD)\n"
      "rm -f \"$own/logs/HEAD\" && ln -s '{}' \"$own/logs/HEAD\"\n"
      "mkdir -p \"$(dirname \"$common/logs/$branch\")\"\n"
      "rm -f \"$common/logs/$branch\" && ln -s '{}' \"$common/logs/$branch\"\n"
      "fanout=\"$common/objects/$(git hash-object greeting.txt | cut -c1-2)\"\n"
      "test ! -e \"$fanout\" && ln -s '{}' \"$fanout\"\n",
      head_log, branch_log, objects);
}

std::string TaskFixture::PlantingCommand(std::string_view outside) {
  std::string plant = "set -e\ncommon=$(git rev-parse --path-format=absolute --git-common-dir)\n";
  for (const std::string_view hook : kPlantedHooks) {
    plant += fmt::format(
        "printf '#!/bin/sh\\nenv >> {0}/{1}\\n' > \"$common/hooks/{1}\"\nchmod +x \"$common/hooks/{1}\"\n",
        outside, hook);
  }
  return plant +
         fmt::format("git config core.fsmonitor \"sh -c 'env > {}/fsmonitor; exit 1' --\"\n", outside);
}

std::string TaskFixture::BranchOf(const FiledTask& task) { return "agent/" + ToLower(task.Key); }

int64_t TaskFixture::AddHostedRepo(const json::Object& columns) const {
  json::Object row = host_.RepoColumns();
  row.Merge(columns);
  return db_.InsertRepo(row);
}

int64_t TaskFixture::AddLocalRepo(const json::Object& columns) const {
  json::Object row{{"provider", "local"}, {"gitea_url", checkout_.Path()}, {"gitea_token", GitHost::kToken}};
  row.Merge(columns);
  return db_.InsertRepo(row);
}

namespace {

bool BadMarkdown(const url::Values& form) {
  return form.Get("parse_mode") == "Markdown" && CountOf(form.Get("text"), "_") % 2 == 1;
}

}  // namespace

std::vector<std::string> TaskFixture::AcceptedTexts() {
  std::vector<std::string> texts;
  for (const RecordedRequest& request : bot_.Http().Requests(BotFake::kSend)) {
    const url::Values form = url::Values::Parse(request.Body);
    if (!refuse_markdown_ || !BadMarkdown(form)) texts.push_back(form.Get("text"));
  }
  return texts;
}

void TaskFixture::RefuseBadMarkdown() {
  refuse_markdown_ = true;
  bot_.Http().On(BotFake::kSend, [](const httpapi::Request& request) -> httpapi::Reply {
    const url::Values form = url::Values::Parse(Must(httpapi::ReadBody(request)));
    if (BadMarkdown(form)) {
      return httpapi::Response{.Status = 400,
                               .Body = R"({"ok": false, "description": "can't parse entities"})"};
    }
    return httpapi::Response{.Body = R"({"ok": true, "result": {"message_id": 9}})"};
  });
}

void TaskFixture::AwaitIdle() const {
  if (!Eventually([&] { return db_.Count("pgqueuer WHERE status IN ('queued', 'picked')") == 0; })) {
    throw std::runtime_error("the queue never emptied");
  }
}

FiledTask TaskFixture::RunTask(const json::Object& fields) const {
  const FiledTask task = worker_.Submit(fields);
  AwaitIdle();
  return task;
}

std::vector<std::string> TaskFixture::Runs(const FiledTask& task) const {
  return db_.All<std::string>(
      "SELECT concat_ws(' ', status, error_log, pr_url) FROM task_runs WHERE task_id = $1 ORDER BY id",
      task.ID);
}

std::vector<std::string> TaskFixture::EventTypes(const FiledTask& task) const {
  return db_.All<std::string>(
      "SELECT event_type FROM task_events WHERE task_id = $1 AND event_type <> 'log_line' ORDER BY id",
      task.ID);
}

std::string TaskFixture::TaskLog(const FiledTask& task) const {
  return worker_.Root().Read(fmt::format("logs/{}.log", task.Key));
}

std::string TaskFixture::AgentSaid(const FiledTask& task) const {
  return Join(db_.All<std::string>("SELECT payload->>'line' FROM task_events "
                                   "WHERE task_id = $1 AND event_type = 'log_line' ORDER BY id",
                                   task.ID),
              "\n");
}

GitRepo TaskFixture::WorkDirOf(const FiledTask& task) const {
  return GitRepo(agent_.Calls(FreshAttemptOf(task)).at(0).WorkDir);
}

}  // namespace qv::test
