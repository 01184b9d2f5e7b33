/*
 * Runs the session search end to end against transcripts written to temporary homes of the four
 * agent programs, then checks the text helpers alone. The fixture points each program's home at a
 * folder of the test's own, and Search passes a null database pool and empty enrichment folders,
 * so results rest on the files alone. FourPrograms gives the transcripts different ages, because
 * the tests read results by position and sessions come newest first within a search. The scanner
 * program must be present for every fixture test but the one that switches it off.
 */
#include "sessions/search/search.h"

#include <string>

#include <gtest/gtest.h>

#include "backends/vendors/pi/pi.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "sessions/testing.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vault/testing.h"

namespace qv::sessions {
namespace {

using namespace test::session_ids;

// A user message in the shape of a Claude Code transcript line. The text is encoded as JSON when
// written, so quotation marks and backslashes in it reach the file escaped.
json::Object ClaudeUser(std::string_view text) {
  return {{"type", "user"}, {"message", json::Object{{"content", std::string(text)}}}};
}

class SessionSearchTest : public ::testing::Test {
 protected:
  // The body runs once all members are built, so the folders of codex_ and gemini_ exist although
  // env_ is declared before them. CLAUDE_HOME is set by claude_ itself. The disable variable is
  // cleared because a value inherited from the caller's environment could switch the scanner off.
  SessionSearchTest() {
    env_.Set("CODEX_HOME", codex_.Path());
    env_.Set("GEMINI_HOME", gemini_.Path());
    env_.Unset("QUORVANTELISK_NATIVE_DISABLE");
  }

  // `query` replaces whatever options.Query holds, so tests pass only the limits and programs they
  // care about. The refusal stays in the Result for the test that expects one; Found is for
  // searches that must succeed.
  Result<json::Object> Search(std::string_view query, SearchOptions options = {}) const {
    options.Query = std::string(query);
    return SearchSessions(Context::Background(), nullptr, log_.Logger(), {}, options);
  }
  json::Object Found(std::string_view query, SearchOptions options = {}) const {
    return test::Must(Search(query, std::move(options)));
  }

  // A transcript of each program, each naming the needle once.
  void FourPrograms() const {
    // The ages run from 40 s here down to 10 s for pi, which makes the order newest first pi,
    // gemini, codex, claude. Only claude and codex hold the quoted path, and only gemini and pi
    // hold the needle, each in another letter case.
    claude_.Transcript("p", kA, {ClaudeUser(R"(open C:\Users\me\"notes".txt now)")}, 40s);
    const std::string rollout = codex_.Write(
        fmt::format("sessions/rollout-x-{}.jsonl", kB),
        test::JsonLines(
            {json::Object{{"type", "response_item"},
                          {"payload", json::Object{{"type", "message"},
                                                   {"role", "assistant"},
                                                   {"content", R"(wrote C:\Users\me\"notes".txt)"}}}}}));
    test::Age(rollout, 30s);
    const std::string transcript = gemini_.Write(
        fmt::format("brain/{}/.system_generated/logs/transcript.jsonl", kC),
        test::JsonLines({json::Object{{"type", "USER_INPUT"}, {"content", "find the Needle here"}}}));
    test::Age(transcript, 20s);
    const std::string pi = path::Join(vendors::PiSessionDir(), fmt::format("t_{}.jsonl", kD));
    test::Must(os::MkdirAll(vendors::PiSessionDir()));
    test::Must(os::WriteFile(
        pi, test::JsonLines(
                {json::Object{{"type", "message"},
                              {"id", "1"},
                              {"message", json::Object{{"role", "user"}, {"content", "a NEEDLE in pi"}}}}})));
    test::Age(pi, 10s);
  }

  test::ScopedConfig config_;
  test::ScopedEnv env_;
  test::ClaudeFixture claude_;
  test::TempDir codex_;
  test::TempDir gemini_;
  test::LogCapture log_;
};

TEST_F(SessionSearchTest, FindsQuotesAndBackslashesInEveryProgram) {
  FourPrograms();
  // In the files this path stands with each backslash doubled and each quotation mark escaped, so
  // it is found only if the query is brought to the same form. The capitals in NOTES check that
  // letter case is ignored too.
  const json::Object found = Found(R"(C:\Users\me\"NOTES")");
  EXPECT_EQ(found["query"], R"(C:\Users\me\"NOTES")");
  EXPECT_EQ(found["sessions_matched"], 2);
  // All four sessions count as scanned, though only two of them match.
  EXPECT_EQ(found["sessions_scanned"], 4);
  EXPECT_EQ(found["truncated"], false);
  const json::Value& first = found["results"][0];
  EXPECT_EQ(first["provider"], "codex");
  EXPECT_EQ(first["session_id"], kB);
  EXPECT_EQ(first["hits"][0]["snippet"], R"(wrote C:\Users\me\"notes".txt)");
  // Offsets count in the decoded snippet, not in the escaped line: "wrote " takes 6 characters,
  // and the path up to the closing quotation mark takes 19.
  EXPECT_EQ(first["hits"][0]["match_at"], 6);
  EXPECT_EQ(first["hits"][0]["match_len"], 19);
  EXPECT_EQ(found["results"][1]["provider"], "claude");

  const json::Object needles = Found("needle");
  ASSERT_EQ(needles["sessions_matched"], 2);
  EXPECT_EQ(needles["results"][0]["provider"], "pi");
  EXPECT_EQ(needles["results"][1]["provider"], "gemini");
  EXPECT_EQ(needles["results"][1]["hits"][0]["type"], "text");
  // An empty or unknown program name among others is passed over; it neither fails the search nor
  // widens it to all four.
  EXPECT_EQ(Found("needle", {.Providers = {"pi", "", "nope"}})["sessions_matched"], 1);
}

// The programs are searched in the order asked, each once, so the hit limit stops in the first one asked.
TEST_F(SessionSearchTest, ProgramsAreSearchedInTheOrderAskedAndOnce) {
  FourPrograms();
  // Pi's transcript is the newer one, so gemini coming first here can only follow from the order
  // of the request.
  const json::Object first = Found("needle", {.Providers = {"gemini", "pi"}, .Limit = 1});
  ASSERT_EQ(first["sessions_matched"], 1);
  EXPECT_EQ(first["results"][0]["provider"], "gemini");
  EXPECT_EQ(Found("needle", {.Providers = {"pi", "gemini"}, .Limit = 1})["results"][0]["provider"], "pi");
  const json::Object twice = Found("needle", {.Providers = {"pi", "pi"}});
  // A program named twice must not have its sessions listed or counted twice.
  EXPECT_EQ(twice["sessions_scanned"], 1);
  EXPECT_EQ(twice["sessions_matched"], 1);
}

TEST_F(SessionSearchTest, ShortQueriesAndSecretsFindNothing) {
  const test::ScopedSecrets secrets({{"global/KEY", "hush-hush-secret"}});
  claude_.Transcript("p", kA, {ClaudeUser("the key is hush-hush-secret ok")});
  // Each of these trims to fewer than two characters; "é" is two bytes but one character, so the
  // length is not measured in bytes. The answer keeps its full shape, with the trimmed query, and
  // counts no session as scanned although a transcript exists.
  for (const char* query : {"x", "   ", " é "}) {
    EXPECT_EQ(Found(query), (json::Object{{"query", std::string(Trim(query))},
                                          {"results", json::Array()},
                                          {"sessions_scanned", 0},
                                          {"sessions_matched", 0},
                                          {"hit_count", 0},
                                          {"truncated", false}}))
        << query;
  }
  // The secret stands in the file but not in the text shown, and the placeholder stands in the
  // text shown but not in the file. Neither is found, since a hit needs the query in both.
  EXPECT_EQ(Found("hush-hush")["hit_count"], 0);
  // Only the redacted text is shown, and only what it shows is found.
  EXPECT_EQ(Found("[global/KEY]")["hit_count"], 0);
  const json::Object placeholder = Found("the key");
  ASSERT_EQ(placeholder["hit_count"], 1);
  EXPECT_EQ(placeholder["results"][0]["hits"][0]["snippet"], "the key is [global/KEY] ok");
}

TEST_F(SessionSearchTest, LimitsHitsPerSessionAndInAll) {
  json::Array lines;
  for (int i = 0; i < 30; ++i) lines.emplace_back(ClaudeUser(fmt::format("match {}", i)));
  // Ten seconds newer than the other session, which puts this one at results[0].
  claude_.Transcript("p", kA, lines, 50s);
  claude_.Transcript("p", kB, {ClaudeUser(std::string(200, 'x') + "match" + std::string(200, 'y'))}, 60s);

  const json::Object found = Found("MATCH");
  const json::Value& many = found["results"][0];
  EXPECT_EQ(many["hits"].Items().size(), 5U);
  // hit_count still tells all 30 matches when only the default 5 are listed, and hits_truncated
  // marks the difference.
  EXPECT_EQ(many["hit_count"], 30);
  EXPECT_EQ(many["hits_truncated"], true);
  const json::Value& hit = found["results"][1]["hits"][0];
  EXPECT_TRUE(hit["snippet"].String().starts_with("…"));
  EXPECT_TRUE(hit["snippet"].String().ends_with("…"));
  // The snippet keeps 90 of the 200 x before the match, and the leading "…" is one more character,
  // hence 91. Counted in bytes it would be 93, as "…" takes three in UTF-8.
  EXPECT_EQ(hit["match_at"], 91);

  // The limit is reached in the newer session, so the older one is never counted as scanned.
  const json::Object one = Found("match", {.Limit = 1});
  EXPECT_EQ(one["truncated"], true);
  EXPECT_EQ(one["sessions_scanned"], 1);
  EXPECT_EQ(one["sessions_matched"], 1);
}

TEST_F(SessionSearchTest, WithoutTheScannerTheSearchIsUnavailable) {
  // The variable takes either a general "yes" or a list of names parted by commas, with blanks
  // allowed around them.
  for (const char* disabled : {"yes", "other, quorvantelisk-sessions"}) {
    env_.Set("QUORVANTELISK_NATIVE_DISABLE", disabled);
    const Result<json::Object> refused = Search("anything");
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().Message(),
        "session search: the native scanner (quorvantelisk-sessions) is unavailable: not found next to the "
        "worker (or disabled by QUORVANTELISK_NATIVE_DISABLE)");
  }
}

// The needle is given in lower case already, since IndexFold lowers only the text. É and é differ
// in their second byte, which is outside A to Z, so they do not match.
TEST(SessionSearchTextTest, FoldsOnlyAsciiAndEscapesForJson) {
  EXPECT_EQ(search::IndexFold("xaBc", "abc"), 1U);
  EXPECT_EQ(search::IndexFold("é", "\xc3\x89"), std::string::npos);
  EXPECT_EQ(search::JsonStringForm("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
  // SnippetAt takes bytes and answers in characters. "wörl" starts at byte 7 and is 5 bytes long;
  // as é and ö take two bytes each, that is character 6 and 4 characters.
  const search::Snippet short_one = search::SnippetAt("héllo wörld", 7, 5);
  EXPECT_EQ(short_one.Text, "héllo wörld");
  EXPECT_EQ(short_one.MatchAt, 6);
  EXPECT_EQ(short_one.MatchLen, 4);
}

}  // namespace
}  // namespace qv::sessions
