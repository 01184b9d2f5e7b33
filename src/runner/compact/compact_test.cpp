/*
 * Runs compaction against a test database and a scripted agent. The tests insert runs and events
 * as rows, script the agent's answer, and then check the prompt it was sent, the stored summary
 * and the emitted event. The cases cover texts at and just past their caps, nested summaries, an
 * archive that throws, failures that must store nothing, and a summary stored by someone else in
 * the meantime.
 */
#include "runner/compact/compact.h"

#include <memory>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>

#include "base/crypto.h"
#include "base/text.h"
#include "runner/core/free.h"
#include "runner/testing.h"
#include "support/matchers.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

using test::FailsWith;
using test::Must;
using test::Script;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

class CompactTest : public test::RunnerFixture {
 protected:
  int64_t AddRun(json::Object columns = {}) const {
    columns.Merge({{"task_id", task_}, {"status", "failed"}});
    return db_.Insert("task_runs", columns);
  }

  void AddEvent(int64_t run, std::string_view type, const json::Object& payload) const {
    db_.Insert("task_events",
               {{"task_id", task_}, {"run_id", run}, {"event_type", type}, {"payload", payload}});
  }

  Result<CompactResult> Compact(std::string_view instructions = {}) const {
    return CompactTask(ctx_, runner_, task_, "manual", instructions);
  }

  std::string Stored() const {
    return db_.Get<std::string>("SELECT COALESCE(compacted_context, '') FROM tasks WHERE id = $1", task_);
  }

  // Initialised after the base fixture, whose db_ it needs. Each test starts with this one task
  // and no runs.
  const int64_t task_ =
      db_.InsertTask({{"task_key", "AB-1"}, {"repo_id", db_.InsertRepo()}, {"description", "Mend it"}});
};

TEST_F(CompactTest, SummarisesBoundedRedactedExcerptsOfTheNewestRuns) {
  vault::RegisterNamed("KEY", "s3cr3t-across-the-cut");
  // Fourth from the newest, so the limit of three runs keeps it out of the prompt.
  AddRun({{"claude_output", "too old to be read"}});
  // Both texts sit exactly on their caps, 2000 and 8000 characters, so neither gets an omission
  // note. The two-byte é shows that characters are counted, not bytes.
  AddRun({{"error_log", Repeat("é", 2000)}, {"claude_output", Repeat("w", 8000)}});
  AddRun({{"error_log", Repeat("x", 2001)}});
  // 5 + 21 + 7990 = 8016 characters, so the tail of 8000 starts at offset 16, inside the secret.
  // Redacting after the cut would leave the secret's last 10 characters readable.
  const std::string output = "head s3cr3t-across-the-cut" + Repeat("y", 7990);
  const int64_t newest = AddRun({{"claude_output", output}, {"attempt", 4}, {"turns", 7}});
  AddEvent(newest, "quality_check",
           {{"receipt", json::Object{{"revision", "abc"}, {"diff_fingerprint", "f1"}}}});
  AddEvent(newest, "error_classified", {{"class", "build.compile"}});
  // An event without a class must add no line to the recurring classes.
  AddEvent(newest, "error_classified", {});
  agent_.Always(Script().ClaudeSucceeds(" The summary. "));

  const CompactResult result = Must(Compact(" keep the paths "));
  const std::string prompt = agent_.Calls().at(0).Text();
  EXPECT_THAT(
      prompt,
      AllOf(HasSubstr(
                "(the 3 most recent of 4 runs, newest first)\n### Attempt 4 — failed (turns=7, 0ms, "
                "finished=running)\nError: (none)\nOutput tail:\n[Earlier output omitted]\n[KEY:secret]yyy"),
            HasSubstr(Repeat("x", 2000) + "\n[Remaining error text omitted]"),
            HasSubstr(Repeat("é", 2000) + "\nOutput tail:\nwww"),
            HasSubstr("## Recurring error classes\n- build.compile: 1 hits\n\n"), HasSubstr("keep the paths"),
            Not(HasSubstr("the-cut")), Not(HasSubstr("too old"))));
  EXPECT_EQ(Stored(), result.Summary);
  EXPECT_THAT(result.Summary, EndsWith("}\n\nThe summary."));

  const json::Value event = Events(task_, "context_compacted").at(0);
  EXPECT_EQ(event["chars_out"].Int(), result.CharsOut);
  EXPECT_EQ(event["runs_summarised"].Int(), 3);
  const json::Value& sources = event["coverage"]["sources"];
  // Output and error of three runs make six, and the quality check is the seventh;
  // error_classified events are no sources. The newest run leads: its output is 0, its error 1,
  // its event 2.
  EXPECT_EQ(sources.Items().size(), 7U);
  EXPECT_EQ(sources[0]["source_version"].String(), "md5:" + crypto::Md5Hex(output));
  EXPECT_EQ(sources[0]["provenance"]["excerpt_offset"].Int(), 16);
  EXPECT_EQ(sources[2]["provenance"]["evidence"][0]["commit_sha"].String(), "abc");
}

TEST_F(CompactTest, SummariesNestAndKeepTheirProvenance) {
  agent_.Always(Script().ClaudeSucceeds("Summary."));
  AddRun();
  const std::string first = Must(Compact(" \n")).Summary;
  EXPECT_THAT(agent_.Calls().at(0).Text(), Not(HasSubstr("Operator guidance")));
  AddRun();
  const std::string second = Must(CompactTask(ctx_, db_.Pool(), log_.Logger(), task_, "manual")).Summary;

  EXPECT_THAT(second, EndsWith("not current verification):\n" + first));
  // The block ends with a newline, so the appended text is a line of its own. It has the prefix
  // but broken JSON, and must be skipped instead of becoming a third record.
  const json::Array records =
      CompactProvenance(BuildCompactedPromptBlock(second) + "Compaction provenance: {");
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0]["total_runs"].Int(), 2);
  EXPECT_EQ(records[1]["total_runs"].Int(), 1);
  EXPECT_EQ(db_.Get("SELECT compact_count FROM tasks"), 2);
}

// One call shows both effects: the exception is only logged, and compaction goes on to the
// history, which fails for want of runs.
TEST_F(CompactTest, ACrashOfTheArchiveIsContained) {
  struct Archive : Free {
    void ArchiveTranscript(const Context&, const Runner&, int64_t, int64_t, std::string_view) override {
      throw std::runtime_error("disk on fire");
    }
  };
  runner_.Caps.SeamSet.Archive = std::make_shared<Archive>();
  EXPECT_THAT(Compact(), FailsWith("no prior runs to compact"));
  EXPECT_TRUE(log_.Contains("verbatim transcript archive panicked"));
}

TEST_F(CompactTest, FailuresStoreNothing) {
  EXPECT_THAT(CompactTask(ctx_, runner_, 999, "manual"), FailsWith("task 999 not found"));
  const int64_t run = AddRun();
  // Twelve events are the most that one run may have; the one added further down is the
  // thirteenth.
  for (int i = 0; i < 12; ++i) AddEvent(run, "verification_skipped", {});

  // The first answer fails the call. The second fills the 64000 characters alone, so the notice
  // and the coverage record push the summary over the limit.
  agent_.Once(Script().PrintErr("overloaded").Exit(1)).Once(Script().ClaudeSucceeds(Repeat("z", 64000)));
  EXPECT_THAT(Compact(), FailsWith(HasSubstr("overloaded")));
  EXPECT_EQ(Events(task_, "context_compacted").at(0)["ok"], false);
  EXPECT_THAT(Compact(), FailsWith(HasSubstr("compaction summary budget exceeded")));

  db_.Exec("UPDATE tasks SET description = repeat('d', 64000)");
  EXPECT_THAT(Compact(), FailsWith(HasSubstr("compaction source budget exceeded")));
  // The description is still too long, yet the evidence error is the one reported, because the
  // history is read before the prompt is measured.
  AddEvent(run, "context_selection", {});
  EXPECT_THAT(Compact(), FailsWith(HasSubstr("could not read compaction evidence: run 1 evidence exceeds")));
  EXPECT_EQ(Stored(), "");
}

TEST_F(CompactTest, ASummaryStoredMeanwhileIsKept) {
  AddRun();
  agent_.Always(Script().Signal("asked").AwaitRelease("answer").ClaudeSucceeds("Late."));
  // The signal comes once the agent has been asked, so the update lands after compaction has read
  // the old summary and before it stores its own.
  const std::jthread other([&] {
    agent_.AwaitSignal("asked");
    db_.Exec("UPDATE tasks SET compacted_context = 'Early.'");
    agent_.Release("answer");
  });
  EXPECT_THAT(Compact(), FailsWith("compaction changed concurrently; newer summary retained"));
  EXPECT_EQ(Stored(), "Early.");
}

}  // namespace
}  // namespace qv::runner
