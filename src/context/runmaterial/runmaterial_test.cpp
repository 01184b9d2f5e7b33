/*
 * Stores run texts in a test database, reads them back page by page through ReadPage and compares
 * what each page shows. The fixture supplies one task, "K", and the tests hang runs and events on
 * it. They cover paging by character, redaction at page borders, and the refusal of requests that
 * match no material or break the bounds. Pointer needs no database, so its test does without the
 * fixture.
 */
#include "context/runmaterial/runmaterial.h"

#include <gmock/gmock.h>

#include "base/crypto.h"
#include "base/text.h"
#include "support/database.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::runmaterial {
namespace {

using test::FailsAs;
using test::Must;

class RunMaterialTest : public ::testing::Test {
 protected:
  int64_t InsertRun(std::string_view output) {
    return db_.Insert("task_runs", {{"task_id", task_}, {"claude_output", output}});
  }
  Result<Page> ReadPage(const Request& request) { return Read(Context::Background(), db_.Pool(), request); }

  test::Database db_;
  // Members are initialized in the order of their declaration, so db_ must stay above task_, whose
  // initializer already inserts a row.
  int64_t task_ = db_.InsertTask({{"task_key", "K"}});
};

TEST_F(RunMaterialTest, PagesByCharacters) {
  // "é" takes two bytes in UTF-8, so these 8001 characters are 16001 bytes, and a page cut by
  // bytes would end elsewhere.
  const std::string output = Repeat("é", 8000) + "!";
  const int64_t run = InsertRun(output);
  const Page first = Must(ReadPage({"K", run}));
  EXPECT_EQ(first.Text, Repeat("é", 8000));
  EXPECT_TRUE(first.Truncated);
  EXPECT_EQ(
      json::Encode(Must(ReadPage({.TaskKey = "K", .RunID = run, .Offset = first.NextOffset}))),
      fmt::format(R"({{"run_id":{},"field":"output","source_version":"md5:{}","text":"!","offset":8000,)"
                  R"("next_offset":8001,"total_chars":8001,"truncated":false}})",
                  run, crypto::Md5Hex(output)));
  // An offset past the end is no error: the next offset comes back as the length.
  EXPECT_EQ(Must(ReadPage({.TaskKey = "K", .RunID = run, .Offset = kMaxOffset})).NextOffset, 8001);
  EXPECT_EQ(Must(ReadPage({"K", run, "error"})).TotalChars, 0);
}

TEST_F(RunMaterialTest, NoPageShowsAnyPartOfASecret) {
  const test::ScopedSecrets secrets({{"t", "SECRET-VALUE"}});
  const int64_t run = InsertRun("ééSECRET-VALUEéé");
  // The secret fills characters 2 to 13 of 16. A one-character page inside it shows the whole
  // marker, so a page's text can be longer than its limit.
  for (int64_t offset = 0; offset < 16; ++offset) {
    EXPECT_EQ(Must(ReadPage({"K", run, "output", 0, offset, 1})).Text,
              offset < 2 || offset > 13 ? "é" : "[t]");
  }
  EXPECT_EQ(Must(ReadPage({"K", run, "output", 0, 1, 4})).Text, "é[t]");
  EXPECT_EQ(Must(ReadPage({"K", run, "output", 0, 9, 99})).Text, "[t]éé");
}

TEST_F(RunMaterialTest, NoPageShowsASecretThatAPayloadEscapes) {
  const std::string secret = "S\"E\\C<R\nET";
  const test::ScopedSecrets secrets({{"t", secret}});
  const int64_t run = InsertRun("");
  const int64_t event =
      db_.Insert("task_events", {{"task_id", task_}, {"run_id", run}, {"event_type", "quality_check"}});
  // The payload becomes a JSON string, in which the quote, backslash and newline are escaped, so a
  // search for the raw secret would not find it.
  db_.Exec("UPDATE task_events SET payload = to_jsonb($1::text)", secret);
  const Page whole = Must(ReadPage({"K", run, "quality_check", event}));
  EXPECT_EQ(whole.Text, R"("[t]")");
  // The first and last characters are the quotes of the JSON string; all between them belongs to
  // the escaped secret.
  for (int64_t offset = 1; offset < whole.TotalChars - 1; ++offset) {
    EXPECT_EQ(Must(ReadPage({"K", run, "quality_check", event, offset, 1})).Text, "[t]");
  }
}

TEST_F(RunMaterialTest, ServesOnlyWhatBelongsToTheTaskAndRun) {
  const int64_t run = InsertRun("");
  const int64_t event =
      db_.Insert("task_events", {{"task_id", task_}, {"run_id", run}, {"event_type", "quality_check"}});
  EXPECT_EQ(Must(ReadPage({"K", run, "quality_check", event})).Text, "{}");
  // In turn: an unknown task key, an unknown run, the wrong event type, and an event of another
  // run.
  for (const Request& request : std::vector<Request>{{"other", run},
                                                     {"K", int64_t{1} << 40},
                                                     {"K", run, "context_selection", event},
                                                     {"K", InsertRun(""), "quality_check", event}}) {
    EXPECT_THAT(ReadPage(request), FailsAs(db::kErrNoRows));
  }
  for (const Request& request : std::vector<Request>{{"K", 0},
                                                     {"K", run, "output", -1},
                                                     {"K", run, "output", 0, -1},
                                                     {"K", run, "output", 0, kMaxOffset + 1},
                                                     {"K", run, "output", 0, 0, 0},
                                                     {"K", run, "output", 0, 0, 8001}}) {
    EXPECT_THAT(ReadPage(request), FailsAs(kErrInvalidBounds));
  }
  EXPECT_THAT(ReadPage({"K", run, "stdout"}), FailsAs(kErrInvalidField));
}

TEST(PointerTest, EscapesKeyAndField) {
  // The key is a path segment, where "/" becomes %2F; the field is a query value, where a space
  // becomes "+".
  EXPECT_EQ(Pointer("a/b", 3, "x y", 0),
            "/internal/tasks/a%2Fb/runs/3/material?field=x+y&event_id=0&offset=0&limit=8000");
}

}  // namespace
}  // namespace qv::runmaterial
