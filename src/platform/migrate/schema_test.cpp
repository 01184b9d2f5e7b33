/*
 * Checks what the migration files do to a database that already has the schema, mostly by running
 * them again. A test first edits rows or takes the schema back to an older layout, then calls
 * Replay and compares what the catalogs and tables hold. Replay executes the files directly,
 * without the ledger, so that each one runs whether or not it was recorded. Together the tests
 * demand that the files can be repeated, keep the changes of operators and carry older data over.
 * The triggers, views and column widths are checked with plain statements on the same database.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "platform/db/db.h"
#include "platform/migrate/migrate.h"
#include "support/database.h"
#include "support/matchers.h"

namespace qv::migrate {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class SchemaTest : public ::testing::Test {
 protected:
  void Replay() {
    for (const EmbeddedFile& file : Files()) db_.Exec(file.Content);
  }

  std::vector<std::string> Texts(std::string_view sql) { return db_.All<std::string>(sql); }

  // The payloads that `sql` sends on `channel`.
  std::vector<std::string> Notifications(std::string_view channel, std::string_view sql) {
    db::Conn listener = test::Must(db_.Pool().Acquire(ctx_));
    // Listening must begin before `sql` runs, because PostgreSQL does not deliver earlier
    // notifications to a new listener.
    test::Must(listener.Listen(ctx_, channel));
    db_.Exec(sql);
    // Notifications arrive in the order of their commits, so once this marker is read the earlier
    // ones have been read too. It also ends the wait when `sql` sends nothing.
    db_.Exec("SELECT pg_notify($1, 'end')", channel);
    std::vector<std::string> payloads;
    while (true) {
      std::string payload = test::Must(listener.WaitForNotification(ctx_)).Payload;
      if (payload == "end") return payloads;
      payloads.push_back(payload);
    }
  }

  const Context ctx_ = Context::Background();
  test::Database db_;
};

TEST_F(SchemaTest, ReplayKeepsTheShapeAndTheOperatorsChanges) {
  // Describes constraints, indexes, triggers and the seeded rows as sorted text, so that one
  // comparison finds a lost, doubled or altered entry.
  constexpr std::string_view kState = R"(
      SELECT conrelid::regclass || ' ' || pg_get_constraintdef(oid) FROM pg_constraint
      UNION ALL SELECT indexdef FROM pg_indexes
      UNION ALL SELECT pg_get_triggerdef(oid) FROM pg_trigger WHERE NOT tgisinternal
      UNION ALL SELECT s::text FROM settings s
      UNION ALL SELECT w::text FROM workflow_templates w
      UNION ALL SELECT p::text FROM model_rotation_profiles p
      UNION ALL SELECT a::text FROM a2a_peers a
      ORDER BY 1)";
  // These are the edits an operator might make: a new setting, a template marked as customized, a
  // profile that is no longer the default and lacks its first step, and a peer of their own.
  db_.Exec(R"(
      UPDATE settings SET value = '7' WHERE key = 'max_concurrent_agents';
      UPDATE workflow_templates SET steps = '[]', customized = TRUE WHERE name = 'feature';
      UPDATE model_rotation_profiles SET is_default = FALSE, steps = steps - 0;
      INSERT INTO a2a_peers (name, slug, token_sha256, kind) VALUES ('p', 'p', 'p', 'google_oidc'))");
  // Taken after the edits, so the replay must keep them as well as the schema.
  const std::vector<std::string> before = Texts(kState);
  Replay();
  EXPECT_EQ(Texts(kState), before);
}

TEST_F(SchemaTest, ReplayRefreshesSeedsThatNobodyEdited) {
  // Here the templates are emptied without being marked as customized, and the profile differs
  // from its seed just in the model of its third step. Both count as untouched and get the current
  // seed back.
  db_.Exec(R"(
      UPDATE workflow_templates SET steps = '[]';
      UPDATE model_rotation_profiles SET steps = jsonb_set(steps, '{2,model}', '"zai-coding/glm-5.3"'))");
  Replay();
  EXPECT_THAT(Texts("SELECT name || jsonb_array_length(steps) FROM workflow_templates ORDER BY id"),
              ElementsAre("feature2", "bugfix2", "multi-review3"));
  EXPECT_THAT(Texts("SELECT steps #>> '{2,model}' FROM model_rotation_profiles"),
              ElementsAre("zai-coding/glm-5.4"));
}

TEST_F(SchemaTest, LatestRunIsTheNewestNotTheHighestAttempt) {
  // Attempt 2 is inserted first and attempt 1 after it, so a view that went by the attempt number
  // would answer "failed".
  db_.Exec("INSERT INTO task_runs (task_id, attempt, status) VALUES ($1, 2, 'failed'), ($1, 1, 'success')",
           db_.InsertTask());
  EXPECT_THAT(Texts("SELECT status FROM task_latest_run"), ElementsAre("success"));
}

TEST_F(SchemaTest, TriggersNotifyOnlyWhatListenersNeed) {
  db_.InsertTask();
  EXPECT_THAT(Notifications("task_updates", "UPDATE tasks SET title = 'new'"), IsEmpty());
  EXPECT_THAT(Notifications("task_updates", "UPDATE tasks SET status = 'queued'"),
              ElementsAre(HasSubstr(R"("new_status" : "queued")")));
  // Three statements lead to two notifications, because the change of status to "picked" is
  // silent.
  EXPECT_THAT(Notifications("ch_pgqueuer", R"(
                  DELETE FROM pgqueuer;
                  INSERT INTO pgqueuer (priority, status, entrypoint) VALUES (1, 'queued', 'e');
                  UPDATE pgqueuer SET status = 'picked')"),
              ElementsAre(HasSubstr("\"delete\""), HasSubstr("\"insert\"")));
  // PostgreSQL limits a notification to less than 8000 bytes. 4000 times "e" fits, but 4000 times
  // "é" is 8000 bytes in UTF-8, so the length must be measured in bytes, and the wide event is
  // announced without its payload.
  EXPECT_THAT(Notifications("task_events", R"(
                  INSERT INTO task_events (event_type, payload)
                  VALUES ('fits', to_jsonb(repeat('e', 4000))), ('wide', to_jsonb(repeat('é', 4000))))"),
              ElementsAre(HasSubstr("eeee"), AllOf(HasSubstr("payload_deferred"), Not(HasSubstr("é")))));
}

TEST_F(SchemaTest, SearchReadsTheOldIndexUntilAGenerationIsPublished) {
  db_.InsertRepo({{"id", 1}});
  // The generation is complete but not yet published. Its rows need the partition for the value 1
  // before they can be inserted.
  db_.Exec(R"(
      INSERT INTO corpus_chunks (repo_id, kind, path, content) VALUES (1, 'code', 'old.c', '');
      INSERT INTO corpus_generations VALUES (1, 1, 'code', '', '', '', 0, 'complete');
      CREATE TABLE corpus_generation_1 PARTITION OF corpus_generation_chunks FOR VALUES IN (1);
      INSERT INTO corpus_generation_chunks
        VALUES (1, 1, 'code', 'Src\New.c', 'c', 0, 'See qv::Up_2().', '', NULL, '{}'))");
  Replay();
  // Without a publication, search must still answer from the old table, and the replay must not
  // empty it.
  EXPECT_THAT(Texts("SELECT path FROM corpus_search_chunks"), ElementsAre("old.c"));

  db_.Exec("INSERT INTO corpus_publications VALUES (1, 'code', 1)");
  // The terms are in lower case and come from path and content, whole and in parts: "Src\New.c"
  // gives "src/new.c", "src", "new" and "c", and "qv::Up_2" gives "qv::up_2", "qv" and "up_2".
  EXPECT_THAT(
      Texts("SELECT unnest(identifier_terms) FROM corpus_search_lexical_chunks"),
      ::testing::UnorderedElementsAre("c", "new", "qv", "qv::up_2", "see", "src", "src/new.c", "up_2"));
  // Now that the repository has a published generation, a replay clears its old chunks.
  Replay();
  EXPECT_EQ(db_.Count("corpus_chunks"), 0);
  db_.Exec("DELETE FROM repos");
  // Deleting the repository also removes the chunks of its generation.
  EXPECT_EQ(db_.Count("corpus_generation_chunks"), 0);
}

TEST_F(SchemaTest, DeletingATaskOnlyStampsItsArtifacts) {
  db_.Exec(
      "INSERT INTO artifacts (task_id, logical_path, kind, sha256, size) VALUES ($1, 'a', 'file', '', 0)",
      db_.InsertTask());
  db_.Exec("DELETE FROM tasks");
  // The row outlives its task and is marked with a time of deletion.
  EXPECT_EQ(db_.Count("artifacts WHERE deleted_at IS NOT NULL"), 1);
}

TEST_F(SchemaTest, OlderMemoriesAreMovedOnce) {
  // Builds the older tables with one or two rows each: an accepted and a refused note, a fact that
  // has expired and has evidence, and a relationship to another repository.
  db_.Exec(R"(
      CREATE TABLE agent_memory AS
        SELECT id, NULL::int AS repo_id, content, admission, '[1,2]'::vector(2) AS embedding
        FROM (VALUES (1, 'kept', 'accepted'), (2, 'refused', 'rejected')) AS v (id, content, admission);
      CREATE TABLE memory_facts AS
        SELECT 1 AS id, NULL::int AS repo_id, 'api' AS subject, 'uses' AS predicate, 'REST' AS object,
               NOW() AS valid_until;
      CREATE TABLE project_relationships AS
        SELECT 1 AS id, NULL::int AS repo_id, 'code' AS kind, 'calls' AS predicate, 9 AS related_repo_id;
      CREATE TABLE memory_evidence AS SELECT 1 AS id, 1 AS fact_id, 'README' AS source)");
  Replay();
  // The second replay must not add the moved rows again.
  Replay();
  // The refused note and the expired fact arrive archived. concat_ws leaves out nulls, so a row
  // without evidence ends after its archive mark.
  EXPECT_THAT(Texts(R"(SELECT concat_ws('|', memory_type, content, archived_at IS NOT NULL,
                                        metadata #>> '{legacy_evidence,0,source}')
                       FROM repo_memories ORDER BY id)"),
              ElementsAre("note|kept|f", "note|refused|t", "fact|api uses REST|t|README",
                          "relationship|code calls repo 9|f"));
  EXPECT_EQ(db_.Count("pg_tables WHERE tablename IN ('agent_memory', 'memory_facts')"), 0);
}

TEST_F(SchemaTest, OlderLayoutsAreUpgraded) {
  // Takes the tables back to an older layout, without the check on the vendor and with a narrower
  // column for the model.
  db_.Exec(R"(
      CREATE TABLE artifact_revisions ();
      ALTER TABLE repos DROP CONSTRAINT repos_agent_vendor_chk, ALTER COLUMN claude_model TYPE VARCHAR(32))");
  // The host is GitHub.com despite the user name and the capitals, so the provider is corrected.
  // The next repository's host merely begins with github.com and must stay with gitea.
  db_.InsertRepo({{"agent_vendor", "glm"}, {"provider", "gitea"}, {"clone_url", "https://u@GitHub.com/o/r"}});
  db_.InsertRepo(
      {{"claude_model", "gpt-x"}, {"provider", "gitea"}, {"clone_url", "https://github.com.test/r"}});
  db_.InsertTask({{"input_artifacts", "[]"}});
  Replay();
  EXPECT_THAT(Texts("SELECT concat_ws('|', provider, agent_vendor, claude_model) FROM repos ORDER BY id"),
              ElementsAre("github|anthropic", "gitea|openai|gpt-x"));
  EXPECT_EQ(db_.Count("tasks WHERE input_artifacts IS NULL AND workflow_id IS NULL"), 1);
  // A name of 64 characters fits only if the replay has widened the column beyond its 32.
  EXPECT_EQ(db_.Exec("UPDATE repos SET claude_model = repeat('m', 64)"), 2);
}

TEST_F(SchemaTest, ColumnsHoldTheValuesMadeForThem) {
  // Lists columns too narrow for their values. PostgreSQL stores the length of a varchar plus 4 in
  // atttypmod, hence the subtraction. The first part measures the quoted words in the checks on a
  // single column; the second adds the length of a prefix to the width of the column that supplies
  // the rest, so "webhook:" needs 8 characters more than the trigger's name.
  constexpr std::string_view kTooNarrow = R"sql(
      WITH widths AS (SELECT attrelid::regclass || '.' || attname AS name, attrelid, attnum, atttypmod - 4 AS width
                      FROM pg_attribute WHERE atttypid = 'varchar'::regtype AND atttypmod > 0)
      SELECT w.name FROM widths w JOIN pg_constraint c ON c.conrelid = w.attrelid AND c.conkey = ARRAY[w.attnum],
           regexp_matches(pg_get_constraintdef(c.oid), $$'(\w+)'$$, 'g') AS allowed
      WHERE length(allowed[1]) > w.width
      UNION
      SELECT tag.name FROM (VALUES ('tasks.created_by', length('webhook:'), 'webhook_triggers.name'),
                                   ('tasks.created_by', length('a2a:'), 'a2a_peers.slug'),
                                   ('external_imports.source', length('azure_devops:'), 'integrations.slug')
                           ) AS tag (name, prefix, made_from)
      JOIN widths target ON target.name = tag.name JOIN widths origin ON origin.name = tag.made_from
      WHERE tag.prefix + origin.width > target.width)sql";
  EXPECT_THAT(Texts(kTooNarrow), IsEmpty());

  db_.Exec(R"(
      ALTER TABLE tasks ALTER COLUMN created_by TYPE VARCHAR(64);
      ALTER TABLE external_imports ALTER COLUMN source TYPE VARCHAR(64);
      ALTER TABLE run_evals ALTER COLUMN source TYPE VARCHAR(12))");
  // Shows that the query does find narrow columns. UNION drops repeats, so tasks.created_by counts
  // once even if both of its prefixes overflow.
  EXPECT_EQ(Texts(kTooNarrow).size(), 3);
  Replay();
  EXPECT_THAT(Texts(kTooNarrow), IsEmpty());
}

TEST_F(SchemaTest, RowsThatBreakANewerRuleDoNotFailTheFile) {
  // The first row breaks the check on the status and has no creation time, and the two keys differ
  // only in case, which the unique index forbids.
  db_.Exec(R"(
      DROP INDEX tasks_repo_key_ci_uidx;
      ALTER TABLE tasks DROP CONSTRAINT tasks_status_chk, ALTER COLUMN created_at DROP NOT NULL;
      INSERT INTO tasks (task_key, title, status, created_at)
        VALUES ('a-1', '', 'parked', NULL), ('A-1', '', 'done', NOW()))");
  Replay();
  // The replay gets through, and the check stays in place without being validated against the old
  // rows.
  EXPECT_THAT(Texts("SELECT conname FROM pg_constraint WHERE NOT convalidated"),
              ElementsAre("tasks_status_chk"));

  // This row was both the bad status and the duplicate, so the next replay can validate the check
  // and build the index.
  db_.Exec("DELETE FROM tasks WHERE task_key = 'a-1'");
  Replay();
  EXPECT_EQ(db_.Count("pg_constraint WHERE NOT convalidated"), 0);
  // The remaining key is "A-1", so the refusal shows that the index ignores case.
  EXPECT_THAT(db_.Pool().Exec(ctx_, "INSERT INTO tasks (task_key, title) VALUES ('a-1', '')"),
              test::FailsWith(HasSubstr("tasks_repo_key_ci_uidx")));
}

TEST_F(SchemaTest, OlderModelChoicesBecomeRotationProfiles) {
  // Tasks 1 to 3 name a backup vendor and differ in model and mode, task 4 has a blank model and
  // no backup, and task 5 is already done.
  db_.Exec(R"(
      INSERT INTO tasks (task_key, title, status, agent_vendor, claude_model, claude_mode, backup_vendor) VALUES
        ('1', '', 'running', 'openai', NULL, 'max', 'pi'),
        ('2', '', 'pending', 'openai', 'gpt-latest', NULL, 'pi'),
        ('3', '', 'pending', 'openai', NULL, 'api', 'pi'),
        ('4', '', 'pending', 'google', ' ', 'max', NULL),
        ('5', '', 'done', 'openai', 'gpt-latest', 'max', NULL))");
  db_.InsertRepo({{"claude_model", "sonnet"}});
  Replay();
  const std::string migrated = "Migrated: openai/gpt-latest → pi/zai-coding/glm-5.4";
  // Tasks 1 and 2 come out alike, as a missing model becomes gpt-latest and a missing mode becomes
  // "max". Task 3 is billed by "api", so it needs a profile of its own, whose name gets a suffix.
  // Task 4 falls back to the default. The LEFT JOIN keeps task 5, which has no profile and leaves
  // just the space.
  EXPECT_THAT(Texts(R"(SELECT concat(steps #>> '{0,billing}', ' ', name) FROM tasks t
                       LEFT JOIN model_rotation_profiles p ON p.id = t.rotation_profile_id ORDER BY t.id)"),
              ElementsAre("max " + migrated, "max " + migrated,
                          ::testing::StartsWith("api " + migrated + " #"), "max Default", " "));
  // The repository's "sonnet" gets no profile of its own: it is given the default one.
  EXPECT_EQ(
      db_.Count("repos r JOIN model_rotation_profiles p ON p.id = r.rotation_profile_id AND is_default"), 1);
}

}  // namespace
}  // namespace qv::migrate
