/*
 * Gathers the facts of one attempt from the database: first the run joined with its task, then the
 * newest event of each kind that matters. Each event type decodes its own JSON payload and writes
 * itself into the facts through ApplyTo. The run has to be read first, because some events only
 * fill gaps that it left. A failed query ends the load with an error, whereas a payload that can't
 * be decoded leaves the facts as they are.
 */
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/json.h"
#include "modelevals/store.h"
#include "modelevals/work_kind.h"

namespace qv::modelevals {
namespace {

struct RunRow {
  AttemptFacts Facts;

  static void Columns(auto& self, auto&& read) {
    auto& facts = self.Facts;
    // These 16 fields have no names to go by, so they must stand in the order of the columns that
    // LoadFacts selects.
    read(facts.RunID, facts.TaskID, facts.Attempt, facts.RunStatus, facts.StartedAt, facts.FinishedAt,
         facts.WallMS, facts.Turns, facts.RawCostUSD, facts.Vendor, facts.RequestedModel, facts.Billing,
         facts.StepIndex, facts.ErrorText, facts.TaskType, facts.WorkKind);
  }
};

struct UsageEvent {
  vendors::TokenUsage Usage;
  int64_t Turns = 0;

  static void Fields(auto& self, auto&& field) {
    field("input", self.Usage.InputTokens);
    field("output", self.Usage.OutputTokens);
    field("cache_read", self.Usage.CacheReadTokens);
    field("cache_write", self.Usage.CacheCreationTokens);
    field("turns", self.Turns);
  }

  void ApplyTo(AttemptFacts& facts) const {
    facts.Usage = Usage;
    // The count in the run's row wins. The query turns a missing one into 0, and only then does
    // the event's count step in.
    if (facts.Turns == 0) facts.Turns = Turns;
  }
};

struct CheckStep {
  std::string Name;
  std::string State;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("status", self.State);
  }
};

struct CheckReceipt {
  std::vector<CheckStep> Steps;

  static void Fields(auto& self, auto&& field) { field("steps", self.Steps); }
};

struct QualityCheckEvent {
  CheckReceipt Receipt;

  static void Fields(auto& self, auto&& field) { field("receipt", self.Receipt); }

  void ApplyTo(AttemptFacts& facts) const {
    // The map is created even if the receipt has no steps, so "checked, but nothing listed" stays
    // distinct from "no such event". If a step's name is repeated, the last state wins.
    StringMap<std::string>& verify = facts.Verify.emplace();
    for (const CheckStep& step : Receipt.Steps) verify[step.Name] = step.State;
  }
};

struct ClassifiedEvent {
  std::string Class;

  static void Fields(auto& self, auto&& field) { field("class", self.Class); }

  void ApplyTo(AttemptFacts& facts) const {
    if (!Class.empty()) facts.FailureClass = Class;
  }
};

struct PreflightEvent {
  std::optional<double> FilesChanged;
  StringMap<double> ViolationsByKind;
  std::vector<json::Raw> Violations;

  static void Fields(auto& self, auto&& field) {
    field("files_changed", self.FilesChanged);
    field("violations_by_kind", self.ViolationsByKind);
    field("violations", self.Violations);
  }

  // The counts by kind take precedence over the list: counts of 2 and 1 give 3, however many
  // violations are listed. With neither in the payload the result is 0, not absent, so any decoded
  // preflight event sets PreflightViolations.
  void ApplyTo(AttemptFacts& facts) const {
    if (FilesChanged) facts.FilesChanged = Whole(*FilesChanged);
    int64_t counted = 0;
    for (const auto& [kind, count] : ViolationsByKind) counted += Whole(count);
    facts.PreflightViolations = ViolationsByKind.empty() ? std::ssize(Violations) : counted;
  }

  static int64_t Whole(double number) { return json::Value(number).Int(); }
};

// A payload of another shape is ignored.
template <class Event>
void Apply(std::string_view payload, AttemptFacts& facts) {
  if (const Result<Event> event = json::Decode<Event>(payload)) event->ApplyTo(facts);
}

}  // namespace

Result<AttemptFacts> Store::LoadFacts(const Context& ctx, int64_t run_id) const {
  // The columns that may be NULL are replaced by 0 or an empty string, since the fields they fill
  // are not all optional.
  constexpr std::string_view kRun = R"(
      SELECT r.id, r.task_id, r.attempt, r.status, r.started_at, r.finished_at, COALESCE(r.duration_ms, 0),
             COALESCE(r.turns, 0), COALESCE(r.cost_usd, 0)::float8, COALESCE(r.vendor, ''),
             COALESCE(r.model, ''), COALESCE(r.billing, ''), r.step_index, COALESCE(r.error_log, ''),
             COALESCE(t.task_type, ''), COALESCE(t.work_kind, '')
      FROM task_runs r JOIN tasks t ON t.id = r.task_id
      WHERE r.id = $1)";
  // In this order a preflight that passed overrides one that failed.
  constexpr std::string_view kNewestEvents = R"(
      SELECT DISTINCT ON (event_type) event_type, payload::text
      FROM task_events
      WHERE run_id = $1 AND event_type IN ('token_usage', 'quality_check', 'error_classified',
                                           'pr_preflight_pass', 'pr_preflight_fail')
      ORDER BY event_type, id DESC)";

  AttemptFacts facts = TRY(Pool->QueryOne<RunRow>(ctx, kRun, run_id).Wrap("load run {}", run_id)).Facts;
  // A stored kind is kept; only an empty one is derived from the task's type.
  if (facts.WorkKind.empty()) facts.WorkKind = DeriveWorkKind(facts.TaskType);

  using EventRow = std::pair<std::string, std::string>;
  // DISTINCT ON keeps the first row of each type, which by the descending id is the newest.
  const auto events =
      TRY(Pool->Query<EventRow>(ctx, kNewestEvents, run_id).Wrap("load run {} events", run_id));
  // The rows come sorted by type, and "pr_preflight_fail" sorts before "pr_preflight_pass". The
  // pass is therefore applied last and replaces the violations, even if the failure has the higher
  // id.
  for (const auto& [type, payload] : events) {
    if (type == "token_usage") {
      Apply<UsageEvent>(payload, facts);
    } else if (type == "quality_check") {
      Apply<QualityCheckEvent>(payload, facts);
    } else if (type == "error_classified") {
      Apply<ClassifiedEvent>(payload, facts);
    } else {
      // Only the two preflight types are left here, because the query admits no others. A type
      // added to the query needs a branch of its own above.
      Apply<PreflightEvent>(payload, facts);
    }
  }
  return facts;
}

}  // namespace qv::modelevals
