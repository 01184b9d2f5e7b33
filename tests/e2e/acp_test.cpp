/*
 * Runs the built quorvantelisk-acp program as a child process and checks what its editor, its
 * gateway and the working tree get to see. In most tests a Node client plays a scenario of steps
 * against the program and prints what it saw as JSON, while ScriptedGateway answers the program's
 * JSON-RPC calls and records them. Scripts must be queued before the client starts, since a call
 * is answered from whatever is queued then. One test replaces the gateway by a real worker with
 * its dashboard, and the last one covers the setup dialogue.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/httpapi/request.h"
#include "platform/proc/proc.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/http_fake.h"
#include "support/processes.h"
#include "support/programs.h"
#include "support/source_path.h"
#include "support/temp_dir.h"
#include "support/worker.h"

// quorvantelisk-acp as an editor meets it: through the official ACP client, against a scripted gateway.
namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One test looks for this value in the Authorization header of each recorded request and makes
// sure that the program's stderr does not contain it.
constexpr std::string_view kToken = "peer-token-1234";

// One server-sent event holding a JSON-RPC response. The blank line at the end is what closes the
// event, so without it the reader would keep waiting.
std::string Frame(const json::Value& result) {
  return "data: " + json::Encode(json::Object{{"jsonrpc", "2.0"}, {"id", "1"}, {"result", result}}) + "\n\n";
}

// The task id is t1 even in streams that belong to t2. The tests still expect t2 to be cancelled,
// so a task's identity has to come from its TaskEvent.
json::Value StatusEvent(std::string_view state, bool final = false, json::Object metadata = {},
                        json::Value message = {}) {
  json::Object status{{"state", state}};
  // Leaves the key out altogether when there is no message, instead of sending a null.
  if (!message.IsNull()) status.Set("message", message);
  return json::Object{{"kind", "status-update"},
                      {"taskId", "t1"},
                      {"status", status},
                      {"final", final},
                      {"metadata", metadata}};
}

// The id is what later calls name, and the key is what the user reads, as in "Task AB-1 started".
// The context is c1 for every task, and tests expect it back in the next prompt's message.
json::Value TaskEvent(std::string_view id, std::string_view key) {
  return json::Object{{"kind", "task"},
                      {"id", id},
                      {"contextId", "c1"},
                      {"status", json::Object{{"state", "submitted"}}},
                      {"metadata", json::Object{{"taskKey", key}}}};
}

json::Value Artifact(std::string_view name, json::Object part) {
  return json::Object{{"kind", "artifact-update"},
                      {"artifact", json::Object{{"name", name}, {"parts", json::Array{std::move(part)}}}}};
}

json::Object Text(std::string_view text) { return json::Object{{"kind", "text"}, {"text", text}}; }

// The gateway: each method answers from its own queue, the last answer for all that follow.
class ScriptedGateway {
 public:
  ScriptedGateway() {
    // Each call is recorded first, then possibly delayed or held, and only then matched with an
    // answer. Calls and Times therefore also show calls that are still waiting.
    fake_.On("POST /api/kelm/a2a", [this](const httpapi::Request& request) -> httpapi::Reply {
      const json::Value call = json::Parse(httpapi::ReadBody(request).value_or("{}")).value_or(json::Value());
      const std::string method = call["method"].String();
      std::unique_lock lock(mutex_);
      calls_.push_back(call);
      times_[method].push_back(std::chrono::steady_clock::now());
      arrived_.notify_all();
      if (auto delay = delays_.find(method); delay != delays_.end()) {
        // The predicate never holds, so this sleeps for the whole delay. Waiting on the condition
        // variable releases the mutex meanwhile, which lets other calls be recorded and answered.
        arrived_.wait_for(lock, delay->second, [] { return false; });
      }
      if (auto held = holds_.find(method); held != holds_.end()) {
        const size_t others = held->second;
        // Counts the calls of other methods since the gateway was made, not since this call came.
        // After ten seconds the answer goes out anyway, so a call that never comes cannot block
        // the handler for good.
        arrived_.wait_for(lock, 10s, [&] {
          return std::ranges::count_if(calls_, [&](const json::Value& c) {
                   return c["method"].String() != method;
                 }) >= static_cast<std::ptrdiff_t>(others);
        });
      }
      // The answer is chosen after the waits, so when several calls of one method are pending, the
      // first to finish waiting takes the first entry that fits.
      auto& queue = answers_[method];
      const std::string words = call["params"]["message"]["parts"][0]["text"].String();
      const auto next = std::ranges::find_if(
          queue, [&](const Scripted& scripted) { return scripted.For.empty() || scripted.For == words; });
      // A method without a fitting script gets an empty result, not an error. The tests rely on
      // this for message/send and tasks/cancel, which they do not script.
      if (next == queue.end()) return test::Answer(200, R"({"jsonrpc":"2.0","id":"1","result":{}})");
      // Copied before the erase, which invalidates the iterator.
      httpapi::Response answer = next->Answer;
      // The last entry stays and answers repeated calls. With two streams queued, the first call
      // takes the first, and the second call and later ones get the second.
      if (queue.size() > 1) queue.erase(next);
      return answer;
    });
  }

  void Stream(std::string_view method, std::vector<json::Value> events, test::Then then = test::Then::kEnd) {
    StreamFor(method, {}, std::move(events), then);
  }
  // An answer only for a call whose message says `words`: calls that the instance holds at once may be
  // answered in any order.
  void StreamFor(std::string_view method, std::string words, std::vector<json::Value> events,
                 test::Then then = test::Then::kEnd) {
    std::vector<std::string> pieces;
    // Keeps each event a piece of its own, so that the reply is delivered as a stream of events
    // and not as one body.
    for (const auto& event : events) pieces.push_back(Frame(event));
    std::lock_guard lock(mutex_);
    answers_[std::string(method)].push_back({std::move(words), test::InPieces(std::move(pieces), then)});
  }
  void Plain(std::string_view method, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[std::string(method)].push_back({{}, test::Answer(200, std::move(body))});
  }
  // Answers to `method` come `delay` after the call, as those of an instance under load do.
  void Delay(std::string_view method, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[std::string(method)] = delay;
  }
  // Answers to `method` wait until `others` calls of other methods have come, as a slow instance's would.
  void HoldUntil(std::string_view method, size_t others) {
    std::lock_guard lock(mutex_);
    holds_[std::string(method)] = others;
  }
  void Patch(std::string text) {
    // The route matches any patch name, so a test has one patch text whatever key its task has.
    fake_.On("GET /patches/{name}", 200, std::move(text), {{"Content-Type", "text/plain"}});
  }

  // Returns copies in order of arrival, so the result stays valid while further calls come in.
  std::vector<json::Value> Calls(std::string_view method) const {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> matching;
    for (const auto& call : calls_) {
      if (call["method"].String() == method) matching.push_back(call);
    }
    return matching;
  }
  // Entry i belongs to entry i of Calls for the same method, because both are recorded under one
  // hold of the mutex.
  std::vector<std::chrono::steady_clock::time_point> Times(std::string_view method) const {
    std::lock_guard lock(mutex_);
    auto found = times_.find(std::string(method));
    return found == times_.end() ? std::vector<std::chrono::steady_clock::time_point>{} : found->second;
  }
  std::string URL(std::string_view path = {}) const { return fake_.URL(path); }
  const test::HttpFake& Fake() const { return fake_; }

 private:
  // Guards the records and the scripts, which the test's thread and the request handler share.
  // Mutable, because the const readers lock it too.
  mutable std::mutex mutex_;
  // Signalled on each arriving call, so that a held answer counts again.
  std::condition_variable arrived_;
  std::map<std::string, size_t> holds_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<json::Value> calls_;
  struct Scripted {
    std::string For;  // The words of the message that it answers; empty for any call.
    httpapi::Response Answer;
  };
  std::map<std::string, std::vector<Scripted>> answers_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> times_;
  // Declared last and therefore destroyed first, while the mutex and the maps that its handler
  // uses still exist.
  test::HttpFake fake_;
};

class AcpBridgeUnixTest : public ::testing::Test {
 protected:
  // Plays one scenario in a new process of the program and returns the client's report. The
  // report's "steps" line up with the scenario's steps, and "updates" and "permissions" hold what
  // the program sent on its own. The permissions passed in are the client's answers to the
  // program's dialogs.
  json::Value Drive(json::Array steps, json::Array permissions = {}) const {
    const json::Object scenario = Scenario(std::move(steps), std::move(permissions));
    // An agent that stops answering fails the test instead of holding it.
    const CancelScope limit = Context::Background().WithTimeout(90s);
    const auto output = proc::Run(limit, {"node", test::SourcePath("tests/peers/acp_client.mjs")},
                                  {.Stdin = json::Encode(scenario)});
    // A function that returns a value cannot use ASSERT, so failures are recorded and the code
    // goes on with a null report.
    EXPECT_TRUE(output) << output.error();
    auto seen = json::Parse(output.value_or(proc::Output{}).Stdout);
    EXPECT_TRUE(seen) << output.value_or(proc::Output{}).Stdout;
    EXPECT_FALSE(seen.value_or(json::Value())["failure"].IsString()) << (*seen)["failure"].String();
    return seen.value_or(json::Value());
  }

  // Home and configuration folders point into the test's own temporary folder, which keeps
  // settings of the machine's user out of the run. The unique HOME also serves to find processes
  // left behind.
  json::Object Scenario(json::Array steps, json::Array permissions = {}) const {
    return json::Object{{"command", test::ProgramPath("quorvantelisk-acp")},
                        {"cwd", repo_.Path()},
                        {"env", json::Object{{"PATH", os::Getenv("PATH")},
                                             {"HOME", home_.Path()},
                                             {"XDG_CONFIG_HOME", home_.Path()},
                                             {"QUORVANTELISK_ACP_URL", gateway_.URL()},
                                             {"QUORVANTELISK_ACP_TOKEN", std::string(kToken)}}},
                        {"permissions", std::move(permissions)},
                        {"steps", std::move(steps)}};
  }

  // Every text the agent said, in order.
  static std::string Said(const json::Value& seen) {
    // Joins the message chunks only; tool calls, plans and other updates are left out, so tests
    // look for those separately.
    std::string text;
    for (const auto& update : seen["updates"].Items()) {
      if (update["update"]["sessionUpdate"].String() == "agent_message_chunk")
        text += update["update"]["content"]["text"].String();
    }
    return text;
  }

  // Puts initialize and new in front, so in the report the first prompt is step 2, the second step
  // 3, and so on.
  json::Array Session(std::vector<json::Value> prompts) const {
    json::Array steps{json::Object{{"op", "initialize"}}, json::Object{{"op", "new"}, {"cwd", repo_.Path()}}};
    for (auto& prompt : prompts) steps.push_back(std::move(prompt));
    return steps;
  }

  // A patch of the task's branch, made as the instance makes it: format-patch against the default branch.
  std::string TaskPatch(const test::GitRepo::Files& files) const {
    // Clones the repository as it is now. A commit made in repo_ after this call is unknown to the
    // patch, which is how the conflict test gets its conflict.
    test::GitRepo task = repo_.Clone();
    task.Git({"checkout", "-b", "agent/AB-1"});
    task.Commit(files, "the task's change");
    return task.Git({"format-patch", "--stdout", "main"}) + "\n";
  }

  // The script of a successful task t1. The patch arrives as a link to the gateway, not as
  // content, so the program has to fetch it, and a test that uses this must also call Patch.
  void Completes(std::string_view key) {
    gateway_.Stream(
        "message/stream",
        {TaskEvent("t1", key), StatusEvent("working"),
         StatusEvent("working", false, {{"quorvanteliskStatus", "verifying"}}),
         Artifact("agent-output", Text("Added the files.")),
         Artifact("patches",
                  json::Object{{"kind", "file"},
                               {"file", json::Object{{"uri", gateway_.URL("/patches/AB-1.mbox")}}}}),
         StatusEvent("completed", true)});
  }

  test::TempDir home_;
  test::GitRepo repo_ = test::GitRepo::Create({{"README.md", "# Test\n"}, {"hello.txt", "hello\n"}});
  ScriptedGateway gateway_;
};

TEST_F(AcpBridgeUnixTest, AnUnusableFolderAndAnOverlongPromptAreAnsweredWithTheirReasons) {
  // Steps 1 to 3 try unusable folders and step 4 a good one in the same process, which shows that
  // a refusal does not end the connection.
  const json::Value seen = Drive(json::Array{
      json::Object{{"op", "initialize"}},
      json::Object{{"op", "new"}, {"cwd", "."}},
      json::Object{{"op", "new"}, {"cwd", "/"}},
      json::Object{{"op", "new"}, {"cwd", repo_.Path("hello.txt")}},
      json::Object{{"op", "new"}, {"cwd", repo_.Path()}},
      json::Object{{"op", "prompt"}, {"text", std::string(size_t{64} << 20, 'a')}},
  });
  ASSERT_THAT(seen["steps"].Items(), ::testing::SizeIs(6)) << json::Encode(seen).substr(0, 2000);
  const std::vector<std::string> problems = {
      R"(the session folder "." is not an absolute path)",
      R"(the session folder "/" is the root of the file system, not a project)",
      "the session folder " + Quoted(repo_.Path("hello.txt")) + " is not a folder"};
  for (size_t i = 0; i < problems.size(); ++i) {
    // The JSON-RPC code for invalid params; the overlong message below gets the one for an invalid
    // request.
    EXPECT_EQ(seen["steps"][i + 1]["error"]["code"].Int(), -32602);
    EXPECT_EQ(seen["steps"][i + 1]["error"]["data"]["error"].String(), problems[i]);
  }
  EXPECT_TRUE(seen["steps"][4]["sessionId"].IsString());
  // The text alone fills the 64 MiB, so the JSON around it takes the message over the limit.
  EXPECT_EQ(seen["steps"][5]["error"]["code"].Int(), -32600);
  EXPECT_EQ(seen["steps"][5]["error"]["message"].String(),
            "message too long: a message may hold at most 64 MiB");
  // Each refusal happened inside the program, before anything was sent.
  EXPECT_EQ(gateway_.Fake().Count(), 0u);
}

TEST_F(AcpBridgeUnixTest, AFinishedTasksPatchIsAppliedOnPermissionEvenWithBlanksAndQuotesInItsNames) {
  // Gives the repository a remote, which the message to the gateway must then name in repoRemote.
  repo_.AddRemote();
  // By default git writes a name with non-ASCII bytes quoted and with octal escapes, and leaves a
  // name with a blank unquoted. The patch thus holds both forms, and the program must turn them
  // back into real paths.
  gateway_.Patch(
      TaskPatch({{"hello.txt", "hello, world\n"}, {"my notes.txt", "a\nb\n"}, {"caf\xc3\xa9.txt", "x\n"}}));
  Completes("AB-1");
  const json::Value seen =
      Drive(Session({json::Object{{"op", "prompt"}, {"text", "Greet the world"}}}), {"apply"});
  ASSERT_EQ(seen["steps"][2]["stopReason"].String(), "end_turn") << json::Encode(seen);

  EXPECT_EQ(repo_.Read("hello.txt"), "hello, world\n");
  EXPECT_EQ(repo_.Read("my notes.txt"), "a\nb\n");
  EXPECT_EQ(repo_.Read("caf\xc3\xa9.txt"), "x\n");
  EXPECT_EQ(repo_.Git({"log", "--format=%s"}), "initial") << "nothing is committed";
  const std::string said = Said(seen);
  EXPECT_THAT(said, HasSubstr("Task AB-1 started on Quorvantelisk.\n\n"));
  EXPECT_THAT(said, HasSubstr("Added the files."));
  EXPECT_THAT(said, HasSubstr("Applied the patch from AB-1 to your working tree (3 files, uncommitted)."));

  json::Value patch_call;
  for (const auto& update : seen["updates"].Items()) {
    // Takes only the update that opens the tool call; later updates with the same id are of
    // another kind and would lack the fields checked below.
    if (update["update"]["toolCallId"].String() == "AB-1-patch" &&
        update["update"]["sessionUpdate"].String() == "tool_call") {
      patch_call = update["update"];
    }
  }
  EXPECT_EQ(patch_call["title"].String(), "Apply patch from AB-1 (3 files)");
  ASSERT_EQ(patch_call["locations"].Items().size(), 3u);
  // The files come in byte order of their names: caf, hello, my notes.
  EXPECT_EQ(patch_call["locations"][0]["path"].String(), repo_.Path("caf\xc3\xa9.txt"));
  EXPECT_EQ(patch_call["locations"][2]["path"].String(), repo_.Path("my notes.txt"));
  // The new file has the two lines "a" and "b", hence two added and none removed.
  EXPECT_THAT(patch_call["content"][0]["content"]["text"].String(), HasSubstr("+2 -0  my notes.txt\n"));
  EXPECT_EQ(seen["permissions"][0]["toolCall"]["title"].String(), "Apply 3-file patch to your working tree?");

  const json::Value message = gateway_.Calls("message/stream").at(0)["params"]["message"];
  EXPECT_EQ(message["metadata"]["repoPath"].String(), repo_.Path());
  EXPECT_FALSE(message["metadata"]["repoRemote"].String().empty());
  EXPECT_EQ(message["parts"][0]["text"].String(), "Greet the world");
  // The patch download must carry the token as well, not just the JSON-RPC calls.
  EXPECT_EQ(gateway_.Fake().Last("GET /patches/{name}").Header("Authorization"),
            "Bearer " + std::string(kToken));
  // The patch is kept below .git, where it does not show up as an untracked file in the user's
  // tree.
  EXPECT_TRUE(os::IsFile(path::Join(repo_.Path(), ".git", "quorvantelisk-acp", "AB-1.mbox")));
}

TEST_F(AcpBridgeUnixTest, KilledUnderItsEditorMidTurnItLeavesNothingRunningAndTheNextStartWorks) {
  // The stream stays open after "working", so the turn is certainly unfinished when the program is
  // killed. The killed process uses up this script, which leaves the next one for the restart.
  gateway_.Stream("message/stream", {TaskEvent("t1", "AB-1"), StatusEvent("working")}, test::Then::kHang);
  // For the next start.
  gateway_.Stream("message/stream", {TaskEvent("t2", "AB-2"), Artifact("agent-output", Text("Greeted.")),
                                     StatusEvent("completed", true)});
  const CancelScope limit = Context::Background().WithTimeout(60s);
  const auto output = proc::Run(
      limit, {"node", test::SourcePath("tests/peers/acp_client.mjs")},
      {.Stdin = json::Encode(Scenario(Session({json::Object{
           {"op", "prompt"}, {"text", "Greet the world"}, {"killOn", "started on Quorvantelisk"}}})))});
  ASSERT_TRUE(output) << output.error();
  const json::Value seen = json::Parse(output->Stdout).value_or(json::Value());
  ASSERT_TRUE(seen["killed"].IsNumber()) << output->Stdout;
  EXPECT_EQ(seen["signal"].String(), "SIGKILL");
  EXPECT_TRUE(seen["steps"][2].Has("error")) << json::Encode(seen["steps"]);
  EXPECT_FALSE(os::ProcessAlive(seen["killed"].Int()));
  // Processes are recognised by the HOME in their environment, a folder that belongs to this test
  // alone. Children may take a moment to end after the program's death, hence the retries.
  EXPECT_TRUE(test::Eventually([&] { return test::ProcessesWith("HOME=" + home_.Path()).empty(); }));
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}), "");

  // A second process with the same home and repository, so anything the killed one left in them
  // would get in its way here.
  const json::Value again = Drive(Session({json::Object{{"op", "prompt"}, {"text", "Greet the world"}}}));
  EXPECT_EQ(again["steps"][2]["stopReason"].String(), "end_turn") << json::Encode(again);
  EXPECT_THAT(Said(again), HasSubstr("Greeted."));
}

TEST_F(AcpBridgeUnixTest, AConflictingPatchChangesNothing) {
  // The patch must be made before the commit below: both then change the same line from the same
  // starting point.
  gateway_.Patch(TaskPatch({{"hello.txt", "hello from the task\n"}}));
  // Committed, so that a three-way check meets a true conflict rather than a dirty file.
  repo_.Commit({{"hello.txt", "hello from the editor\n"}});
  Completes("AB-1");
  const json::Value seen =
      Drive(Session({json::Object{{"op", "prompt"}, {"text", "Change the greeting"}}}), {"apply"});
  EXPECT_EQ(repo_.Read("hello.txt"), "hello from the editor\n");
  // An empty status also rules out conflict markers, staged entries and stray files.
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}), "");
  EXPECT_THAT(Said(seen),
              HasSubstr("The patch does not apply cleanly to your working tree, so nothing was changed."));
  EXPECT_THAT(Said(seen), HasSubstr("with conflicts"));
}

TEST_F(AcpBridgeUnixTest, PlanApprovalInputRequestsADroppedStreamAndCancel) {
  // The plan has a heading and three items, each with a different marker. The checks below expect
  // three entries, the second without its "2)", so the heading is no entry and the markers are
  // stripped.
  const json::Value plan_message = json::Object{
      {"messageId", "m1"},
      {"parts", json::Array{Text("Here is the plan")}},
      {"metadata", json::Object{{"awaiting", "plan_approval"},
                                {"plan", "# Add export\n1. Read the rows\n2) Write CSV\n- Test it"}}}};
  const json::Value question =
      json::Object{{"messageId", "m2"}, {"parts", json::Array{Text("Which format?")}}};
  // The first request is a plan to approve and the stream goes on after it; the second is a
  // question, which ends the turn. The question comes twice, and the user must see it once.
  gateway_.Stream("message/stream",
                  {TaskEvent("t1", "AB-7"), StatusEvent("input-required", false, {}, plan_message),
                   StatusEvent("working"), StatusEvent("input-required", false, {}, question),
                   StatusEvent("input-required", false, {}, question)},
                  test::Then::kHang);
  // The steering turn's stream drops once, then ends the task.
  gateway_.Stream("tasks/subscribe", {StatusEvent("working")});
  gateway_.Stream("tasks/subscribe",
                  {Artifact("agent-output", Text("Exported.")), StatusEvent("completed", true)});
  // A new task, cancelled while it works.
  gateway_.Stream("message/stream", {TaskEvent("t2", "AB-8"), StatusEvent("working")}, test::Then::kHang);

  const json::Value seen =
      Drive(Session({json::Object{{"op", "prompt"}, {"text", "Add an export"}},
                     json::Object{{"op", "prompt"}, {"text", "CSV"}},
                     json::Object{{"op", "prompt"}, {"text", "Another"}, {"cancelOn", "AB-8-working"}}}),
            {"approve"});
  EXPECT_EQ(seen["steps"][2]["stopReason"].String(), "end_turn");
  EXPECT_EQ(seen["steps"][3]["stopReason"].String(), "end_turn");
  EXPECT_EQ(seen["steps"][4]["stopReason"].String(), "cancelled");
  const std::string said = Said(seen);
  // Counts the occurrences, because a substring check would also pass if the repeated question
  // were shown twice.
  EXPECT_EQ(CountOf(said, "Which format?\n\nReply here to steer the task."), 1u);
  EXPECT_THAT(said, HasSubstr("Exported."));

  json::Value plan;
  for (const auto& update : seen["updates"].Items()) {
    if (update["update"]["sessionUpdate"].String() == "plan") plan = update["update"];
  }
  ASSERT_EQ(plan["entries"].Items().size(), 3u);
  EXPECT_EQ(plan["entries"][1]["content"].String(), "Write CSV");
  EXPECT_EQ(seen["permissions"][0]["options"][0]["optionId"].String(), "approve");

  const auto sends = gateway_.Calls("message/send");
  // One call approves the plan and the other carries the second prompt's words, both aimed at the
  // task that waits.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["params"]["message"]["metadata"]["action"].String(), "approve");
  EXPECT_EQ(sends[0]["params"]["message"]["taskId"].String(), "t1");
  EXPECT_EQ(sends[1]["params"]["message"]["parts"][0]["text"].String(), "CSV");
  const auto subscribes = gateway_.Times("tasks/subscribe");
  ASSERT_EQ(subscribes.size(), 2u);
  // Both times are taken when the calls arrive, so the gap contains the back-off and at worst
  // grows on a slow machine.
  EXPECT_GE(subscribes[1] - subscribes[0], std::chrono::milliseconds(950))
      << "the reconnection waits its back-off";
  const auto cancels = gateway_.Calls("tasks/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["id"].String(), "t2");
  // The third prompt starts a new task but stays in the conversation of the first.
  EXPECT_EQ(gateway_.Calls("message/stream").at(1)["params"]["message"]["contextId"].String(), "c1");
  for (const auto& call : gateway_.Fake().Requests())
    EXPECT_EQ(call.Header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(seen["stderr"].String().find(kToken), std::string::npos);
}

// An editor interrupts with a new message: it cancels the turn and sends the next prompt as soon as the
// first answers.
TEST_F(AcpBridgeUnixTest, APromptRightAfterACancelStartsANewTaskWithItsWords) {
  gateway_.Stream("message/stream", {TaskEvent("t1", "AB-1"), StatusEvent("working")}, test::Then::kHang);
  gateway_.Stream("message/stream",
                  {TaskEvent("t2", "AB-2"), Artifact("agent-output", Text("Did the second.")),
                   StatusEvent("completed", true)});
  // What a turn that steered the cancelled task would follow.
  gateway_.Stream("tasks/subscribe", {StatusEvent("canceled", true)});
  // The instance confirms the cancel only once the next prompt has reached it.
  gateway_.HoldUntil("tasks/cancel", 2);
  const json::Value seen =
      Drive(Session({json::Object{{"op", "prompt"}, {"text", "first words"}, {"cancelOn", "AB-1-working"}},
                     json::Object{{"op", "prompt"}, {"text", "second words"}}}));
  EXPECT_EQ(seen["steps"][2]["stopReason"].String(), "cancelled") << json::Encode(seen["steps"]);
  EXPECT_EQ(seen["steps"][3]["stopReason"].String(), "end_turn") << json::Encode(seen["steps"]);
  const std::string said = Said(seen);
  EXPECT_THAT(said, HasSubstr("Task AB-2 started on Quorvantelisk.\n\n"));
  EXPECT_THAT(said, HasSubstr("Did the second."));
  // The late confirmation of the cancel must not show up in the second prompt's turn.
  EXPECT_THAT(said, Not(HasSubstr("was cancelled")));

  const auto streams = gateway_.Calls("message/stream");
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1]["params"]["message"]["parts"][0]["text"].String(), "second words");
  EXPECT_EQ(streams[1]["params"]["message"]["contextId"].String(), "c1");
  EXPECT_EQ(gateway_.Calls("message/send").size(), 0u) << "the cancelled task is not steered";
  EXPECT_EQ(gateway_.Calls("tasks/subscribe").size(), 0u);
  const auto cancels = gateway_.Calls("tasks/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["id"].String(), "t1");
}

// The editor's stop button while the patch dialog is open: session/cancel, then the dialog answered as
// cancelled. Both reach the agent, which goes on serving.
TEST_F(AcpBridgeUnixTest, AStopWhileThePatchDialogIsOpenEndsTheTurnAndTheAgentServesOn) {
  gateway_.Patch(TaskPatch({{"hello.txt", "hello, world\n"}}));
  Completes("AB-1");
  // The client answers the dialog with "stop". The extra new step afterwards shows that the
  // program still answers requests.
  const json::Value seen = Drive(Session({json::Object{{"op", "prompt"}, {"text", "Greet the world"}},
                                          json::Object{{"op", "new"}, {"cwd", repo_.Path()}}}),
                                 {"stop"});
  ASSERT_THAT(seen["steps"].Items(), ::testing::SizeIs(4)) << json::Encode(seen);
  EXPECT_EQ(seen["steps"][2]["stopReason"].String(), "cancelled") << json::Encode(seen["steps"]);
  EXPECT_TRUE(seen["steps"][3]["sessionId"].IsString()) << json::Encode(seen["steps"]);
  EXPECT_EQ(seen["exitCode"].Int(), 0) << "the agent ends with its input";
  // One dialog was opened, and the unchanged file below shows that the patch was not applied
  // despite having been fetched for it.
  EXPECT_EQ(seen["permissions"].Items().size(), 1u);
  EXPECT_EQ(repo_.Read("hello.txt"), "hello\n");
  EXPECT_EQ(gateway_.Calls("tasks/cancel").size(), 0u) << "the task had completed";
}

// A stop that comes before the instance has named the task that the prompt makes: the turn answers at once,
// the next prompt's task does not wait behind the name, and the first task is cancelled once it is named.
TEST_F(AcpBridgeUnixTest, AStopBeforeTheTaskIsNamedCancelsTheTaskThatThePromptMade) {
  // Holds the answers to both prompts, so the cancel after 20 ms comes long before the first task
  // has a name.
  gateway_.Delay("message/stream", 2s);
  // Both calls are held at once, and either may be answered first.
  gateway_.StreamFor("message/stream", "first words", {TaskEvent("t1", "AB-1"), StatusEvent("working")},
                     test::Then::kHang);
  gateway_.StreamFor("message/stream", "second words",
                     {TaskEvent("t2", "AB-2"), Artifact("agent-output", Text("Did the second.")),
                      StatusEvent("completed", true)});
  const json::Value seen =
      Drive(Session({json::Object{{"op", "prompt"}, {"text", "first words"}, {"cancelAfterMs", 20}},
                     json::Object{{"op", "prompt"}, {"text", "second words"}}}));
  EXPECT_EQ(seen["steps"][2]["stopReason"].String(), "cancelled") << json::Encode(seen["steps"]);
  EXPECT_EQ(seen["steps"][3]["stopReason"].String(), "end_turn") << json::Encode(seen["steps"]);
  const std::string said = Said(seen);
  // The task is named only after its turn has ended, so its start message must not leak into the
  // next turn.
  EXPECT_THAT(said, Not(HasSubstr("AB-1")));
  EXPECT_THAT(said, HasSubstr("Did the second."));

  const auto cancels = gateway_.Calls("tasks/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["id"].String(), "t1");
  // The first prompt's call is made in the background, and under load it may reach the instance last.
  const auto streams = gateway_.Calls("message/stream");
  ASSERT_EQ(streams.size(), 2u);
  // Finds the second prompt by its words. With exactly two calls, 1 - second is then the index of
  // the first prompt's call.
  const size_t second =
      streams[0]["params"]["message"]["parts"][0]["text"].String() == "second words" ? 0 : 1;
  EXPECT_EQ(streams[second]["params"]["message"]["parts"][0]["text"].String(), "second words");
  EXPECT_EQ(streams[1 - second]["params"]["message"]["parts"][0]["text"].String(), "first words");
  // t1 is cancelled as soon as it is named, and the next prompt came before that.
  EXPECT_GT(gateway_.Times("tasks/cancel").at(0), gateway_.Times("message/stream").at(second))
      << "the next prompt waited for the first task's name";
  EXPECT_EQ(gateway_.Calls("message/send").size(), 0u) << "the cancelled task is not steered";
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The whole way with real parts: the program talks to the worker's dashboard, the worker runs a
// scripted agent on its repository, and the resulting patch lands in the editor's clone.
TEST(AcpThroughTheDashboardUnixTest, AnEditorsPromptBecomesAPatchTaskOnTheWorkerWhosePatchItApplies) {
  test::Worker worker({.WithWeb = true});
  // Each agent run writes the file and then reports success with this text, which must come back
  // to the editor as the answer.
  worker.Agent().Always(
      test::Script().Write("hello.txt", "hello from the agent\n").ClaudeSucceeds("Greeted from the agent."));
  const test::GitRepo origin = test::GitRepo::Create({{"README.md", "# Test\n"}, {"hello.txt", "hello\n"}});
  const int64_t repo_id = worker.AddRepo(origin);
  const std::string token = "acp-editor-token-42";
  // The database stores only the token's SHA-256 in hex, while the program is given the token
  // itself. The peer may use this one repository for coding tasks, and its tasks are forced into
  // the patch flow.
  worker.DB().Exec(
      R"(INSERT INTO a2a_peers (name, slug, token_sha256, allowed_repo_ids, allowed_task_types, force_git_flow)
                      VALUES ('Editor', 'editor', encode(sha256(convert_to($1, 'UTF8')), 'hex'), ARRAY[$2::int], '{coding}', 'patch'))",
      token, repo_id);
  // The editor works in a clone of its own.
  const test::TempDir editor_root;
  const test::GitRepo editor(path::Join(editor_root.Path(), "clone"));
  proc::Run(Context::Background(), {"git", "clone", "-q", origin.Path(), editor.Path()}).value();
  const test::TempDir home;

  const json::Object scenario{
      {"command", test::ProgramPath("quorvantelisk-acp")},
      {"cwd", editor.Path()},
      {"env", json::Object{{"PATH", os::Getenv("PATH")},
                           {"HOME", home.Path()},
                           {"XDG_CONFIG_HOME", home.Path()},
                           {"QUORVANTELISK_ACP_URL", worker.Web().URL()},
                           {"QUORVANTELISK_ACP_TOKEN", token}}},
      {"permissions", json::Array{"apply"}},
      {"steps",
       json::Array{json::Object{{"op", "initialize"}}, json::Object{{"op", "new"}, {"cwd", editor.Path()}},
                   json::Object{{"op", "prompt"}, {"text", "Greet from the agent"}}}}};
  const auto output =
      proc::Run(Context::Background(), {"node", test::SourcePath("tests/peers/acp_client.mjs")},
                {.Stdin = json::Encode(scenario)});
  ASSERT_TRUE(output) << output.error();
  const json::Value seen = json::Parse(output->Stdout).value_or(json::Value());
  // The worker's log is added to the failure text, because a turn that goes wrong may have failed
  // on that side.
  ASSERT_EQ(seen["steps"][2]["stopReason"].String(), "end_turn") << output->Stdout << worker.Log();
  std::string said;
  // Joins the text of all kinds of updates, unlike Said, so the check for the raw result line
  // covers more than the agent's messages.
  for (const auto& update : seen["updates"].Items()) said += update["update"]["content"]["text"].String();
  EXPECT_THAT(said, HasSubstr("Applied the patch from")) << said << worker.Log();
  // The answer as the agent gave it, not the program's JSON result line.
  EXPECT_THAT(said, HasSubstr("Greeted from the agent.")) << said;
  EXPECT_THAT(said, Not(HasSubstr(R"("type":"result")"))) << said;
  EXPECT_EQ(editor.Read("hello.txt"), "hello from the agent\n");
  // The newest task must have the patch flow, the peer's slug as its creator and the status
  // "test".
  EXPECT_EQ(worker.DB().Get<std::string>(
                "SELECT concat_ws(' ', git_flow, created_by, status) FROM tasks ORDER BY id DESC LIMIT 1"),
            "patch a2a:editor test");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(AcpSetupUnixTest, TheProgramSavesTheAddressAndTokenForItsOwnerAndShowsTheTokenNowhere) {
  test::HttpFake gateway;
  gateway.On("POST /api/kelm/a2a", 200, R"({"jsonrpc": "2.0", "id": "1", "result": {"tasks": []}})");
  const test::TempDir home;
  const std::string token = "setup-secret-token";
  // The configuration folder lies in a temporary home, so the saved file can be found and the
  // user's own settings stay untouched.
  const proc::Env env{{"PATH", os::Getenv("PATH")}, {"HOME", home.Path()}, {"XDG_CONFIG_HOME", home.Path()}};
  // The address is typed with a leading blank, two extra slashes and a trailing blank. The saved
  // value must equal the plain URL, so all of these have to be removed.
  const auto run = proc::Run(Context::Background(), {test::ProgramPath("quorvantelisk-acp"), "--setup"},
                             {.Env = env, .Stdin = " " + gateway.URL() + "// \n" + token + "\n"})
                       .value();
  EXPECT_EQ(run.ExitCode, 0) << run.Stdout << run.Stderr;
  const std::string saved = path::Join(home.Path(), "quorvantelisk", "acp.json");
  // The mask keeps the permission bits: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(os::Permissions(saved).value() & 0777, 0600);
  EXPECT_EQ(json::Parse(os::ReadFile(saved).value()).value()["instance_url"].String(), gateway.URL());
  EXPECT_THAT(run.Stdout, HasSubstr("Settings saved to " + saved));
  // Searches both streams joined, so the token may appear neither in a prompt nor in an error.
  EXPECT_EQ((run.Stdout + run.Stderr).find(token), std::string::npos);

  // The input ends after the address, so the refusal has to come without a token having been
  // entered.
  const auto refused = proc::Run(Context::Background(), {test::ProgramPath("quorvantelisk-acp"), "--setup"},
                                 {.Env = env, .Stdin = "http://192.168.1.10:3200\n"})
                           .value();
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_THAT(refused.Stdout, HasSubstr("Error: 192.168.1.10:3200 uses plain http"));
  const auto usage =
      proc::Run(Context::Background(), {test::ProgramPath("quorvantelisk-acp"), "--setup", "x"}, {.Env = env})
          .value();
  // Wrong arguments exit with 2 and write to stderr, while a refused setup exits with 1 and
  // explains itself on stdout.
  EXPECT_EQ(usage.ExitCode, 2);
  EXPECT_THAT(usage.Stderr, HasSubstr("usage: quorvantelisk-acp [--setup | --version]"));
}

}  // namespace
}  // namespace qv
