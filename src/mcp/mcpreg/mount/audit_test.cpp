/*
 * Runs small transcripts through AuditCalls and compares the calls as rows of text. The cases
 * cover the joining of Claude calls with their results, the ways a Codex item reports failure, and
 * the redaction of inputs. Audit supplies the same servers and starting time to them all.
 */
#include "mcp/mcpreg/mount/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::mcpreg {
namespace {

using testing::ElementsAre;

std::vector<Call> Audit(std::string_view transcript) {
  // The name git begins git__hub, which tests that the longer one is tried first. As git__hub has
  // no known tools, calls to it get no class.
  const RunTools tools{
      {{"git", {{"log.all", ToolClass::kRead}, {"push", ToolClass::kWrite}}}, {"git__hub", {}}},
      {"mcp__git__push"}};
  return AuditCalls(tools, Lines(transcript), test::Must(ParseRFC3339("2026-03-01T00:00:00Z")));
}

std::string Row(const Call& call) {
  return fmt::format("{}/{} [{}]{}{} {} {}", call.Server, call.Tool, call.Class, call.Denied ? " denied" : "",
                     call.IsError ? " failed" : "", call.ResultBytes, call.InputPreview);
}

TEST(McpAuditTest, PairsClaudeCallsWithResultsAndCountsEachOnce) {
  const auto calls = Audit(R"(
    not json mcp__git__push
    {"timestamp":"2026-02-01T00:00:00.5Z","message":{"content":[{"type":"tool_use","name":"mcp__git__push"}]}}
    {"message":{"content":[{"type":"tool_use","id":"1","name":"mcp__git__log_all","input":{"n":1}}]}}
    {"message":{"content":[{"type":"tool_result","tool_use_id":"1","is_error":true,"content":"héllo"}]}}
    {"message":{"content":[{"type":"tool_use","id":"1","name":"mcp__git__log_all"}]}}
    {"timestamp":"?","message":{"content":[{"type":"tool_use","name":"mcp__git__hub__list"}]}}
    {"message":{"content":[{"type":"tool_use","name":"mcp__other__x"},{"type":"tool_use","name":"mcp__git__push"}]}})");
  // Three calls remain. The line that is not JSON, the one from February, the repeated id 1 and
  // the unknown server other add nothing. The stamp "?" cannot be read, so its line stays. log.all
  // takes the size and failure of its result, while list is denied for want of a class and push by
  // the list.
  EXPECT_THAT(Transform(calls, Row), ElementsAre(R"(git/log.all [read] failed 6 {"n":1})",
                                                 "git__hub/list [] denied 0 ", "git/push [write] denied 0 "));
}

TEST(McpAuditTest, ReadsCodexCalls) {
  const auto item = [](std::string_view rest) {
    return fmt::format(
        R"({{"type":"item.completed","item":{{"type":"mcp_tool_call","server":"git","tool":"log.all",{}}}}})"
        "\n",
        rest);
  };
  const auto calls =
      Audit(item(R"("error":null,"result":[1, 2])") + item(R"("status":"failed")") + item(R"("error":{})"));
  // A null error is no failure, but a failed status or an empty error object is. Without a result
  // the size is 0.
  EXPECT_THAT(Transform(calls, Row), ElementsAre("git/log.all [read] 5 ", "git/log.all [read] failed 0 ",
                                                 "git/log.all [read] failed 0 "));
}

TEST(McpAuditTest, APreviewHidesSecretsThatJsonEscapesAndIsCutAfterwards) {
  // The quote, the backslash and the < are all escaped in JSON, so a search of the encoded text
  // for the raw secret would miss it.
  const std::string secret = "pa\"ss\\wo<rd";
  const test::ScopedSecrets secrets({{"global/P", secret}});
  const json::Object input{{secret, json::Array{secret, Repeat("é", 1000)}}};
  const auto calls = Audit(R"({"message":{"content":[{"type":"tool_use","name":"mcp__git__push","input":)" +
                           json::Encode(input) + "}]}}");
  // The redacted opening takes 29 of the 400 characters, which leaves room for 371 of the é.
  EXPECT_EQ(calls.at(0).InputPreview, Cap(R"({"[global/P]":["[global/P]",")" + Repeat("é", 400), 400));
}

}  // namespace
}  // namespace qv::mcpreg
