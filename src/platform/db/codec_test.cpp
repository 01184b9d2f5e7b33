/*
 * Sends values through a live PostgreSQL database and checks what comes back. On the way out
 * ToParam turns a C++ value into text, the server parses it under the type the SQL gives it, and
 * FromCell reads the server's answer into the expected type. The tests therefore cover both
 * directions at once, along with the server's own formatting. Cases that must fail go to the pool
 * directly, so that the error can be examined.
 */
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "platform/db/db.h"
#include "support/database.h"
#include "support/matchers.h"

namespace qv::db {
namespace {

using namespace std::string_literals;
using test::FailsWith;
using testing::ElementsAre;
using testing::HasSubstr;

// Having Fields, it is a JSON object when it fills one column, and a row of two columns when it is
// the row type itself.
struct Step {
  std::string Name;
  int Tries = 0;

  bool operator==(const Step&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("tries", self.Tries);
  }
};

enum class Side { kLeft, kRight };

// ToParam finds this overload and sends its text, so kRight travels as "right".
std::string_view ToJSON(Side side) { return side == Side::kLeft ? "left" : "right"; }

// FromCell calls this with the cell's text, after it has refused NULL. Any text but "left" reads
// as kRight.
Status FromJSON(const json::Value& value, Side& side) {
  side = value.String() == "left" ? Side::kLeft : Side::kRight;
  return {};
}

class DbCodecTest : public testing::Test {
 protected:
  // T serves as both parameter and result type. The cast makes the server parse the parameter as
  // that type instead of handing the text back unread. The type is pasted into the SQL, so pass a
  // literal.
  template <class T>
  void ExpectRoundTrip(std::string_view type, const T& value) {
    EXPECT_EQ(db_.Get<T>(fmt::format("SELECT $1::{}", type), value), value) << type;
  }

  const Context ctx_ = Context::Background();
  test::Database db_{test::Database::kEmpty};
};

TEST_F(DbCodecTest, ValuesComeBackAsTheyWent) {
  ExpectRoundTrip("boolean", true);
  ExpectRoundTrip("bigint", std::numeric_limits<int64_t>::min());
  // The sum is 0.30000000000000004, which survives only if all 17 significant digits are written.
  ExpectRoundTrip("float8", 0.1 + 0.2);
  ExpectRoundTrip("text", "it's \\ \"é\" $1"s);
  ExpectRoundTrip("text", Side::kRight);
  // An empty text must stay apart from NULL: ToParam gives it a Text that is present but empty.
  ExpectRoundTrip("text", std::optional(""s));
  ExpectRoundTrip("timestamptz", std::optional<Time>());
  ExpectRoundTrip("interval", Duration(-49h - 1us));
  // The s suffix keeps the leading NUL, so this is four bytes, among them one that is not valid
  // UTF-8.
  ExpectRoundTrip("bytea", Bytes{"\0\xff\\x"s});
  // These elements must be quoted in an array's text form: a bare NULL would be a null element,
  // and a bare comma would split one element in two.
  ExpectRoundTrip("text[]", std::vector<std::string>{"", "NULL", "a,b", "{\"\\}", " "});
  ExpectRoundTrip("text[]", std::vector<std::string>{});
  ExpectRoundTrip("int[]", std::vector<std::optional<int>>{1, std::nullopt, -3});
  // FromArrayCell adds items with insert at end(), which sets accept as well as vectors.
  ExpectRoundTrip("bigint[]", std::set<int64_t>{1, 2});
  ExpectRoundTrip("jsonb", json::Value(json::Object{{"a", json::Array{1, "<", nullptr}}}));
  ExpectRoundTrip("jsonb", std::vector<Step>{{"build", 2}});
  ExpectRoundTrip("jsonb", std::map<std::string, int>{{"a", 1}});
  ExpectRoundTrip("json", json::Raw{"{\"b\": 1.50}"});
  // An empty Raw is sent as NULL and must read back as empty.
  ExpectRoundTrip("jsonb", json::Raw{});
  // Decimal(15, 1) is 1.5. The server pads it to the column's four places, and reading keeps them.
  EXPECT_EQ(db_.Get<Decimal>("SELECT $1::numeric(10,4)", Decimal(15, 1)).String(), "1.5000");
  // Without AsJSON the list would be sent as an array, {"a"}, which is not JSON. The jsonb cell
  // then makes FromArrayCell decode JSON instead of splitting an array.
  EXPECT_THAT(db_.Get<std::vector<std::string>>("SELECT $1::jsonb", AsJSON(std::vector{"a"s})),
              ElementsAre("a"));
}

TEST_F(DbCodecTest, TimesDoNotDependOnTheServersZoneOrStyles) {
  for (const char* setting :
       {"TimeZone = 'Asia/Kolkata'", "DateStyle = German", "IntervalStyle = iso_8601"}) {
    db_.Exec(fmt::format("ALTER DATABASE {} SET {}", db_.Name(), setting));
  }
  const Time time = *ParseRFC3339("2026-03-01T23:05:00.25Z");
  const Time midnight = *ParseRFC3339("2026-03-01T00:00:00Z");
  // Settings made with ALTER DATABASE reach only sessions that start later, hence a new pool.
  const auto row = test::OpenPool(db_.URL())->QueryOne<std::tuple<Time, Time, Time, Duration>>(
      ctx_, "SELECT $1 - $2, $1 AT TIME ZONE 'UTC', date '2026-03-01', interval '1 month -2 days 3 hours'",
      time, 90s);
  // The month counts as 30 days, so 1 month -2 days 3 hours is 28 days and 3 hours. The timestamp
  // and the date carry no zone and are read as UTC.
  EXPECT_THAT(row, test::IsOkAnd(testing::FieldsAre(time - 90s, time, midnight, 28 * 24h + 3h)));
  ExpectRoundTrip("timestamptz", time);
}

TEST_F(DbCodecTest, RowsAreReadByPosition) {
  struct Job {
    int64_t ID = 0;
    std::optional<std::string> Owner;
    Step Next;
    json::Value Extra;
    std::vector<int> Needs;
    Decimal Cost;
  };
  const auto job = db_.Get<Job>(R"(SELECT 7, NULL, '{"name": "x"}'::jsonb, '[1]'::jsonb, ARRAY[4, 5], 0.50)");
  // The JSON for Next has no "tries", which leaves the default 0. Decimals compare by value, so
  // 0.50 equals Decimal(5, 1).
  EXPECT_THAT(job, testing::FieldsAre(7, std::nullopt, Step{"x"}, json::Value(json::Array{1}),
                                      ElementsAre(4, 5), Decimal(5, 1)));
  EXPECT_EQ(db_.Get<Step>("SELECT 'x', 2"), (Step{"x", 2}));
  // The wrapper makes Step a single JSON column; a bare Step would ask for two columns, as above.
  EXPECT_EQ(db_.Get<JSON<Step>>("SELECT $1::jsonb", Step{"x", 2}).Value, (Step{"x", 2}));

  Params params;
  // Add returns "$1" here and "$2" below. The filter leaves 2 and 3, for which n > 2 is false and
  // true.
  std::string sql =
      "SELECT n > 2 FROM generate_series(1, 9) n WHERE n = ANY(" + params.Add(std::vector{2, 3, 4});
  sql += ") AND n <> " + params.Add(4);
  EXPECT_THAT(db_.All<bool>(sql, params), ElementsAre(false, true));
}

TEST_F(DbCodecTest, AValueThatDoesNotFitIsAnError) {
  Pool& pool = db_.Pool();
  EXPECT_THAT(pool.QueryOne<std::string>(ctx_, "SELECT NULL AS title"),
              FailsWith("read column \"title\": the value is NULL"));
  // The literal is above 2147483647, the limit FromCell passes to ParseInteger for an int.
  EXPECT_THAT(pool.QueryOne<int>(ctx_, "SELECT 3000000000"), FailsWith(HasSubstr("out of range")));
  EXPECT_THAT(pool.QueryOne<int>(ctx_, "SELECT 1.5"), FailsWith(HasSubstr("not an integer")));
  EXPECT_THAT(pool.QueryOne<Step>(ctx_, "SELECT 'x'"), FailsWith("cannot read 1 columns into 2 values"));
  EXPECT_THAT(pool.QueryOne<int>(ctx_, "SELECT 1 WHERE false"), test::FailsAs(kErrNoRows));
  EXPECT_THAT(pool.QueryOptional<int>(ctx_, "SELECT 1 WHERE false"), test::IsOkAnd(std::nullopt));
}

TEST_F(DbCodecTest, WhatTheServerWouldRefuseIsReplaced) {
  // Four bytes: a, NUL, b and 0xff. PostgreSQL text can hold neither the NUL nor the stray 0xff,
  // so each becomes one U+FFFD.
  const std::string dirty = "a\0b\xff"s;
  EXPECT_EQ(db_.Get<std::string>("SELECT $1::text", dirty), "a\uFFFDb\uFFFD");
  EXPECT_EQ(db_.Get<std::string>("SELECT ($1::text[])[1]", std::vector{dirty}), "a\uFFFDb\uFFFD");
  EXPECT_EQ(db_.Get<std::string>("SELECT $1::jsonb ->> 'k'", json::Object{{"k", dirty}}), "a\uFFFDb\uFFFD");

  // jsonb refuses an escaped NUL and a lone surrogate, so these are replaced. The valid pair stays
  // an emoji, and the doubled backslash is a literal one followed by plain u0000, which must not
  // be touched.
  const std::string escapes = R"(["\u0000 \ud83d \ud83d\ude00 \\u0000"])";
  EXPECT_EQ(db_.Get<std::string>("SELECT $1::jsonb ->> 0", escapes), "\uFFFD \uFFFD 😀 \\u0000");
  // As text the same parameter keeps its escapes, so the replacement has to depend on the type the
  // server expects.
  EXPECT_EQ(db_.Get<std::string>("SELECT $1::text", escapes), escapes);
}

TEST_F(DbCodecTest, VectorsAreStoredAndCompared) {
  db_.Exec("CREATE EXTENSION vector; CREATE TABLE points (at vector(3))");
  const std::vector<float> east = {1, 0.1f, 1e-7f};
  const std::vector<float> north = {0, 1, 0};
  const std::vector<float> query = {0.9f, 0.2f, 0};
  // Vector only views the floats, so the lists are named variables that outlive the call.
  db_.Exec("INSERT INTO points VALUES ($1), ($2)", Vector{north}, Vector{east});
  // The operator is cosine distance: about 0.007 for east and 0.78 for north, so the order is the
  // reverse of the insertion. A vector's text starts with "[", which FromArrayCell reads as JSON.
  EXPECT_THAT(db_.All<std::vector<float>>("SELECT at FROM points ORDER BY at <=> $1", Vector{query}),
              ElementsAre(east, north));
}

}  // namespace
}  // namespace qv::db
