/*
 * Feeds both parsers hand-made logs and compares the calls they give. Line, Use and Failure build
 * transcript lines, which ParseLines serves to the Claude parser through a real LineReader, while
 * Codex streams go in as one text. The cases cover the date filter, the matching of failures to
 * calls, the reader's line limit and the redaction of secrets that lie across the cut.
 */
#include "modelevals/tool_stream.h"

#include <gmock/gmock.h>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::modelevals {
namespace {

using ::testing::ElementsAre;

// Hands out `lines` one at a time, `rounds` times over, so that no whole transcript ever exists.
ToolFacts ParseLines(const std::vector<std::string>& lines, std::optional<Time> since = {},
                     size_t rounds = 1) {
  size_t served = 0;
  std::string pending;
  os::LineReader reader(
      [&](std::span<char> buffer) -> Result<size_t> {
        // The next line is loaded only when the last is fully handed out, since the buffer may be
        // smaller than a line. With nothing left the callback returns 0, which ends the input.
        if (pending.empty() && served < lines.size() * rounds) {
          pending = lines[served++ % lines.size()] + '\n';
        }
        const size_t size = pending.copy(buffer.data(), buffer.size());
        pending.erase(0, size);
        return size;
      },
      /*max_line=*/4096);
  return ParseClaudeTranscript(reader, since);
}

std::string Line(const json::Object& block, std::string_view timestamp = "") {
  return json::Encode(
      json::Object{{"timestamp", timestamp}, {"message", json::Object{{"content", json::Array{block}}}}});
}

std::string Use(std::string_view id, std::string_view name, std::string_view input,
                std::string_view timestamp = "") {
  // Raw JSON keeps key order and spacing as written, so a test can show that the parser evens them
  // out.
  return Line({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::Raw{std::string(input)}}},
              timestamp);
}

std::string Failure(std::string_view id, std::string_view timestamp = "") {
  return Line({{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", true}}, timestamp);
}

TEST(ToolStreamTest, ReadsClaudeCallsOfThisTurn) {
  const char* earlier = "2026-03-01T11:59:59.5Z";
  // Call "a" stays without error: one failure comes before the call and the other is dated before
  // the turn. The unreadable date "yesterday" does not exclude "b", "Run" is not a known shell
  // tool, and an array as input gives "null".
  const ToolFacts facts = ParseLines(
      {Use("old", "Edit", "{}", earlier), "not json", R"({"message": {"content": "hi"}})", Failure("a"),
       Use("a", "Edit", R"({"z": 1, "a": "<"})", "2026-03-01T12:00:00Z"), Failure("a", earlier),
       Use("b", "Bash", R"({"command": "npm test"})", "yesterday"), Failure("b"),
       Use("c", "Run", R"({"command": "npm test"})"), Use("", "Read", "[1]"), Failure("")},
      test::Must(ParseRFC3339("2026-03-01T12:00:00Z")));
  EXPECT_THAT(facts.Calls,
              ElementsAre(ToolCall{"Edit", R"({"a":"\u003c","z":1})", false, true},
                          ToolCall{"Bash", R"({"command":"npm test"})", true, false, true},
                          ToolCall{"Run", R"({"command":"npm test"})"}, ToolCall{"Read", "null"}));
}

TEST(ToolStreamTest, StreamsATranscriptUpToAnOverlongLine) {
  const std::string chatter = Line({{"type", "text"}, {"text", Repeat("x", 3000)}});
  // Each of the 500 rounds reuses the ID "a", and its failure must mark the newest call, which
  // makes 500 errors.
  EXPECT_EQ(ParseLines({chatter, chatter, Use("a", "Edit", "{}"), Failure("a")}, {}, 500).Errors(), 500);
  // The 5000 characters exceed the reader's limit of 4096, so reading stops there and "b" is not
  // seen.
  EXPECT_EQ(ParseLines({Use("a", "Edit", "{}"), Repeat("x", 5000), Use("b", "Edit", "{}")}).Calls.size(), 1u);
}

TEST(ToolStreamTest, ReadsCompletedCodexItems) {
  // The cut leaves the 400 letters and drops "ctest", yet the call must still count as a test run.
  const std::string long_command = Repeat("é", 400) + " && ctest";
  const ToolFacts facts = ParseCodexStream(R"(banner
{"type": "item.started", "item": {"type": "command_execution", "command": "ls"}}
{"type": "item_completed", "item": {"type": "command_execution", "command": "ls", "exit_code": 2}}
{"type": "item.completed", "item": {"type": "file_change", "changes": [{"path": "a"}], "status": "failed"}}
{"type": "item.completed", "item": {"type": "mcp_tool_call", "tool": "edit_file"}}
{"type": "item.completed", "item": {"type": "agent_message"}}
{"type": "item.completed", "item": null}
{"type": "item.completed", "item": {"type": "command_execution", "exit_code": null, "command": ")" +
                                           long_command + "\"}}");
  EXPECT_THAT(facts.Calls, ElementsAre(ToolCall{"command_execution", "ls", true},
                                       ToolCall{"file_change", R"([{"path":"a"}])", true, true},
                                       ToolCall{"mcp:edit_file", ""},
                                       ToolCall{"command_execution", Repeat("é", 400), false, false, true}));
}

TEST(ToolStreamTest, RedactsArgumentsBeforeEncodingAndCutting) {
  const std::string secret = "hunter<2>&\"quoted\"-0123456789";
  const test::ScopedSecrets secrets({{"global/KEY", secret}});
  // The secret starts after 380 characters and is 29 long, so cutting at 400 before redacting
  // would leave part of it in the text.
  const std::string across_the_cut = Repeat("x", 380) + secret;

  const ToolFacts claude =
      ParseLines({Use("a", "Bash", json::Encode(json::Object{{secret, json::Array{secret}}})),
                  Use("b", "Bash", json::Encode(json::Object{{"c", across_the_cut}}))});
  EXPECT_EQ(claude.Calls.at(0).Args, R"({"[global/KEY]":["[global/KEY]"]})");
  // With the placeholder's 12 characters the text is 6 + 380 + 12 + 2 = 400 long, which just fits
  // the limit.
  EXPECT_EQ(claude.Calls.at(1).Args, R"({"c":")" + Repeat("x", 380) + R"([global/KEY]"})");

  const json::Object item{{"type", "command_execution"}, {"command", across_the_cut}};
  const ToolFacts codex =
      ParseCodexStream(json::Encode(json::Object{{"type", "item.completed"}, {"item", item}}));
  EXPECT_EQ(codex.Calls.at(0).Args, Repeat("x", 380) + "[global/KEY]");
}

}  // namespace
}  // namespace qv::modelevals
