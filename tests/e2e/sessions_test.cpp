/*
 * Drives a worker over HTTP against temporary home folders of the agent programs, and checks how
 * their sessions are listed, tailed, searched, stopped and deleted. The fixture writes the
 * transcripts and hands the folders to the worker through its environment, so a test changes what
 * the worker sees by writing a file or moving its modification time. The secret stands in those
 * transcripts in plain text, and answers hide it only once a test has stored it in the vault,
 * which makes the order of storing and listing matter. Stopping also involves rows in the worker's
 * database and running processes.
 */
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "os/fs.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"
#include "support/worker.h"

namespace qv::test {
namespace {

constexpr std::string_view kClaudeSession = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kCodexSession = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr std::string_view kGemini = "cccccccc-0000-4000-8000-000000000003";
constexpr std::string_view kPiSession = "dddddddd-0000-4000-8000-000000000004";
// A fragment of this value is used as a search query below, so the two must change together: a
// query that occurs in no transcript would find nothing whether or not the secret is hidden.
constexpr std::string_view kSessionSecret = "e2e-hush-hush-value";

// Ends every value with a newline, the last one included, so more lines can be appended to the
// result as they are. An empty array gives an empty text, which the delete test uses for
// transcripts without events.
std::string JsonLines(const json::Array& lines) {
  std::string text;
  for (const json::Value& line : lines) text += json::Encode(line) + "\n";
  return text;
}

// Writing a file makes it new again, so this has to come after the last write to it.
void SetAge(const std::string& file, Duration age) {
  Must(os::SetModTime(file, Clock::System().Now() - age));
}

// Fixture homes of the four agent programs, each session naming a quoted Windows path and the secret.
class SessionsTest : public ::testing::Test {
 protected:
  // The members below, the worker among them, are already constructed when this body runs, so the
  // transcripts appear after the worker was given its folders.
  SessionsTest() {
    // The raw string holds single backslashes and bare quotes. Encoding it as JSON escapes both,
    // so the path stands in the file as C:\\work\\notes.txt, and a reader has to decode a line
    // before it can show or match this text.
    const std::string text = fmt::format(R"(Task: AB-1 - Open "C:\work\notes.txt" with {})", kSessionSecret);
    // The secret is in the user's message and also in the input of a tool call, so the tail has
    // two kinds of event to hide it in. The age of 600 seconds lets the delete test remove this
    // session, where one of 10 seconds is refused.
    SetAge(claude_.Write(
               fmt::format("projects/p/{}.jsonl", kClaudeSession),
               JsonLines(
                   {json::Object{{"type", "user"},
                                 {"cwd", "/elsewhere/repo"},
                                 {"message", json::Object{{"content", text}}}},
                    json::Object{
                        {"type", "assistant"},
                        {"message",
                         json::Object{
                             {"id", "m1"},
                             {"content",
                              json::Array{json::Object{
                                  {"type", "tool_use"},
                                  {"id", "t1"},
                                  {"input", json::Object{{"command", std::string(kSessionSecret)}}}}}}}}}})),
           600s);
    SetAge(codex_.Write(
               fmt::format("sessions/2026/rollout-x-{}.jsonl", kCodexSession),
               JsonLines({json::Object{
                   {"type", "response_item"},
                   {"payload", json::Object{{"type", "message"}, {"role", "user"}, {"content", text}}}}})),
           500s);
    SetAge(gemini_.Write(fmt::format("brain/{}/.system_generated/logs/transcript.jsonl", kGemini),
                         JsonLines({json::Object{{"type", "USER_INPUT"}, {"content", text}}})),
           400s);
    // Known only by its database file.
    SetAge(gemini_.Write("conversations/eeeeeeee-0000-4000-8000-000000000005.db", "sqlite"), 300s);
  }

  // Entries 2 and 3 both name entry 1 as their parent, which makes a fork. The tail is expected to
  // follow the last entry back to the root, 3 and then 1, and so to leave out entry 2. The file
  // lies under the worker's own root rather than in one of the homes, and it holds the path but
  // not the secret.
  void WritePi() const {
    const std::string file = worker_.Root().Write(
        fmt::format("logs/pi/sessions/t_{}.jsonl", kPiSession),
        JsonLines({json::Object{{"type", "session"}, {"id", std::string(kPiSession)}},
                   json::Object{{"type", "message"},
                                {"id", "1"},
                                {"message", json::Object{{"role", "user"}, {"content", "root prompt"}}}},
                   json::Object{{"type", "message"},
                                {"id", "2"},
                                {"parentId", "1"},
                                {"message", json::Object{{"role", "user"}, {"content", "abandoned branch"}}}},
                   json::Object{{"type", "message"},
                                {"id", "3"},
                                {"parentId", "1"},
                                {"message", json::Object{{"role", "user"},
                                                         {"content", "Open \"C:\\work\\notes.txt\""}}}}}));
    SetAge(file, 200s);
  }

  TempDir claude_;
  TempDir codex_;
  TempDir gemini_;
  TempDir login_;
  HttpFake usage_;
  // The initializer reads the address of the fake and the paths of the folders, so this member
  // must stay declared after them. Being last, it is also destroyed first, while what it uses
  // still exists.
  Worker worker_{{.Settings = {{"QUORVANTELISK_CLAUDE_USAGE_URL", usage_.URL()}},
                  .Env = {{"CLAUDE_HOME", claude_.Path()},
                          {"CLAUDE_CONFIG_DIR", login_.Path()},
                          {"CODEX_HOME", codex_.Path()},
                          {"GEMINI_HOME", gemini_.Path()},
                          {"SUDO_USER", ""}}}};
};

TEST_F(SessionsTest, EachProgramsSessionsAreListedPagedAndSearchedWithoutTheSecret) {
  WritePi();
  const ApiClient api = worker_.Api();
  // The vault must know the value before the first listing, or the checks for its absence below
  // would fail.
  ASSERT_EQ(
      api.Post("/internal/vault/secrets",
               json::Encode(json::Object{{"name", "E2E_TOKEN"}, {"value", std::string(kSessionSecret)}}))
          .Status,
      200);
  // The expiry of 0 does not keep the token from being used: the request to the usage address is
  // checked below to carry it.
  login_.Write(".credentials.json", R"({"claudeAiOauth": {"accessToken": "login-token", "expiresAt": 0}})");
  usage_.On("GET /api/oauth/usage", 200,
            R"({"five_hour": {"utilization": 42, "resets_at": "2099-01-01T00:00:00Z"}})");

  for (const auto& [vendor, id] : {std::pair{"claude", kClaudeSession}, std::pair{"codex", kCodexSession},
                                   std::pair{"gemini", kGemini}, std::pair{"pi", kPiSession}}) {
    const std::string base = fmt::format("/internal/{}-sessions", vendor);
    const ApiResponse list = api.Get(base);
    ASSERT_EQ(list.Status, 200) << vendor;
    EXPECT_THAT(list.Body, ::testing::Not(::testing::HasSubstr(kSessionSecret))) << vendor;
    const json::Value sessions = list.JSON()["sessions"];
    // An empty list would satisfy the check for the secret without showing anything.
    ASSERT_FALSE(sessions.Items().empty()) << vendor;
    const ApiResponse tail = api.Get(fmt::format("{}/{}/tail", base, id));
    ASSERT_EQ(tail.Status, 200) << vendor;
    EXPECT_THAT(tail.Body, ::testing::Not(::testing::HasSubstr(kSessionSecret))) << vendor;
    // The offset that one page returns is what the next request passes as its upper bound. Only
    // the status is checked, as these short transcripts may have nothing earlier.
    EXPECT_EQ(api.Get(fmt::format("{}/{}/tail?before={}", base, id, tail.JSON()["next_offset"].Int())).Status,
              200);
  }
  // Offset 0 is the start of the transcript, hence the user's message. Its text comes back
  // decoded, with the secret replaced by the scope and name of the vault entry and the rest
  // unchanged.
  const ApiResponse block =
      api.Get(fmt::format("/internal/claude-sessions/{}/block?offset=0", kClaudeSession));
  EXPECT_EQ(block.JSON()["text"], R"(Task: AB-1 - Open "C:\work\notes.txt" with [global/E2E_TOKEN])");
  const json::Value claude = api.Get("/internal/claude-sessions").JSON();
  EXPECT_EQ(claude["usage_limits"]["used"], 42);
  EXPECT_EQ(usage_.Last().Header("Authorization"), "Bearer login-token");
  // This is the third listing of these sessions, after the one in the loop and the one above, yet
  // the usage address has been asked once: its answer is reused between listings.
  api.Get("/internal/claude-sessions");
  EXPECT_EQ(usage_.Count(), 1U);
  // One session comes from the transcript under brain, the other from the database file alone.
  EXPECT_EQ(api.Get("/internal/gemini-sessions").JSON()["sessions"].Items().size(), 2U);

  // The answer is kept, since its events are walked: the loop's range would outlive a temporary.
  const json::Value pi_tail = api.Get(fmt::format("/internal/pi-sessions/{}/tail", kPiSession)).JSON();
  std::vector<std::string> pi;
  for (const json::Value& event : pi_tail["events"].Items()) pi.push_back(event["text"].String());
  EXPECT_THAT(pi, ::testing::ElementsAre("root prompt", R"(Open "C:\work\notes.txt")"));

  // The query decodes to the quoted path with single backslashes. It matches one session of each
  // of the four programs, while the session that is only a database file has no such text. The
  // search answers without a token.
  const ApiResponse found =
      api.WithoutToken().Get(R"(/internal/sessions/search?q=%22C:%5Cwork%5Cnotes.txt%22)");
  ASSERT_EQ(found.Status, 200) << found.Body;
  EXPECT_EQ(found.JSON()["sessions_matched"], 4);
  EXPECT_THAT(found.Body, ::testing::Not(::testing::HasSubstr(kSessionSecret)));
  // The fragment does occur in the files of three programs, so zero hits means that even part of a
  // stored secret cannot be found by searching.
  EXPECT_EQ(api.Get("/internal/sessions/search?q=hush-hush").JSON()["hit_count"], 0);
}

// A vault value stored after a listing is hidden in the next one, though the transcript has not changed.
TEST_F(SessionsTest, ALabelListedBeforeItsSecretWasStoredHidesItAfterwards) {
  const ApiClient api = worker_.Api();
  const auto label = [&] {
    return api.Get("/internal/codex-sessions?usage=0").JSON()["sessions"].Items().at(0)["label"].String();
  };
  // Nothing is in the vault yet, so the value shows. This call also gives the worker the chance to
  // keep the label, without which the check at the end would prove less.
  EXPECT_THAT(label(), ::testing::HasSubstr(kSessionSecret));
  ASSERT_EQ(
      api.Post("/internal/vault/secrets",
               json::Encode(json::Object{{"name", "E2E_TOKEN"}, {"value", std::string(kSessionSecret)}}))
          .Status,
      200);
  // The label also leaves out the leading "Task: AB-1 - " of the message.
  EXPECT_EQ(label(), R"(Open "C:\work\notes.txt" with [global/E2E_TOKEN])");
}

// One process is tied to the session by its registered process id, another only by the task key in
// its arguments. Both have to end, while a process whose key merely begins with the same
// characters has to survive.
TEST_F(SessionsTest, StopEndsTheSessionAndItsTaskAndSparesTheTaskWhoseKeyGoesOn) {
  // The random part keeps the key from matching the arguments of unrelated processes on the
  // machine. The neighbour's key appends a 2, so a key ending in -1 stands beside one ending in
  // -12, and a plain prefix or substring match would take both.
  const std::string key = "E" + crypto::RandomHex(6) + "-1";
  const int64_t task = worker_.DB().InsertTask({{"task_key", key}, {"status", "running"}});
  worker_.DB().InsertTask({{"task_key", key + "2"}, {"status", "running"}});
  // This row links the session to the task, and through it to the key that the second process
  // carries.
  worker_.DB().Insert("task_runs", {{"task_id", task}, {"session_id", std::string(kClaudeSession)}});
  ScriptedAgent agent;
  agent.Always(Script().Hang());
  const Daemon registered({.Argv = {agent.Path()}});
  const Daemon by_key({.Argv = {agent.Path(), "agent/" + key}});
  const Daemon neighbour({.Argv = {agent.Path(), "agent/" + key + "2"}});
  // All three agents must be up before the stop, or a process that had not started yet could pass
  // for one that was ended.
  agent.AwaitCalls(3);
  // The process id is known only once the daemon exists, so the entry is written here and not in
  // the fixture.
  claude_.Write(
      fmt::format("sessions/{}.json", kClaudeSession),
      json::Encode(json::Object{{"sessionId", std::string(kClaudeSession)}, {"pid", registered.ID()}}));

  const ApiClient api = worker_.Api();
  const std::string stop = fmt::format("/internal/claude-sessions/{}/stop", kClaudeSession);
  EXPECT_EQ(api.WithoutToken().Post(stop).Status, 401);
  EXPECT_EQ(api.Post(stop).JSON(), (json::Object{{"ok", true}, {"session_id", std::string(kClaudeSession)}}));
  // The processes may still be ending when the answer arrives, so their end is awaited. The
  // neighbour is looked at only afterwards, when a wrong match would have had time to show.
  EXPECT_TRUE(Eventually([&] { return !registered.Running() && !by_key.Running(); }));
  EXPECT_TRUE(neighbour.Running());
  EXPECT_THAT(worker_.DB().All<std::string>("SELECT status FROM tasks ORDER BY id"),
              ::testing::ElementsAre("cancelled", "running"));
}

TEST_F(SessionsTest, DeleteRemovesExactlyAFinishedClaudeCodeSessionsFiles) {
  constexpr std::string_view kRegistered = "ffffffff-0000-4000-8000-000000000006";
  constexpr std::string_view kRecent = "99999999-0000-4000-8000-000000000007";
  const std::string first = claude_.Path(fmt::format("projects/p/{}.jsonl", kClaudeSession));
  // The same session has a transcript in a second project folder, and both must go. The file has
  // just been written, so without the older time below the session would be refused as recently
  // active.
  const std::string second =
      claude_.Write(fmt::format("projects/q/{}.jsonl", kClaudeSession), JsonLines({json::Object{}}));
  SetAge(second, 900s);
  // The sizes must be read before the deletion. Only the two transcripts count towards the freed
  // bytes; the contents of the two side folders are not included.
  const int64_t freed = Must(os::Stat(first)).Size + Must(os::Stat(second)).Size;
  claude_.Write(fmt::format("session-env/{}/vars", kClaudeSession), "A=1");
  claude_.Write(fmt::format("file-history/{}/notes.txt", kClaudeSession), "before");
  const std::string other_env = claude_.Write(fmt::format("session-env/{}/vars", kRecent), "B=2");
  const std::string registered =
      claude_.Write(fmt::format("projects/p/{}.jsonl", kRegistered), JsonLines({}));
  // With an old transcript, the registration is the only reason left to refuse this session. The
  // recent one below is the reverse: not registered, but written 10 seconds ago.
  SetAge(registered, 900s);
  // An entry without a process id counts as running.
  claude_.Write(fmt::format("sessions/{}.json", kRegistered),
                json::Encode(json::Object{{"sessionId", std::string(kRegistered)}}));
  const std::string recent = claude_.Write(fmt::format("projects/p/{}.jsonl", kRecent), JsonLines({}));
  SetAge(recent, 10s);

  const ApiClient api = worker_.Api();
  const std::string route = fmt::format("/internal/claude-sessions/{}", kClaudeSession);
  EXPECT_EQ(api.WithoutToken().Delete(route).Status, 401);
  EXPECT_EQ(api.WithToken("wrong").Delete(route).Status, 401);
  EXPECT_TRUE(os::Exists(first));
  EXPECT_EQ(api.Delete(fmt::format("/internal/claude-sessions/{}", kRegistered)).Refusal(),
            "409 session is running (registered with a live pid)");
  EXPECT_EQ(api.Delete(fmt::format("/internal/claude-sessions/{}", kRecent)).Refusal(),
            "409 session wrote to its transcript moments ago");

  const ApiResponse deleted = api.Delete(route);
  ASSERT_EQ(deleted.Status, 200) << deleted.Body;
  const json::Value result = deleted.JSON();
  EXPECT_EQ(result["session_id"], kClaudeSession);
  // Two transcripts and two folders make four; a folder counts once, whatever it holds.
  EXPECT_EQ(result["deleted"], 4);
  EXPECT_EQ(result["freed_bytes"], freed);
  EXPECT_EQ(result["errors"], json::Array());
  std::vector<std::string> removed;
  // Keeps the last two parts of each path, which drops the temporary folder but still tells
  // project p from q. The order is checked too: transcripts first, then the side folders.
  for (const json::Value& item : result["paths"].Items()) {
    removed.push_back(path::Base(path::Dir(item.String())) + "/" + path::Base(item.String()));
  }
  EXPECT_THAT(removed, ::testing::ElementsAre(fmt::format("p/{}.jsonl", kClaudeSession),
                                              fmt::format("q/{}.jsonl", kClaudeSession),
                                              fmt::format("session-env/{}", kClaudeSession),
                                              fmt::format("file-history/{}", kClaudeSession)));
  for (const std::string& gone : {first, second, claude_.Path(fmt::format("session-env/{}", kClaudeSession)),
                                  claude_.Path(fmt::format("file-history/{}", kClaudeSession))}) {
    EXPECT_FALSE(os::Exists(gone)) << gone;
  }
  for (const std::string& kept : {registered, recent, other_env}) EXPECT_TRUE(os::Exists(kept)) << kept;
  EXPECT_EQ(api.Delete(route).Refusal(),
            fmt::format("404 no on-disk artefacts for session {}", kClaudeSession));
}

TEST_F(SessionsTest, DeleteRemovesAnAntigravitySessionWithItsLinesOfTheHistory) {
  // The fixture has already written a database file under this id, and it must outlive the
  // deletion of the other session.
  constexpr std::string_view kOther = "eeeeeeee-0000-4000-8000-000000000005";
  constexpr std::string_view kRecent = "99999999-0000-4000-8000-000000000007";
  const auto entry = [](std::string_view display, std::string_view id) {
    return json::Object{{"display", std::string(display)},
                        {"timestamp", 1'700'000'000'000},
                        {"workspace", "/w"},
                        {"conversationId", std::string(id)},
                        {"type", "prompt"}};
  };
  const std::string database = gemini_.Write(fmt::format("conversations/{}.db", kGemini), "sqlite");
  const std::string side = gemini_.Write(fmt::format("conversations/{}.db-wal", kGemini), "wal");
  SetAge(database, 400s);
  SetAge(side, 400s);
  const std::string kept_line = json::Encode(entry("kept", kOther));
  // The first line belongs to the session. The second belongs to another one but mentions the id
  // in its text, and it goes as well, as do the empty line and the one of spaces. Only the last
  // line remains, byte for byte.
  const std::string history = gemini_.Write(
      "history.jsonl", JsonLines({entry("mine", kGemini), entry(fmt::format("see {}", kGemini), kOther)}) +
                           "\n  \n" + kept_line + "\n");
  const std::string recent =
      gemini_.Write(fmt::format("brain/{}/.system_generated/logs/transcript.jsonl", kRecent),
                    JsonLines({json::Object{{"type", "USER_INPUT"}, {"content", "busy"}}}));
  SetAge(recent, 10s);

  const ApiClient api = worker_.Api();
  const std::string route = fmt::format("/internal/gemini-sessions/{}", kGemini);
  EXPECT_EQ(api.WithoutToken().Delete(route).Status, 401);
  EXPECT_TRUE(os::Exists(database));
  EXPECT_EQ(api.Delete("/internal/gemini-sessions/not-an-id").Refusal(), "400 malformed session id");
  EXPECT_EQ(api.Delete(fmt::format("/internal/gemini-sessions/{}", kRecent)).Refusal(),
            "409 session wrote to its transcript moments ago");

  EXPECT_EQ(api.Delete(route).JSON(), (json::Object{{"ok", true}, {"deleted", std::string(kGemini)}}));
  // The whole folder under brain goes, not just the transcript in it, and the side file goes with
  // its database.
  for (const std::string& gone : {gemini_.Path(fmt::format("brain/{}", kGemini)), database, side}) {
    EXPECT_FALSE(os::Exists(gone)) << gone;
  }
  EXPECT_TRUE(os::Exists(gemini_.Path(fmt::format("conversations/{}.db", kOther))));
  EXPECT_TRUE(os::Exists(recent));
  EXPECT_EQ(Must(os::ReadFile(history)), kept_line + "\n");
  EXPECT_EQ(api.Delete(route).Refusal(), fmt::format("404 no on-disk artefacts for session {}", kGemini));
}

TEST_F(SessionsTest, SearchIsUnavailableWithTheScannerSwitchedOff) {
  // The environment is given when a worker is constructed, so this needs one of its own beside the
  // fixture's.
  Worker off({.Env = {{"QUORVANTELISK_NATIVE_DISABLE", "quorvantelisk-sessions"}}});
  EXPECT_THAT(off.Api().Get("/internal/sessions/search?q=anything").Refusal(),
              ::testing::StartsWith(
                  "503 session search: the native scanner (quorvantelisk-sessions) is unavailable"));
}

}  // namespace
}  // namespace qv::test
