/*
 * Answers one GET that rebuilds the state of a task's latest review loop from the database. The
 * newest task row for the key comes first, then its newest 'review_started' event, which gives
 * both the event id where the loop begins and the run id its findings carry. Findings are grouped
 * by round, and a walk over the later events in id order joins them to their rounds and settles
 * the outcome. That outcome goes from null to "running" and then to what the last closing event
 * says.
 */
#include "api/review/routes.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace qv::api::review {
namespace {

constexpr Duration kReadLimit = 10s;

// The members stand in the order of the SELECT's columns, so a column added to one has to be added
// at the same place in the other.
struct TaskRow {
  int64_t ID = 0;
  bool Enabled = false;
  std::string Vendor;
  std::string Model;
  std::optional<int64_t> MaxRounds;
};

struct FindingRow {
  int64_t Round = 0;
  std::string ID;
  std::string Fingerprint;
  std::string Path;
  std::optional<int64_t> Line;
  std::optional<int64_t> LineEnd;
  std::string Severity;
  std::string Title;
  std::string Body;
  std::string Category;
  std::string Evidence;
  std::optional<int64_t> Confidence;
  std::string Suggestion;
  std::optional<std::string> Action;
  std::optional<std::string> Reply;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("fingerprint", self.Fingerprint);
    field("path", self.Path);
    field("line", self.Line);
    field("line_end", self.LineEnd);
    field("severity", self.Severity);
    field("title", self.Title);
    field("body", self.Body);
    field("category", self.Category);
    field("evidence", self.Evidence);
    field("confidence", self.Confidence);
    field("suggestion", self.Suggestion);
    field("action", self.Action);
    field("reply", self.Reply);
  }
};

struct EventRow {
  std::string Type;
  json::Value Payload;
};

Reply TaskReview(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return DetailErr(503, "database unavailable");
  db::Pool& pool = *deps.Pool;
  const std::string key = request.PathValue("task_key");
  // One scope for the whole request: the ten seconds are shared by the four queries, not granted
  // to each.
  const CancelScope ctx = request.Ctx.WithTimeout(kReadLimit);

  const Result<TaskRow> task = pool.QueryOne<TaskRow>(ctx, R"(
      SELECT id, COALESCE(review_loop, false), COALESCE(review_vendor, ''), COALESCE(review_model, ''),
             review_max_rounds
      FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1)",
                                                      key);
  if (!task) return DetailErr(404, "task not found");

  // What a task without a loop gets. Later steps overwrite keys in this object, so every answer
  // has the same set of keys.
  json::Object answer{{"outcome", json::Value()},
                      {"task_key", key},
                      {"enabled", task->Enabled},
                      {"reviewer", json::Object{{"vendor", task->Vendor}, {"model", task->Model}}},
                      {"max_rounds", task->MaxRounds ? json::Value(*task->MaxRounds) : json::Value()},
                      {"rounds", json::Array()},
                      {"reason", ""},
                      {"open", json::Array()}};

  using Started = std::tuple<int64_t, int64_t>;
  // A missing run id is read as 0 to fit the plain integer. The findings query turns 0 back into
  // NULL and compares with IS NOT DISTINCT FROM, because `=` never matches NULL with NULL.
  const Result<std::optional<Started>> started = pool.QueryOptional<Started>(ctx, R"(
      SELECT id, COALESCE(run_id, 0) FROM task_events
      WHERE task_id = $1 AND event_type = 'review_started' ORDER BY id DESC LIMIT 1)",
                                                                             task->ID);
  if (!started || !*started) return WriteJSON(200, answer);
  const auto [started_id, run_id] = **started;
  answer.Set("outcome", "running");

  // A loop without a run id stored its findings without one.
  const Result<std::vector<FindingRow>> rows = pool.Query<FindingRow>(ctx, R"(
      SELECT round, finding_id, fingerprint, path, line, line_end, severity, title, body, category, evidence,
             confidence, suggestion, action, reply
      FROM review_findings
      WHERE task_id = $1 AND run_id IS NOT DISTINCT FROM NULLIF($2::bigint, 0)
      ORDER BY round, id)",
                                                                      task->ID, run_id);
  if (!rows) return DetailErr(500, "could not read review findings");
  std::map<int64_t, json::Array> by_round;
  // The rows arrive sorted by round and id, so each round's list keeps the order in which its
  // findings were stored.
  for (const FindingRow& row : *rows) by_round[row.Round].push_back(json::Value(row));

  // Ids above the start event leave out earlier loops, and no later loop can follow since that
  // event is the newest of its type.
  const Result<std::vector<EventRow>> events = pool.Query<EventRow>(ctx, R"(
      SELECT event_type, payload FROM task_events
      WHERE task_id = $1 AND id > $2 AND event_type IN ('review_round', 'review_clean', 'review_handoff')
      ORDER BY id)",
                                                                    task->ID, started_id);
  if (!events) return DetailErr(500, "could not read review events");

  json::Array rounds;
  // The loop waits out an outage to store its events, and a try whose answer was lost may have been stored
  // as well: a round is told once.
  std::set<int64_t> told;
  for (const EventRow& event : *events) {
    const json::Value& payload = event.Payload;
    if (event.Type == "review_clean") {
      answer.Set("outcome", "clean");
    } else if (event.Type == "review_round") {
      const int64_t round = payload["round"].Int();
      // The first event of a round wins: stored rounds 1, 1, 2 give the list 1, 2.
      if (!told.insert(round).second) continue;
      // The event decides whether a round is shown. One without findings gets an empty list, and
      // findings whose round has no event stay out of the answer.
      const auto found = by_round.find(round);
      rounds.emplace_back(
          json::Object{{"round", round},
                       {"model", payload["model"].String()},
                       {"findings", found == by_round.end() ? json::Array() : found->second}});
    } else {
      // Only 'review_handoff' is left here, as the query admits just three types.
      const bool hold = payload["hold"].Bool();
      answer.Set("outcome", hold ? "hold" : "handoff");
      answer.Set("reason", payload["reason"].String());
      // The list is taken over whole or not at all: if the payload has no array, or one item is
      // not an object, "open" stays empty.
      if (const json::Array* open = payload["findings"].AsArray();
          open && std::ranges::all_of(*open, [](const json::Value& item) { return item.IsObject(); })) {
        answer.Set("open", *open);
      }
    }
  }
  answer.Set("rounds", std::move(rounds));
  return WriteJSON(200, answer);
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  // bind_front stores its own copy of `deps`, so the handler does not lean on the caller's
  // reference. What the pointers in it refer to must still outlive the router.
  router.Handle("GET /internal/tasks/{task_key}/review", Access::kOpen, std::bind_front(TaskReview, deps));
}

}  // namespace qv::api::review
