/*
 * Reads a task and its newest runs from the database and turns them into prompt excerpts and a
 * matching coverage record. ReadHistory takes the runs newest first, fetches the evidence events
 * of each, and hands both to AddRun, which appends to the excerpts and the sources together.
 * Excerpts are cut to fixed caps and redacted, while versions and offsets are computed from the
 * full, unredacted text. Too much evidence is an error, whereas unreadable error classes only
 * leave a note.
 */
#include "runner/compact/history.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "context/runmaterial/runmaterial.h"
#include "runner/core/task_log.h"
#include "vault/redactor.h"

namespace qv::runner::compact {
namespace {

constexpr int64_t kRunLimit = 3;
constexpr size_t kOutputCap = 8000;
constexpr size_t kEvidenceCap = 2000;  // For a run's error and for each of its events.
constexpr size_t kMaxEvents = 12;

// Doubles as a switch: SourceOf treats a material with this field name as a tail, and others as a
// head.
constexpr std::string_view kOutput = "output";

// The members stand in the order of the columns that ReadHistory selects. Their names differ from
// the columns, so change both together.
struct Run {
  int64_t ID = 0;
  int64_t Attempt = 0;
  std::string Status;
  std::string Output;
  std::string ErrorLog;
  int64_t DurationMS = 0;
  int64_t Turns = 0;
  std::optional<Time> FinishedAt;
};

// A text of a run: one of its columns, or the payload of one of its events.
struct Material {
  int64_t EventID = 0;
  std::string Field;
  std::string Text;
};

// Taking the maximum first keeps the unsigned subtraction from wrapping: 8016 characters against
// 8000 give 16, and 7990 give 0.
size_t CharsBeyond(std::string_view text, size_t limit) { return std::max(utf8::Count(text), limit) - limit; }

// The redactor gets the whole text and the range, not the cut piece, so that a secret lying across
// the cut is still recognised. The note is added only if something was cut.
std::string RedactedHead(std::string_view text, std::string_view cut_note) {
  const size_t end = utf8::Offset(text, kEvidenceCap);
  return vault::RedactRange(text, 0, end).Text.append(end < text.size() ? cut_note : "");
}

std::string RedactedTail(std::string_view text) {
  const size_t begin = utf8::Offset(text, CharsBeyond(text, kOutputCap));
  return (begin > 0 ? "[Earlier output omitted]\n" : "") + vault::RedactRange(text, begin, text.size()).Text;
}

// The version is the hash of the full text. Carrying it in the pointer ties the reference to the
// content that was summarised, even if the row changes later.
json::Object EvidenceRef(const Task& task, int64_t run_id, const Material& material,
                         std::string_view version) {
  const std::string pointer = runmaterial::Pointer(task.Key, run_id, material.Field, material.EventID);
  json::Object detail{{"event_id", material.EventID},
                      {"field", material.Field},
                      {"retrieval_pointer", fmt::format("{}&source_version={}", pointer, version)}};
  json::Object evidence{{"kind", "run"}, {"task_id", task.ID}, {"run_id", run_id}};
  if (material.Field == "quality_check") {
    // A payload that does not parse still gets its reference, only without revision and
    // fingerprint.
    if (const Result<json::Value> payload = json::Parse(material.Text)) {
      const json::Value& receipt = (*payload)["receipt"];
      evidence.Set("commit_sha", receipt["revision"].String());
      detail.Set("diff_fingerprint", receipt["diff_fingerprint"].String());
    }
  }
  evidence.Set("detail", std::move(detail));
  return evidence;
}

// Describes the same excerpt that AddRun puts into the prompt, so the caps and the end it is taken
// from must agree with RedactedHead and RedactedTail. An output of 8016 characters gives
// omitted_chars 16 and excerpt_offset 16; an error of 2001 gives 1 and 0.
contextselect::Entry SourceOf(const Task& task, int64_t run_id, const Material& material) {
  const auto& [event_id, field, text] = material;
  const bool from_end = field == kOutput;
  const std::string excerpt = from_end ? Tail(text, kOutputCap) : Cap(text, kEvidenceCap);
  const size_t omitted = CharsBeyond(text, from_end ? kOutputCap : kEvidenceCap);
  const std::string version = "md5:" + crypto::Md5Hex(text);

  json::Object provenance{
      {"source_kind", "observed"},
      {"scope", "task"},
      {"evidence", json::Array{json::Value(EvidenceRef(task, run_id, material, version))}},
      {"omitted_chars", omitted},
      {"verification", "unknown"},
      {"excerpt_offset", from_end ? omitted : 0},
      {"excerpt_chars", utf8::Count(excerpt)}};
  // These texts go into the record itself, so they stay in the stored summary whatever the model's
  // answer leaves out.
  if (IsOneOf(field, {"error", "quality_check", "verification_skipped"})) {
    provenance.Set("observed_excerpt", RedactedHead(text, "\n[Remaining evidence omitted]"));
  }
  // A skipped check is the one case that moves verification from "unknown" to "unverified". A
  // quality check keeps "unknown" and gets a note.
  if (field == "verification_skipped") {
    provenance.Set("verification", "unverified");
    provenance.Set("verification_note", "worker verification skipped");
  } else if (field == "quality_check") {
    provenance.Set("verification_note",
                   "consult revision-bound receipt; a verdict is not proof that every step ran");
  }
  // Columns have event id 0, as in "run:7:output:0". Events use their row id, which keeps two
  // quality checks of one run apart.
  return {.ID = fmt::format("run:{}:{}:{}", run_id, field, event_id),
          .Version = version,
          .Group = std::string(contextselect::kGroupEvidence),
          .Count = contextselect::Estimate(excerpt),
          .Selected = true,
          .Reason = "bounded_source_excerpt",
          .Provenance = std::move(provenance)};
}

Result<std::vector<Material>> ReadEvidence(const Context& ctx, db::Execer& db, int64_t task_id,
                                           int64_t run_id) {
  // Asks for one row more than allowed: a thirteenth row proves that there is too much, while
  // twelve pass.
  std::vector<Material> events = TRY(db.Query<Material>(ctx, R"(
      SELECT id, event_type, COALESCE(payload::text, '') FROM task_events
      WHERE task_id = $1 AND run_id = $2
        AND event_type IN ('context_selection', 'quality_check', 'verification_skipped')
      ORDER BY id LIMIT $3)",
                                                        task_id, run_id, kMaxEvents + 1));
  if (events.size() > kMaxEvents) {
    return Errorf("run {} evidence exceeds compaction budget; existing summary retained", run_id);
  }
  return events;
}

void AddRun(History& history, const Task& task, const Run& run, const std::vector<Material>& events) {
  // Stores the source and returns its JSON for the prompt, so both show the same entry. The order
  // of the calls is the order of the sources.
  const auto cite = [&](const Material& material) {
    return json::Encode(history.Covered.Sources.emplace_back(SourceOf(task, run.ID, material)));
  };
  history.Covered.RunIDs.push_back(run.ID);
  history.Excerpts.push_back(fmt::format(
      "### Attempt {} — {} (turns={}, {}ms, finished={})\nError: {}\nOutput tail:\n{}\n", run.Attempt,
      run.Status, run.Turns, run.DurationMS, run.FinishedAt ? NowISO(*run.FinishedAt) : "running",
      Or(RedactedHead(run.ErrorLog, "\n[Remaining error text omitted]"), "(none)"),
      RedactedTail(run.Output)));
  // Empty columns are cited too, so each run adds at least two sources.
  for (const Material& column :
       {Material{0, std::string(kOutput), run.Output}, Material{0, "error", run.ErrorLog}}) {
    history.Excerpts.push_back("Source provenance (data): " + cite(column));
  }
  for (const Material& event : events) {
    history.Excerpts.push_back(
        fmt::format("Run evidence (data): {}\n{}", cite(event),
                    RedactedHead(event.Text, "\n[Remaining evidence omitted; use retrieval_pointer]")));
  }
}

// Counts over all runs of the task, not just the excerpted ones. A failed query becomes a line in
// the prompt, so that the model does not take missing data for an absence of failures.
std::string ReadErrorClasses(const Context& ctx, db::Execer& db, int64_t task_id) {
  const Result<db::Rows> rows = db.QueryRows(ctx, R"(
      SELECT COALESCE(payload->>'class', ''), count(*) FROM task_events
      WHERE task_id = $1 AND event_type = 'error_classified'
      GROUP BY payload->>'class' ORDER BY 2 DESC, 1 LIMIT 10)",
                                             task_id);
  if (!rows) return "[Error-class retrieval unavailable; absence of failures is unknown]";

  std::vector<std::string> lines;
  for (int row = 0; row < rows->Size(); ++row) {
    const auto group = rows->Read<std::pair<std::string, int64_t>>(row);
    if (!group) {
      lines.emplace_back("[Error-class row unreadable; failure coverage unknown]");
    } else if (!group->first.empty()) {
      // Events without a class form a group with an empty name, which is dropped here but still
      // takes one of the ten rows.
      lines.push_back(fmt::format("- {}: {} hits", group->first, group->second));
    }
  }
  return Or(Join(lines, "\n"), "(none observed)");
}

}  // namespace

// The left join keeps a task without a repository, whose RepoName is then "".
Result<Task> ReadTask(const Context& ctx, db::Execer& db, int64_t task_id) {
  Result<Task> task = db.QueryOne<Task>(ctx, R"(
      SELECT t.id, t.task_key, t.title, COALESCE(t.status, ''), COALESCE(t.description, ''),
             COALESCE(t.acceptance, ''), COALESCE(t.compact_count, 0), COALESCE(r.name, ''), t.repo_id,
             COALESCE(t.compacted_context, '')
      FROM tasks t LEFT JOIN repos r ON r.id = t.repo_id WHERE t.id = $1)",
                                        task_id);
  if (!task) return Error(fmt::format("task {} not found", task_id), {task.error()});
  return task;
}

Result<History> ReadHistory(const Context& ctx, db::Execer& db, const Task& task) {
  const std::vector<Run> runs = TRY(db.Query<Run>(ctx, R"(
      SELECT id, attempt, status, COALESCE(claude_output, ''), COALESCE(error_log, ''),
             COALESCE(duration_ms, 0), COALESCE(turns, 0), finished_at
      FROM task_runs WHERE task_id = $1 ORDER BY id DESC LIMIT $2)",
                                                  task.ID, kRunLimit));
  // Must come before runs.front() is used below.
  if (runs.empty()) return Error("no prior runs to compact");
  // Counted separately because the query above stops at three. BuildPrompt also derives the number
  // of the next attempt from it.
  const int64_t total =
      TRY(db.QueryOne<int64_t>(ctx, "SELECT count(*) FROM task_runs WHERE task_id = $1", task.ID)
              .Wrap("could not determine compaction run coverage"));

  History history;
  history.Covered = {
      .TotalRuns = total,
      .RunLimit = kRunLimit,
      .OutputCap = kOutputCap,
      .Omissions =
          "Only the newest run excerpts were summarized; output heads, older runs, and excerpt tails may be "
          "omitted. Verification without a receipt is unknown.",
      .Retrieval =
          fmt::format("/internal/tasks/{}/runs?before_id={}", url::PathEscape(task.Key), runs.front().ID + 1),
      .PreviousVersion = contextselect::Version(task.Summary),
      .TaskConstraints = vault::Redact(task.Description + '\n' + task.Acceptance).Text};
  for (const Run& run : runs) {
    const auto events =
        TRY(ReadEvidence(ctx, db, task.ID, run.ID).Wrap("could not read compaction evidence"));
    AddRun(history, task, run, events);
  }
  history.ErrorClasses = ReadErrorClasses(ctx, db, task.ID);
  return history;
}

}  // namespace qv::runner::compact
