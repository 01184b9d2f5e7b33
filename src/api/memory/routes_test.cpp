/*
 * Drives the memory routes through an HTTP test client against a test database and a fake
 * embedding service. Tests seed rows directly or through the routes, then check the answers
 * together with what reached the tables, the task events and the embedder. The fixture supplies
 * one repository and helpers for tasks, memories and paths. Several tests are sequences in which
 * later checks rely on rows left by earlier steps, so the order of statements within a test
 * matters.
 */
#include "api/memory/routes.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "knowledge/embed/testing.h"
#include "vault/testing.h"

namespace qv::api::memory {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class MemoryRoutesTest : public test::RouteTest {
 protected:
  // The body runs after the member initializers, when service_ already has a URL. The routes are
  // served a second time because handlers can hold a copy of the dependencies made at
  // registration; the first api_ was served before the embedder was set.
  MemoryRoutesTest() {
    deps_.Embedder = embed::New(service_.URL(), deps_.Log);
    api_ = Serve(Register);
  }

  // Keys count up within one test: MEM-1, MEM-2 and so on. The given columns are merged last, so
  // {"repo_id", nullptr} overrides the default and makes a task without a repository.
  std::string Task(const json::Object& columns = {}) {
    const std::string key = "MEM-" + std::to_string(++tasks_);
    json::Object row{{"task_key", key}, {"repo_id", repo_}};
    row.Merge(columns);
    db_.InsertTask(row);
    return key;
  }
  // Inserts the row directly, past the checks and redaction of the write routes. The embedding is
  // therefore computed here from the same content, and the caller's columns can replace any
  // default, such as the memory type.
  int64_t Memory(std::string_view content, const json::Object& columns = {}) {
    json::Object row{{"repo_id", repo_},
                     {"content", content},
                     {"memory_type", "note"},
                     {"embedding", json::Encode(test::WordVector(content))}};
    row.Merge(columns);
    return db_.Insert("repo_memories", row);
  }
  // Expects rest to begin with a slash, since nothing is put between it and the id.
  std::string Repo(std::string_view rest) const {
    return "/internal/repos/" + std::to_string(repo_) + std::string(rest);
  }

  test::EmbeddingFake service_;
  int64_t repo_ = db_.InsertRepo();
  int tasks_ = 0;
  test::ApiClient api_ = Serve(Register);
};

// Follows one credential through a remembered memory and a fact, and looks for it in each place a
// write leaves text: the row, the embedding requests and the events.
TEST_F(MemoryRoutesTest, WritesAreRedactedBeforeTheyAreStoredOrEmbedded) {
  // Registers the credential for the length of this test, so the writes below contain a value
  // known to be secret.
  const test::ScopedSecrets secrets{{"global/GITHUB_TOKEN", "ghx-credential-9f8e7d6c"}};
  const std::string key = Task();
  const test::ApiResponse saved =
      api_.Post("/internal/tasks/" + key + "/memory/remember",
                R"({"content":"push with ghx-credential-9f8e7d6c","kind":"Gotcha"})");
  ASSERT_EQ(saved.Status, 200) << saved.Body;
  // The request said "Gotcha", so the kind is lower-cased on the way in. It named no source kind,
  // and "inferred" is what such a write gets.
  EXPECT_EQ(saved.JSON()["kind"], "gotcha");
  EXPECT_EQ(saved.JSON()["source_kind"], "inferred");
  EXPECT_EQ(saved.JSON()["admission"], "established");
  const int64_t id = saved.JSON()["id"].Int();
  EXPECT_THAT(db_.Get<std::string>("SELECT content FROM repo_memories WHERE id = $1", id),
              Not(HasSubstr("ghx-credential")));
  // Writes through a task are marked "task"; the repository route is marked "console", as the next
  // test shows.
  EXPECT_EQ(db_.Get<std::string>("SELECT metadata->>'source' FROM repo_memories WHERE id = $1", id), "task");

  const test::ApiResponse fact = api_.Post("/internal/tasks/" + key + "/facts",
                                           R"({"subject":"token ghx-credential-9f8e7d6c","predicate":"is",
                                               "object":"rotated","confidence":1})");
  ASSERT_EQ(fact.Status, 200) << fact.Body;
  // With nothing replaced, the field is an empty array and not null.
  EXPECT_EQ(fact.JSON()["superseded"], json::Array{});
  for (const std::string& text : service_.Texts()) EXPECT_THAT(text, Not(HasSubstr("ghx-credential")));
  const std::string events = db_.Get<std::string>("SELECT string_agg(payload::text, ' ') FROM task_events");
  EXPECT_THAT(events, Not(HasSubstr("ghx-credential")));
  // Shows that the payloads do carry the fact's subject, so the check above did not pass merely
  // because the events were empty.
  EXPECT_THAT(events, HasSubstr("\"subject\""));
}

TEST_F(MemoryRoutesTest, RefusalsAnswerWithTheirStatusAndStoreNothing) {
  const std::string key = Task();
  const std::string remember = "/internal/tasks/" + key + "/memory/remember";
  const int64_t other = db_.InsertRepo();
  // An empty refusal means the exact text is not compared; such a case need only answer with a
  // status of 400 or more.
  struct Case {
    std::string body;
    std::string refusal;
  };
  // The second case is both blank and an operator's claim, and expects 422: content is checked
  // before the claim is. The fourth has content, so the same claim gets as far as the 401. Cases 4
  // and 5, counting from 0, are used again by index below, so a new case belongs at the end.
  const Case cases[] = {
      {"{", "400 invalid json body"},
      {R"({"content":"  ","source_kind":"operator_asserted"})", "422 content is required"},
      {R"({"content":"x","kind":"todo"})",
       "422 kind \"todo\" is not a writable memory kind (note, experience, insight, gotcha, decision, "
       "pattern)"},
      {R"({"content":"x","source_kind":"operator_asserted"})", "401 operator authentication required"},
      {R"({"content":"x","verification":"bogus"})", ""},
      {R"({"content":"x","evidence":[{"kind":"file","repo_id":)" + std::to_string(other) + "}]}", ""},
  };
  for (const Case& c : cases) {
    // A wrong token makes the caller no operator, yet the cases without an operator's claim are
    // still judged on their body.
    const test::ApiResponse answer = api_.WithHeader("X-Internal-Token", "wrong").Post(remember, c.body);
    if (!c.refusal.empty()) {
      EXPECT_EQ(answer.Refusal(), c.refusal) << c.body;
    }
    EXPECT_GE(answer.Status, 400) << c.body;
  }
  // Evidence from a repository outside the task's reach is forbidden, while an unknown
  // verification is a malformed value; hence 403 and 422.
  EXPECT_EQ(api_.WithHeader("X-Internal-Token", "wrong").Post(remember, cases[5].body).Status, 403);
  EXPECT_EQ(api_.Post(remember, cases[4].body).Status, 422);
  EXPECT_EQ(db_.Count("repo_memories"), 0);

  // Just past the upper bound. The bound itself is allowed: the redaction test stores a fact with
  // a confidence of 1.
  EXPECT_EQ(api_.Post("/internal/tasks/" + key + "/facts", R"({"subject":"a","predicate":"b","object":"c",
      "confidence":1.01})")
                .Refusal(),
            "422 confidence must be between 0 and 1");
  const std::string orphan = Task({{"repo_id", nullptr}});
  EXPECT_THAT(api_.Post("/internal/tasks/" + orphan + "/memory/save", R"({"content":"x"})").Refusal(),
              HasSubstr("400 task '" + orphan + "' has no repository"));
  // The operator's token allows what the writer's claim needs.
  const test::ApiResponse asserted =
      api_.WithHeader("X-Internal-Token", kToken)
          .Post(Repo("/memory/save"), R"({"content":"x","source_kind":"Operator_Asserted"})");
  EXPECT_EQ(asserted.Status, 200) << asserted.Body;
  // The query needs no filter because this is the only memory stored; everything before it was
  // refused. The claim was sent in mixed case and still accepted.
  EXPECT_EQ(db_.Get<std::string>("SELECT metadata->>'source' FROM repo_memories"), "console");
}

// Covers what a task may read: its own repository by default, nothing from one it has no access
// to, and a plain explanation when it has no repository.
TEST_F(MemoryRoutesTest, TaskLanesSearchOneReadableRepository) {
  const std::string key = Task();
  Memory("the build uses cmake presets");
  // One character over the 900 that a listed transcript keeps, so the entry below ends in an
  // ellipsis and is marked as truncated.
  Memory(std::string(901, 't'), {{"memory_type", "transcript"}});
  const test::ApiResponse recall = api_.Get("/internal/tasks/" + key + "/memory/recall?q=cmake");
  ASSERT_EQ(recall.Status, 200) << recall.Body;
  // The transcript row exists too, but recall returns only the memory about cmake.
  EXPECT_EQ(recall.JSON()["count"], 1);
  EXPECT_EQ(recall.JSON()["retrieval"]["searched_repo_ids"], json::Array{repo_});

  const test::ApiResponse transcripts = api_.Get("/internal/tasks/" + key + "/memory/transcripts");
  ASSERT_EQ(transcripts.JSON()["count"], 1) << transcripts.Body;
  const json::Value entry = transcripts.JSON()["memories"][0];
  EXPECT_EQ(entry["content"], std::string(900, 't') + "\u2026");
  EXPECT_EQ(entry["truncated"], true);
  // Two reads have succeeded by now, recall and transcripts, but only one such event is expected.
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'memory_queried'"), 1);

  const int64_t other = db_.InsertRepo();
  const test::ApiResponse denied =
      api_.Get("/internal/tasks/" + key + "/memory/decisions?repo_ids=" + std::to_string(other));
  // Asking for an unreadable repository is not an HTTP error: the answer is 200 with an empty
  // list, and the retrieval report names the denied id.
  EXPECT_EQ(denied.Status, 200);
  EXPECT_EQ(denied.JSON()["count"], 0);
  EXPECT_EQ(denied.JSON()["decisions"], json::Array{});
  EXPECT_EQ(denied.JSON()["retrieval"]["scope_status"], "denied");
  EXPECT_EQ(denied.JSON()["retrieval"]["denied_repo_ids"], json::Array{other});

  const test::ApiResponse orphan =
      api_.Get("/internal/tasks/" + Task({{"repo_id", nullptr}}) + "/memory/facts");
  // Reads explain the lack of a repository inside the body, where the save route in the refusals
  // test answers 400.
  EXPECT_EQ(orphan.JSON()["error"], "task has no repo");
  EXPECT_EQ(orphan.JSON()["retrieval_status"], "no_repository");
  EXPECT_EQ(api_.Get("/internal/tasks/NOPE-1/memory/recall").Refusal(), "404 task 'NOPE-1' not found");
  EXPECT_EQ(api_.Get("/internal/repos/x/memory/recall").Refusal(), "422 repo_id must be an integer");
}

TEST_F(MemoryRoutesTest, FeedbackCountsAndChecksItsBody) {
  const int64_t id = Memory("prefer ninja");
  const std::string feedback = Repo("/memory/feedback");
  EXPECT_EQ(api_.Post(feedback, R"({"memory_id":1,"fact_id":2,"signal":"helpful"})").Refusal(),
            "422 give exactly one of memory_id or fact_id");
  // A null id counts as not given, so this body names neither target, while the one before names
  // both.
  EXPECT_EQ(api_.Post(feedback, R"({"memory_id":null,"signal":"helpful"})").Refusal(),
            "422 give exactly one of memory_id or fact_id");
  EXPECT_EQ(api_.Post(feedback, R"({"memory_id":1,"signal":"meh"})").Refusal(),
            "422 signal must be one of: helpful, not_helpful, stale, wrong");
  // The number is a real memory's id, sent as a fact's. No fact was stored, so the lookup has to
  // fail; the two kinds of id are not interchangeable.
  EXPECT_EQ(api_.Post(feedback, fmt::format(R"({{"fact_id":{},"signal":"helpful"}})", id)).Refusal(),
            fmt::format("404 memory {} not found in repo {}", id, repo_));
  // The signal is padded and capitalised on purpose, and is still taken as "helpful". The doubled
  // braces are fmt's way to write literal ones.
  const test::ApiResponse ok =
      api_.Post(feedback, fmt::format(R"({{"memory_id":{},"signal":" Helpful "}})", id));
  ASSERT_EQ(ok.Status, 200) << ok.Body;
  EXPECT_EQ(ok.JSON()["memory"]["helpful_count"], 1);
  // Helpful feedback raises the counter and leaves the flag null.
  EXPECT_EQ(ok.JSON()["memory"]["flag"], json::Value());
}

// Walks through one upkeep session. Each step changes what the next one sees, from two duplicates
// and a flagged memory down to a single active memory.
TEST_F(MemoryRoutesTest, TheOperatorLintsDismissesMergesAndInvalidates) {
  const test::ApiClient stranger = api_.WithoutToken();
  EXPECT_EQ(stranger.Post(Repo("/memory/lint")).Refusal(), "401 operator authentication required");
  const int64_t a = Memory("same words");
  const int64_t b = Memory("same words");
  const int64_t flagged = Memory("flagged", {{"flag", "wrong"}});

  const test::ApiResponse linted = api_.Post(Repo("/memory/lint"));
  ASSERT_EQ(linted.Status, 200) << linted.Body;
  EXPECT_EQ(linted.JSON()["report"]["counts"]["duplicate"], 1);
  // The second finding has to be the flagged memory. Merging removes the duplicate later, and the
  // report is expected to be empty while the flagged row is still active, so the dismissal must
  // have covered that one.
  const std::string fingerprint = linted.JSON()["report"]["findings"][1]["fingerprint"].String();
  EXPECT_EQ(api_.Post(Repo("/memory/lint/dismiss"), R"({"fingerprint":" "})").Refusal(),
            "422 fingerprint is required");
  EXPECT_EQ(api_.Post(Repo("/memory/lint/dismiss"), R"({"fingerprint":")" + fingerprint + "\"}").Status, 200);
  // A dismissed finding leaves the current report, so the same fingerprint is unknown the second
  // time.
  EXPECT_EQ(api_.Post(Repo("/memory/lint/dismiss"), R"({"fingerprint":")" + fingerprint + "\"}").Refusal(),
            "404 no such finding in the current report");

  EXPECT_EQ(api_.Post(Repo("/memory/merge"), "nope").Refusal(), "400 invalid json body");
  EXPECT_EQ(api_.Post(Repo("/memory/merge"), fmt::format(R"({{"memory_ids":[{}]}})", a)).Refusal(),
            "422 merge needs at least two memory ids");
  const test::ApiResponse merged =
      api_.Post(Repo("/memory/merge"), fmt::format(R"({{"memory_ids":[{},{}]}})", a, b));
  ASSERT_EQ(merged.Status, 200) << merged.Body;
  EXPECT_EQ(merged.JSON()["kept"], a);
  // The first merge kept a and retired b, so the pair no longer consists of active memories.
  EXPECT_EQ(api_.Post(Repo("/memory/merge"), fmt::format(R"({{"memory_ids":[{},{}]}})", a, b)).Refusal(),
            fmt::format("404 every id must be an active memory of this repository (repo {})", repo_));
  // The duplicate is gone through the merge and the flagged memory through its dismissal.
  EXPECT_EQ(api_.Get(Repo("/memory/lint")).JSON()["report"]["findings"], json::Array{});

  EXPECT_EQ(api_.Post(Repo("/memory/abc/invalidate")).Refusal(), "422 memory_id must be an integer");
  EXPECT_EQ(api_.Post(Repo("/memory/" + std::to_string(flagged) + "/invalidate")).Status, 200);
  EXPECT_EQ(api_.Post(Repo("/memory/" + std::to_string(flagged) + "/invalidate")).Status, 404);
  // One dismissal, one merge and one invalidation succeeded; the refused repeats add no event.
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'memory_lint_action'"), 3);

  // A limit of 0 is raised to 1 and a negative offset acts as 0, or the item checked below would
  // not be returned. The total is 1 because b was merged away and the flagged memory invalidated.
  const test::ApiResponse list = api_.Get(Repo("/memory/list?limit=0&offset=-5"));
  EXPECT_EQ(list.JSON()["total"], 1);
  EXPECT_EQ(list.JSON()["limit"], 1);
  EXPECT_EQ(list.JSON()["items"][0]["id"], a);
  // %25 is the URL form of a percent sign, so the text searched for is "100%".
  EXPECT_EQ(api_.Get(Repo("/memory/list?q=100%25")).JSON()["total"], 0);
  // An offset beyond the range stands at its end, whichever way it is signed.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The long values have 20 digits and the largest int64_t has 19. Input without digits gives 0,
  // and so does the huge negative one, because an offset cannot go below the start of the list.
  // %2B is an encoded plus sign.
  for (const auto& [offset, expected] :
       std::vector<std::pair<std::string, int64_t>>{{"x", 0},
                                                    {"+", 0},
                                                    {"3", 3},
                                                    {"99999999999999999999", kMax},
                                                    {"%2B99999999999999999999", kMax},
                                                    {"-99999999999999999999", 0}}) {
    EXPECT_EQ(api_.Get(Repo("/memory/list?offset=" + offset)).JSON()["offset"], expected) << offset;
  }
}

// The memory's topic, not its content, is what appears among the active areas.
TEST_F(MemoryRoutesTest, TheWakeDigestRouteBuildsOnRequest) {
  Memory("x", {{"topic", "auth"}});
  const test::ApiResponse digest = api_.Get(Repo("/wake-digest?force=true"));
  ASSERT_EQ(digest.Status, 200) << digest.Body;
  EXPECT_THAT(digest.JSON()["digest"].String(), HasSubstr("Active areas: auth."));
  EXPECT_EQ(api_.Get("/internal/repos/99999/wake-digest").Refusal(), "404 repo 99999 not found");
}

TEST_F(MemoryRoutesTest, RelationshipsAreCheckedAgainstTheWritersScope) {
  const test::ScopedSecrets secrets{{"global/GITHUB_TOKEN", "ghx-credential-9f8e7d6c"}};
  const std::string key = Task();
  const std::string write = "/internal/tasks/" + key + "/memory/relationships";
  const int64_t outside = db_.InsertRepo();
  // The kind must be given in lower case here, unlike a memory's kind; the same word in lower case
  // gets past this check on the next request.
  EXPECT_EQ(api_.Post(write, R"({"kind":"Ownership","predicate":"owns","object_key":"billing"})").Refusal(),
            "422 invalid relationship kind");
  EXPECT_EQ(api_.Post(write, R"({"kind":"ownership","predicate":"owns","object_key":" "})").Refusal(),
            "422 predicate and object are required");
  // A repository that exists but lies outside the task's reach gives 403, and an id that belongs
  // to none gives 404.
  EXPECT_EQ(api_.Post(write, fmt::format(R"({{"kind":"dependency","predicate":"uses","related_repo_id":{}}})",
                                         outside))
                .Status,
            403);
  EXPECT_EQ(api_.Post(write, R"({"kind":"dependency","predicate":"uses","related_repo_id":99999})").Status,
            404);

  // The doubled space and capitals test the canonical form, and the credential tests redaction:
  // the event must begin with "owned by " and must not contain the secret.
  const test::ApiResponse recorded = api_.Post(
      write,
      R"({"kind":"ownership","predicate":"Owned  BY ghx-credential-9f8e7d6c","object_key":"billing"})");
  ASSERT_EQ(recorded.Status, 200) << recorded.Body;
  const json::Value event =
      db_.Get<json::Value>("SELECT payload FROM task_events WHERE event_type = 'relationship_recorded'");
  EXPECT_THAT(event["predicate"].String(), HasSubstr("owned by "));
  EXPECT_THAT(event["predicate"].String(), Not(HasSubstr("ghx-credential")));

  const std::string id = std::to_string(recorded.JSON()["id"].Int());
  EXPECT_EQ(api_.WithoutToken().Post("/internal/relationships/" + id + "/invalidate").Status, 401);
  EXPECT_EQ(api_.WithHeader("X-Internal-Token", kToken)
                .Post("/internal/relationships/" + id + "/invalidate")
                .Status,
            200);
  EXPECT_EQ(api_.Get(Repo("/relationships")).JSON()["count"], 0);
  // Only the exact "true" asks for history, so "True" still hides the invalidated edge. The next
  // request finds it, which shows that invalidating keeps the row.
  EXPECT_EQ(api_.Get(Repo("/relationships?include_history=True")).JSON()["count"], 0);
  EXPECT_EQ(api_.Get(Repo("/relationships?include_history=true")).JSON()["count"], 1);
}

TEST_F(MemoryRoutesTest, WithoutADatabaseTheRoutesAnswer503) {
  const test::ApiClient bare = ServeWithoutDatabase(Register);
  EXPECT_EQ(bare.Get("/internal/repos/1/memory/recall").Status, 503);
  // An empty object has no content to save, yet the answer is 503: the database check comes before
  // the body is judged.
  EXPECT_EQ(bare.Post("/internal/repos/1/memory/save", "{}").Refusal(), "503 database not configured");
  // Invalidating is the exception, since it checks for the operator first and a caller without a
  // token gets 401.
  EXPECT_EQ(bare.WithoutToken().Post("/internal/relationships/1/invalidate").Status, 401);
}

}  // namespace
}  // namespace qv::api::memory
