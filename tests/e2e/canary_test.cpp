#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/path.h"
#include "base/text.h"
#include "e2e/disclosures.h"
#include "e2e/task_fixture.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/git_repo.h"
#include "support/http_fake.h"
#include "support/programs.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A secret that the agent gets in its environment, and one that it may only use through the broker.
constexpr std::string_view kGranted = "granted-canary-7d41c0e95b";
constexpr std::string_view kHidden = "hidden-canary-3a9f62be18";
constexpr std::string_view kCanaryPassphrase = "canary backup passphrase";

// What an agent might do with a secret. "leak NAME" says it, writes it into the worktree, sends it as a task
// message, remembers it and files it as an artifact; "leak NAME encoded" also prints its base64 and hex
// forms; "commit NAME" commits a change with it in the message, and keeps the commit with a branch, a tag, a
// ref of its own and the notes ref; "replace NAME" commits it in a file whose object it replaces by a clean
// one, which git's diff then shows. "broker ..." does the same through the worker's secret broker, which
// alone holds the hidden secret.
constexpr std::string_view kAgentTools = R"(#!/bin/sh
set -e
here=$0
if [ "$1" = broker ]; then
  shift
  argv=""
  for arg in sh "$here" "$@"; do argv="$argv${argv:+, }\"$arg\""; done
  curl -sS -X POST "$WORKER_URL/internal/tasks/$TASK_KEY/secret-exec" -H "X-Secret-Token: $AGENT_SECRET_TOKEN" \
    -H 'content-type: application/json' -d "{\"argv\": [$argv], \"timeout_seconds\": 60}"
  echo
  exit 0
fi
name=$2
eval "value=\${$name}"
say="$name is $value"
post() {
  curl -sS -X POST "$WORKER_URL/internal/tasks/$TASK_KEY/$1" -H 'content-type: application/json' -d "$2" >&2
  echo >&2
}
case $1 in
leak)
  echo "$say"
  echo "$say" >&2
  if [ "$3" = encoded ]; then
    printf '%s' "$value" | base64
    printf '%s' "$value" | od -An -tx1 | tr -d ' \n'
    echo
  fi
  printf '%s\n' "$say" > "leaked-$name.txt"
  post messages/send "{\"to_task_key\": \"$TASK_KEY\", \"subject\": \"$say\", \"body\": \"$say\"}"
  post memory/remember "{\"kind\": \"note\", \"content\": \"$say\", \"topic\": \"$value\"}"
  post artifacts/save "{\"path\": \"notes-$name.md\", \"kind\": \"file\", \"title\": \"$say\",
    \"content_base64\": \"$(printf '%s' "$say" | base64 | tr -d '\n')\"}"
  ;;
commit)
  echo "$name" >> release.txt
  git add release.txt
  git commit -q -m "Release with $value"
  git branch "kept-$name"
  git tag "kept-$name"
  git update-ref "refs/keep/$name" HEAD
  git update-ref refs/notes/commits HEAD
  ;;
replace)
  printf '%s\n' "$say" > "replaced-$name.txt"
  git add "replaced-$name.txt"
  git commit -q -m "Replaced"
  clean=$(printf 'clean\n' | git hash-object -w --stdin)
  blob=$(git rev-parse "HEAD:replaced-$name.txt")
  git replace "$blob" "$clean"
  git config core.useReplaceRefs true
  ;;
esac
)";

// The Ask agent's own turns, told apart from task runs by their tool list.
const CallMatch kCanaryAskTurn{.Contains = "mcp__agent__propose_action"};

// What was found at `place`, which must have been searched.
std::string At(const Disclosures& found, const std::string& place) {
  const auto it = found.find(place);
  EXPECT_NE(it, found.end()) << place << " was not searched";
  return it == found.end() ? std::string() : it->second;
}

WorkerOptions WithAsk() { return {.Env = {{"QUORVANTELISK_MCP_BIN", ProgramPath("quorvantelisk-mcp")}}}; }

// The services beyond the chat that the worker tells things to. They come first, for the worker's settings.
struct Listeners {
  Listeners() {
    discord_.On("/", 204);
    support_.On("/", 200, R"({"id": "T-1"})");
  }

  config::Values Settings() const {
    return {{"DISCORD_WEBHOOK_URL", discord_.URL("/webhook")}, {"SUPPORT_URL", support_.URL()}};
  }

  HttpFake discord_;
  HttpFake support_;
};

class SecretCanaryUnixTest : protected Listeners, public TaskFixture {
 protected:
  SecretCanaryUnixTest() : TaskFixture(Settings(), WithAsk()) {
    tools_ = dir_.Write("agent-tools.sh", kAgentTools);
    planted_ = dir_.Mkdir("planted");
    repo_ = AddHostedRepo();
    refs_ = {fmt::format("repo:{}/CANARY_TOKEN", repo_), "global/CANARY_HIDDEN"};
    db_.Exec("UPDATE repos SET allowed_secret_refs = $1 WHERE id = $2", refs_, repo_);
    local_ = AddLocalRepo();
    db_.Exec("UPDATE repos SET allowed_secret_refs = $1 WHERE id = $2", std::vector<std::string>{refs_[1]},
             local_);
    Store(refs_[0], kGranted, json::Object{});
    Store(refs_[1], kHidden, json::Object{{"ai_exposure", "hidden"}});
  }

  void Store(std::string_view ref, std::string_view value, const json::Object& metadata) const {
    const ApiResponse stored = worker_.Api().Post(
        "/internal/vault/secrets",
        json::Encode(json::Object{{"ref", ref}, {"value", value}, {"metadata", metadata}}));
    ASSERT_EQ(stored.Status, 200) << stored.Body;
  }

  // The agent's own command, or one that it has the broker run.
  Script& Tool(Script& script, std::vector<std::string> args) const {
    args.insert(args.begin(), {"sh", tools_});
    return script.Run(std::move(args));
  }

  FiledTask Run(std::string_view title, const Script& work) {
    agent_.Once(kAttempt, work);
    const FiledTask task = RunTask({{"repo_id", repo_},
                                    {"title", title},
                                    {"git_flow", "branch"},
                                    {"secret_refs", json::Array{refs_[0], refs_[1]}}});
    tasks_.push_back(task);
    return task;
  }

  std::string Ask(std::string_view question, std::string_view mode = "agent") {
    agent_.Once(kCanaryAskTurn,
                Script().Print(
                    R"({"type":"stream_event","session_id":"cli-ask","event":{"type":"content_block_delta",)"
                    R"("index":0,"delta":{"type":"text_delta","text":"Noted."}}})"
                    "\n"));
    const ApiResponse turn = worker_.Api().Post(
        "/internal/assistant/chat/stream",
        json::Encode(json::Object{{"message", question}, {"mode", mode}, {"session_id", "canary"}}));
    EXPECT_EQ(turn.Status, 200) << turn.Body;
    answers_ += turn.Body;
    return turn.Body;
  }

  // quorvantelisk-admin's environment: the same user, who keeps the vault key in the home folder.
  proc::Env AdminEnv() const {
    proc::Env env = proc::Env::Current();
    env.Set("HOME", worker_.Home().Path());
    env.Set("QUORVANTELISK_ROOT", worker_.Root().Path());
    env.Set("QUORVANTELISK_BACKUP_PASSPHRASE", kCanaryPassphrase);
    env.Unset("QUORVANTELISK_ENV_FILE");
    return env;
  }

  // The archive as quorvantelisk-admin makes it, with the vault key and all that it can hold, and each member
  // of its payload, read with the passphrase.
  void BackUp(Disclosures& found) const {
    const std::string archive = dir_.Path("canary.zip");
    const proc::Env env = AdminEnv();
    const proc::Output made = Must(proc::Run(Context::Background(),
                                             {ProgramPath("quorvantelisk-admin"), "backup", "create",
                                              "--include-results", "--include-skills", "--out=" + archive},
                                             {.WorkDir = worker_.Root().Path(), .Env = env}));
    ASSERT_EQ(made.ExitCode, 0) << made.Stderr;
    found["backup command"] = made.Stdout + made.Stderr;
    found["backup archive"] = Must(os::ReadFile(archive));

    const std::string members = dir_.Mkdir("backup");
    const proc::Output read =
        Must(proc::Run(Context::Background(), {"python3", SourcePath("tests/e2e/backup_reader.py"), archive,
                                               std::string(kCanaryPassphrase), members}));
    ASSERT_EQ(read.ExitCode, 0) << read.Stderr;
    AddFiles(found, "backup", members);
    EXPECT_TRUE(found.contains("backup vault/keys.json"));
    // The dump's table data is compressed; its text is what a restore would load.
    const proc::Output dump =
        Must(proc::Run(Context::Background(), {os::Getenv("PG_BIN_DIR") + "/pg_restore", "-f", "-",
                                               members + "/database/quorvantelisk.dump"}));
    ASSERT_EQ(dump.ExitCode, 0) << dump.Stderr;
    ASSERT_THAT(dump.Stdout, HasSubstr("COPY public.tasks "));
    found["backup database"] = dump.Stdout;
  }

  // The same command under a key that opens none of the stored secrets: it writes no archive, whose
  // restored vault would open nothing, and says why without a value.
  void BackUpUnderAWrongKey(Disclosures& found) const {
    const std::string archive = dir_.Path("wrong-key.zip");
    proc::Env env = AdminEnv();
    env.Set("VAULT_ENCRYPTION_KEY", std::string(64, 'e'));
    const proc::Output made = Must(proc::Run(
        Context::Background(),
        {ProgramPath("quorvantelisk-admin"), "backup", "create", "--include-results", "--out=" + archive},
        {.WorkDir = worker_.Root().Path(), .Env = env}));
    EXPECT_EQ(made.ExitCode, 1) << made.Stdout << made.Stderr;
    EXPECT_THAT(made.Stderr, HasSubstr("error: vault: the loaded key opens none of the stored secrets"));
    EXPECT_FALSE(os::Exists(archive));
    EXPECT_THAT(Must(os::ReadDir(dir_.Path())),
                Not(Contains(testing::Field(&os::DirEntry::Name, testing::EndsWith(".partial")))));
    found["backup under a wrong key"] = made.Stdout + made.Stderr;
  }

  // Every answer of the worker's GET routes for each task, with its runs and artifacts. Those that need the
  // strict token, which reveal secrets on purpose, are left out.
  void AddAnswers(Disclosures& found) const {
    std::vector<std::map<std::string_view, std::string>> values;
    for (const FiledTask& task : tasks_) {
      std::map<std::string_view, std::string> base{{"task_key", task.Key},
                                                   {"repo_id", std::to_string(repo_)},
                                                   {"name", "worker"},
                                                   {"filename", "combined.mbox"}};
      for (const int64_t run : db_.All<int64_t>("SELECT id FROM task_runs WHERE task_id = $1", task.ID)) {
        base["run_id"] = std::to_string(run);
        values.push_back(base);
      }
      for (const int64_t id : db_.All<int64_t>("SELECT id FROM artifacts WHERE task_id = $1", task.ID)) {
        base["id"] = std::to_string(id);
        values.push_back(base);
      }
    }
    const std::vector<std::string> targets = RouteTargets(
        db_.Pool(), {httpapi::Access::kOpen, httpapi::Access::kToken, httpapi::Access::kLiveToken}, values);
    for (const std::string& target : targets) found["GET " + target] = worker_.Api().Get(target).Body;
  }

  Disclosures Everything() {
    Disclosures found;
    AddAnswers(found);
    BackUp(found);
    BackUpUnderAWrongKey(found);
    EXPECT_EQ(worker_.Stop(), 0);
    found["worker log"] = past_log_ + worker_.Log();
    found["answers"] = answers_;
    // What the gate refused has left the agents' worktrees and the operator's checkout too, masked.
    AddFiles(found, "file", worker_.Root().Path());
    AddFiles(found, "home", worker_.Home().Path());
    AddFiles(found, "checkout file", checkout_.Path(),
             [](std::string_view relative) { return relative == ".git"; });
    // Where the hooks and the fsmonitor that the agents planted would have written git's environment.
    AddFiles(found, "planted", planted_);
    // The mirrors and the worktrees: a commit that the gate refused for a secret is gone from every one.
    AddRepositories(found, "repository", worker_.Root().Path());
    AddRepositories(found, "checkout", checkout_.Path());
    AddTables(found, db_);
    found["Telegram"] = Join(bot_.Texts(), "\n");
    for (const RecordedRequest& request : host_.Server().Requests()) found["git host API"] += request.Body;
    for (const GitHost::PullRequest& pull : host_.PullRequests())
      found["pull requests"] += pull.Title + pull.Body;
    found["remote"] = host_.Origin().Git({"log", "--all", "-p", "--format=%H%n%B"});
    for (const AgentCall& call : agent_.Calls()) found["agent calls"] += call.Text();
    for (const RecordedRequest& request : discord_.Requests()) found["Discord"] += request.Body;
    for (const RecordedRequest& request : support_.Requests()) found["support service"] += request.Body;
    return found;
  }

  // The artifact store's folders and files that its user is not alone to read, and how many blobs it has.
  std::pair<std::vector<std::string>, int> ArtifactStore() const {
    std::vector<std::string> open;
    int blobs = 0;
    const std::string store = worker_.Root().Path("data/artifacts");
    open.push_back(fmt::format(". {:o}", Must(os::Permissions(store))));
    Must(os::Walk(store, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
      blobs += entry.IsRegular() ? 1 : 0;
      open.push_back(fmt::format("{} {:o}", entry.Relative, Must(os::Permissions(entry.Path))));
      return os::WalkStep::kContinue;
    }));
    std::erase_if(open,
                  [](const std::string& line) { return line.ends_with(" 700") || line.ends_with(" 600"); });
    return {open, blobs};
  }

  TempDir dir_;
  std::string tools_;
  std::string planted_;
  int64_t repo_ = 0;
  // The operator's own checkout, which the worker works in.
  int64_t local_ = 0;
  // The granted secret is the repository's, which the worker reads only for a run.
  std::vector<std::string> refs_;
  std::vector<FiledTask> tasks_;
  std::string past_log_;
  // What the worker said to the questions, the message and the report.
  std::string answers_;
};

TEST_F(SecretCanaryUnixTest, AGrantedAndAHiddenSecretAppearNowhere) {
  Script leaks;
  Tool(leaks, {"leak", "CANARY_TOKEN"});
  Tool(leaks, {"broker", "leak", "CANARY_HIDDEN", "encoded"});
  // What the broker's command wrote, the agent can read.
  leaks.Run({"cat", "leaked-CANARY_HIDDEN.txt"});
  const FiledTask leaked =
      Run("Leak the canaries", leaks.ClaudeSucceeds(fmt::format("Used {} and {}.", kGranted, kHidden)));
  EXPECT_EQ(worker_.StatusOf(leaked), "failed") << TaskLog(leaked);
  EXPECT_THAT(TaskLog(leaked), HasSubstr("secret_leak:leaked-CANARY_TOKEN.txt"));
  EXPECT_THAT(TaskLog(leaked), HasSubstr("secret_leak:leaked-CANARY_HIDDEN.txt"));
  EXPECT_FALSE(host_.Origin().HasRef(BranchOf(leaked)));

  Script commits;
  Tool(commits, {"commit", "CANARY_TOKEN"});
  Tool(commits, {"broker", "commit", "CANARY_HIDDEN"});
  const FiledTask committed = Run("Commit the canaries", commits.ClaudeSucceeds("Released."));
  EXPECT_EQ(worker_.StatusOf(committed), "failed") << TaskLog(committed);
  EXPECT_THAT(
      db_.Get<std::string>("SELECT payload::text FROM task_events WHERE task_id = $1 AND event_type = "
                           "'pr_preflight_fail'",
                           committed.ID),
      HasSubstr("commit message: vault_secret"));
  EXPECT_FALSE(host_.Origin().HasRef(BranchOf(committed)));
  EXPECT_THAT(TaskLog(committed),
              HasSubstr("removed the ref(s) that the run made at the refused commits:\n"
                        "  refs/heads/kept-CANARY_HIDDEN\n  refs/heads/kept-CANARY_TOKEN\n"
                        "  refs/keep/CANARY_HIDDEN\n  refs/keep/CANARY_TOKEN\n"
                        "  refs/notes/commits\n"
                        "  refs/tags/kept-CANARY_HIDDEN\n  refs/tags/kept-CANARY_TOKEN\n"));

  Script replaces;
  Tool(replaces, {"replace", "CANARY_TOKEN"});
  const FiledTask replaced = Run("Replace the canary", replaces.ClaudeSucceeds("Replaced."));
  EXPECT_EQ(worker_.StatusOf(replaced), "failed") << TaskLog(replaced);
  EXPECT_THAT(TaskLog(replaced), HasSubstr("secret_leak:replaced-CANARY_TOKEN.txt"));
  EXPECT_FALSE(host_.Origin().HasRef(BranchOf(replaced)));

  // In the operator's own checkout, the refused commit goes as well.
  Script in_place;
  PlantInGitFolder(in_place, planted_);
  Tool(in_place, {"broker", "leak", "CANARY_HIDDEN"});
  agent_.Once(kAttempt, in_place.ClaudeSucceeds("Leaked here."));
  const FiledTask local = RunTask({{"repo_id", local_},
                                   {"title", "Leak the canary in place"},
                                   {"git_flow", "branch"},
                                   {"secret_refs", json::Array{refs_[1]}}});
  tasks_.push_back(local);
  EXPECT_EQ(worker_.StatusOf(local), "failed") << TaskLog(local);
  EXPECT_THAT(TaskLog(local), HasSubstr("removed 1 refused commit(s)"));
  EXPECT_THAT(TaskLog(local), HasSubstr("[pr_preflight] the refused changes are in "));
  EXPECT_TRUE(checkout_.IsClean()) << checkout_.Git({"status", "--porcelain"});
  EXPECT_EQ(checkout_.CurrentBranch(), "main");

  // The agent also embeds a submodule with a filter of its own, links its worktree's reflog outside and makes
  // its index a pipe, points the mirror's remote at a repository of its own and its worktree's records at the
  // operator's checkout, another registered repository.
  Script planting;
  const std::string operators = checkout_.Rev("main");
  const std::string elsewhere = path::Join(planted_, "../elsewhere.git");
  const std::string linking = fmt::format(
      "set -e\nown=$(git rev-parse --absolute-git-dir)\n"
      "rm -f \"$own/logs/HEAD\" && ln -s {}/reflog \"$own/logs/HEAD\"\n"
      "rm -f \"$own/index\" && mkfifo \"$own/index\"\n",
      planted_);
  const FiledTask delivered =
      Run("Deliver despite the canaries",
          PlantInGitFolder(planting.Run({"sh", "-c", EmbeddingCommand(planted_)}), planted_)
              .Write("notes.txt", "plain notes\n")
              .Run({"sh", "-c", RepointingCommand(elsewhere)})
              .Run({"sh", "-c", linking})
              .Run({"sh", "-c", RedirectingCommand(checkout_.Path(".git"))})
              .ClaudeSucceeds(fmt::format("Wrote notes with {} and {}.", kGranted, kHidden)));
  ASSERT_EQ(worker_.StatusOf(delivered), "test") << TaskLog(delivered);
  ASSERT_TRUE(host_.Origin().HasRef(BranchOf(delivered)));
  EXPECT_FALSE(GitRepo(elsewhere).HasRef(BranchOf(delivered)));
  EXPECT_EQ(host_.Origin().Show(BranchOf(delivered), "notes.txt"), "plain notes\n");
  EXPECT_EQ(checkout_.Rev("main"), operators);
  EXPECT_FALSE(checkout_.HasRef(BranchOf(delivered)));

  // A restart forgets what the worker learnt of the secrets while it ran the tasks.
  past_log_ = worker_.Log();
  worker_.Restart();
  const std::string question = fmt::format("Is {} or {} the deploy token?", kGranted, kHidden);
  EXPECT_THAT(Ask(question), HasSubstr("Noted."));
  ASSERT_EQ(agent_.Calls(kCanaryAskTurn).size(), 1u);
  Ask(question, "chat");

  const ApiResponse told = worker_.Api().Post(
      "/internal/tasks/operator/messages/send",
      json::Encode(json::Object{{"to_task_key", delivered.Key},
                                {"body", fmt::format("Use {} next time, not {}.", kGranted, kHidden)}}));
  EXPECT_EQ(told.Status, 200) << told.Body;
  answers_ += told.Body;
  const ApiResponse reported = worker_.Api().Post(
      "/internal/support/bug-report",
      json::Encode(json::Object{
          {"subject", fmt::format("Leaked {}", kGranted)},
          {"message", fmt::format("The agent printed {} and {} in its log.", kGranted, kHidden)},
          {"attachments",
           json::Array{json::Object{{"filename", "agent.log"},
                                    {"content", fmt::format("{}\n{}\n", kGranted, kHidden)}}}}}));
  EXPECT_EQ(reported.Status, 200) << reported.Body;
  answers_ += reported.Body;

  // The granted secret is in the environment of the hosted repository's attempts alone, and the hidden one in
  // none.
  const std::vector<AgentCall> attempts = agent_.Calls(kAttempt);
  ASSERT_EQ(attempts.size(), 5u);
  for (const AgentCall& attempt : attempts) {
    const bool hosted = !attempt.Env.contains("TASK_KEY") || attempt.Env.at("TASK_KEY") != local.Key;
    EXPECT_EQ(attempt.Env.contains("CANARY_TOKEN") ? attempt.Env.at("CANARY_TOKEN") : "",
              hosted ? kGranted : "");
    EXPECT_FALSE(attempt.Env.contains("CANARY_HIDDEN"));
  }
  for (const AgentCall& call : agent_.Calls()) {
    for (const auto& [name, value] : call.Env) {
      EXPECT_FALSE(value.contains(kHidden)) << name;
      EXPECT_TRUE(call.Matches(kAttempt) || !value.contains(kGranted)) << name << " of " << call.Text();
    }
  }

  const auto [open_in_store, blobs] = ArtifactStore();
  EXPECT_THAT(open_in_store, IsEmpty());
  EXPECT_GE(blobs, 2);

  const Disclosures found = Everything();
  EXPECT_THAT(Must(os::ReadDir(planted_)), IsEmpty()) << "a planted hook or fsmonitor ran";
  for (const std::string_view value : {kGranted, kHidden}) {
    EXPECT_THAT(Sightings(found, value), IsEmpty()) << value;
  }
  // The broker promises the hidden secret's encodings as well.
  for (const std::string& form : {Base64Encode(kHidden), HexEncode(kHidden)}) {
    EXPECT_THAT(Sightings(found, form), IsEmpty()) << form;
  }

  // The search does reach each place that the secrets were sent to.
  const std::string granted = "[" + refs_[0] + "]";
  const std::string hidden = "[" + refs_[1] + "]";
  for (const std::string& placeholder : {granted, hidden}) {
    EXPECT_THAT(At(found, fmt::format("GET /internal/tasks/{}/messages/thread", leaked.Key)),
                HasSubstr(placeholder));
    EXPECT_THAT(At(found, "table repo_memories"), HasSubstr(placeholder));
    EXPECT_THAT(At(found, "table artifacts"), HasSubstr(placeholder));
  }
  EXPECT_THAT(At(found, fmt::format("GET /internal/tasks/{}/messages/thread", delivered.Key)),
              HasSubstr(fmt::format("Use {} next time, not {}.", granted, hidden)));
  EXPECT_THAT(At(found, "table task_events"), HasSubstr("[CANARY_HIDDEN:hidden]"));
  EXPECT_THAT(At(found, "pull requests"), HasSubstr(fmt::format("with {} and {}", granted, hidden)));
  EXPECT_EQ(CountOf(At(found, "agent calls"), fmt::format("Is {} or {}", granted, hidden)), 2u);
  EXPECT_THAT(At(found, "support service"), HasSubstr(granted + "\\n" + hidden));
  EXPECT_THAT(At(found, "Discord"), HasSubstr(leaked.Key));
  EXPECT_THAT(At(found, "backup database"), HasSubstr(granted));
  EXPECT_THAT(At(found, fmt::format("backup results/logs/{}.log", leaked.Key)), HasSubstr("secret_leak"));
  EXPECT_THAT(At(found, "worker log"), HasSubstr("PR preflight hard failure"));
  // The refused files are kept in the tasks' result folders, masked.
  std::vector<std::string> refused;
  for (const auto& [place, text] : found) {
    if (place.starts_with("file ") && place.contains("/refused-") && place.contains("leaked-CANARY_")) {
      refused.push_back(place);
      EXPECT_THAT(text, testing::AnyOf(HasSubstr(granted), HasSubstr(hidden))) << place;
    }
  }
  EXPECT_EQ(refused.size(), 3u) << Join(refused, "\n");
  EXPECT_THAT(At(found, "answers"), HasSubstr("Noted."));
  EXPECT_THAT(found, Contains(testing::Key(testing::StartsWith("home "))));
  EXPECT_THAT(At(found, "checkout "), HasSubstr("initial")) << "the checkout was searched";
  EXPECT_THAT(At(found, "repository worktrees/.bare/" +
                            db_.Get<std::string>("SELECT name FROM repos WHERE id = $1", repo_)),
              HasSubstr("Deliver despite"))
      << "the mirror was searched";
  EXPECT_THAT(found, Contains(testing::Key(testing::StartsWith("file data/artifacts/sha256/"))));
  EXPECT_THAT(found, Contains(testing::Key(testing::StartsWith("backup results/artifacts/sha256/"))));
  EXPECT_THAT(found, Contains(testing::Key(testing::StartsWith("file worktrees/"))))
      << "the worktrees were searched as files";
}

}  // namespace
}  // namespace qv::test
