/*
 * Plays Pi's side of the RPC session by hand: lines go into a `PiDialogue`, and the tests compare
 * the commands it sends, the envelope it builds and the lines it logs. The fixture opens the
 * dialogue at once, so a test starts where the first questions await answers. `Say` forgets
 * earlier commands before it feeds its lines, so what it returns was caused by those lines alone.
 * The dialogue holds `run_` by reference, which lets a test change a setting such as `MaxTurns` in
 * mid-session.
 */
#include "runner/pi/dialogue.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/config/testing.h"
#include "runner/pi/testing.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::runner {
namespace {

using test::PiAnswer;
using test::PiEvent;
using test::PiMessageEnd;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PiDialogueTest : public ::testing::Test {
 protected:
  PiDialogueTest() { dialogue_.Open(); }

  // The ids of the commands that the lines bring about.
  std::vector<std::string> Say(std::initializer_list<std::string> lines) {
    sent_.clear();
    for (const std::string& line : lines) dialogue_.Handle(line);
    return Transform(sent_, [](const json::Value& command) { return command["id"].String(); });
  }

  std::vector<std::string> Turn(std::string_view stop_reason) {
    return Say({PiMessageEnd({{"role", "assistant"}, {"stopReason", stop_reason}}), PiEvent("turn_end")});
  }

  // Whether the text was polled.
  bool Offer(std::string text) {
    // `Poll` empties `pending_`, so text that is still there afterwards shows that `Steer` did not
    // ask for it. The next offer overwrites such text.
    pending_ = std::move(text);
    dialogue_.Steer();
    return pending_.empty();
  }

  test::ScopedConfig config_;
  test::ScopedSecrets secrets_{{{"global/K", "s3cr3t-value"}}};
  std::string pending_;
  std::vector<std::string> undelivered_;
  std::vector<std::string> lines_;
  std::vector<json::Value> sent_;
  PiRun run_{.Prompt = "Do it.",
             .SessionID = "s1",
             .Poll = [this] { return std::exchange(pending_, ""); },
             .Undelivered = [this](std::string_view text) { undelivered_.emplace_back(text); },
             .Line = [this](std::string_view line) { lines_.emplace_back(line); }};
  // Declared last, so that it is destroyed before the `run_` it refers to and the `sent_` that its
  // sender fills.
  PiDialogue dialogue_{run_, [this](std::string line) { sent_.push_back(test::Must(json::Parse(line))); }};
};

TEST_F(PiDialogueTest, BooksWhatTheSessionGrewBy) {
  // The output count is 7 at both ends, so its growth is 0.
  const auto stats = [](std::string_view id, int input, int read, int written, double cost) {
    const json::Object tokens{{"input", input}, {"output", 7}, {"cacheRead", read}, {"cacheWrite", written}};
    return PiAnswer(id, {{"tokens", tokens}, {"cost", cost}});
  };
  // The answer about the state is not enough: the prompt waits until the stats have been answered
  // too.
  EXPECT_THAT(Say({"not JSON", "[1]", PiAnswer("state")}), IsEmpty());
  EXPECT_THAT(Say({stats("stats-start", 10, 50, 1, 1), PiAnswer("state")}), ElementsAre("prompt"));
  EXPECT_EQ(sent_[0]["message"], "Do it.");

  // Only text parts that have a text make up the result, one to a line: "a" and "b" give "a\nb".
  const json::Raw parts{
      R"([{"type": "text", "text": "a"}, {"type": "thinking", "text": "x"}, {"type": "text"},
                            {"type": "text", "text": "b"}])"};
  // The second message names no provider or model, and `p/m` from the first one stays. The early
  // error does not stay, and the tool result does not replace the assistant's text.
  Say({PiMessageEnd({{"role", "assistant"}, {"provider", "p"}, {"model", "m"}, {"errorMessage", "early"}}),
       PiMessageEnd({{"role", "assistant"}, {"content", parts}, {"stopReason", "stop"}}),
       PiMessageEnd({{"role", "toolResult"}, {"content", "no"}}), PiEvent("turn_end")});
  // The second `agent_settled` sends nothing. The closing stats are asked for only once
  // `clear-final` is answered.
  EXPECT_THAT(Say({PiEvent("agent_settled"), PiEvent("agent_settled"), PiAnswer("clear-final")}),
              ElementsAre("clear-final", "stats-end"));
  EXPECT_FALSE(dialogue_.Finished());
  Say({stats("stats-end", 30, 40, 4, 1.5)});
  EXPECT_TRUE(dialogue_.Finished());
  // What is booked is the end less the start: 30 - 10 = 20 input tokens, 4 - 1 = 3 written to the
  // cache, and 1.5 - 1 = 0.5 in cost. Cache reads fell from 50 to 40 and are booked as 0, not as
  // -10.
  EXPECT_EQ(json::Encode(dialogue_.Envelope()),
            R"({"result":"a\nb","stop_reason":"stop","turns":1,"session_id":"s1","cost_usd":0.5,"usage":)"
            R"({"input_tokens":20,"output_tokens":0,"cache_creation_input_tokens":3,)"
            R"("cache_read_input_tokens":0},"model":"p/m"})");
}

TEST_F(PiDialogueTest, RunsUnbookedWithoutStartStats) {
  // This bare response counts as a failed answer, yet it is an answer, so the prompt still goes
  // out.
  EXPECT_THAT(Say({R"({"type": "response", "id": "stats-start", "data": {}})", PiAnswer("state")}),
              ElementsAre("prompt"));
  // A cost of 9 with nothing to subtract from it could include earlier attempts, so none of it is
  // booked.
  Say({PiEvent("agent_settled"), PiAnswer("clear-final"), PiAnswer("stats-end", {{"cost", 9}})});
  EXPECT_TRUE(dialogue_.Finished());
  EXPECT_EQ(dialogue_.Envelope().CostUSD, 0);
  EXPECT_THAT(lines_,
              ElementsAre("[pi] session stats unavailable: this attempt's tokens and cost are not booked"));
}

TEST_F(PiDialogueTest, FailsWhenNoRunStarts) {
  // An empty session is a lost one only for a run that resumes; a fresh run starts with no
  // messages.
  run_.Resume = true;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {PiAnswer("state", {{"messageCount", 0}}),
       "session_lost|the Pi session could not be reopened from this folder"},
      {PiAnswer("prompt", {{"disposition", "handled"}}), "|Pi handled the prompt without starting a run"},
      {R"({"type": "response", "id": "prompt", "error": "no model"})", "|no model"},
      {R"({"type": "response", "id": "prompt"})", "|Pi rejected the prompt"},
  };
  for (const auto& [line, want] : cases) {
    std::vector<std::string> sent;
    // Each case finishes its dialogue, so each needs a new one.
    PiDialogue dialogue(run_, [&sent](const std::string& command) {
      sent.push_back(test::Must(json::Parse(command))["id"].String());
    });
    dialogue.Open();
    dialogue.Handle(PiAnswer("stats-start"));
    const bool lost = line.contains(R"("id":"state")");
    // The other cases need a good answer about the state first, or the prompt that they answer
    // would never be sent.
    if (!lost) dialogue.Handle(PiAnswer("state", {{"messageCount", 1}}));
    dialogue.Handle(line);
    EXPECT_TRUE(dialogue.Finished()) << line;
    EXPECT_EQ(dialogue.Envelope().Subtype + "|" + dialogue.Envelope().ErrorMessage, want);
    EXPECT_EQ(std::ranges::count(sent, "prompt"), lost ? 0 : 1) << line;
  }
}

TEST_F(PiDialogueTest, OnlyTheFirstAnswerToACommandCounts) {
  run_.Resume = true;
  const json::Object stats{{"tokens", json::Object{{"input", 10}}}, {"cost", 1}};
  // The run resumes, so the second answer below, with a `messageCount` of 0, would end it as lost
  // if it counted.
  Say({PiAnswer("stats-start", stats), PiAnswer("state", {{"messageCount", 1}}), PiAnswer("prompt"),
       PiEvent("agent_start")});
  // Second answers, and answers to what was not asked yet.
  EXPECT_THAT(Say({PiAnswer("stats-start"), PiAnswer("state", {{"messageCount", 0}}),
                   PiAnswer("prompt", {{"disposition", "handled"}}), PiAnswer("clear-final"),
                   PiAnswer("stats-end", {{"cost", 5}})}),
              IsEmpty());
  EXPECT_FALSE(dialogue_.Finished());
  EXPECT_EQ(dialogue_.Envelope().Subtype + dialogue_.Envelope().ErrorMessage, "");

  EXPECT_THAT(Say({PiEvent("agent_settled"), PiAnswer("clear-final"), PiAnswer("clear-final")}),
              ElementsAre("clear-final", "stats-end"));
  Say({PiAnswer("stats-end", {{"tokens", json::Object{{"input", 15}}}, {"cost", 3}})});
  EXPECT_TRUE(dialogue_.Finished());
  // The early `stats-end` with a cost of 5 left no trace: 3 - 1 = 2, and 15 - 10 = 5 tokens.
  EXPECT_EQ(dialogue_.Envelope().CostUSD, 2);
  EXPECT_EQ(dialogue_.Envelope().Usage.InputTokens, 5);
}

TEST_F(PiDialogueTest, TurnLimitStopsOnlyAnAgentThatWantsMore) {
  Say({PiEvent("agent_start")});
  EXPECT_THAT(Turn("toolUse"), IsEmpty());  // No limit yet.
  run_.MaxTurns = 3;
  EXPECT_THAT(Turn("toolUse"), IsEmpty());
  // The third turn reaches the limit of 3, but the agent stops by itself, so there is nothing to
  // abort. The fourth wants another tool and is over the limit, hence "after 4 turns" below.
  EXPECT_THAT(Turn("stop"), IsEmpty());
  EXPECT_THAT(Turn("toolUse"), ElementsAre("clear-abort"));
  EXPECT_FALSE(Offer("too late"));
  // The abort waits until Pi has answered the request to clear its queue.
  EXPECT_THAT(Say({PiAnswer("clear-abort")}), ElementsAre("abort"));
  EXPECT_THAT(Turn("toolUse"), IsEmpty());
  EXPECT_EQ(dialogue_.Envelope().Subtype, "error_max_turns");
  EXPECT_EQ(dialogue_.Envelope().ErrorMessage, "turn limit reached after 4 turns");
}

TEST_F(PiDialogueTest, EverySteeringMessageIsDeliveredOrHandedBack) {
  const auto user = [](std::string_view text) { return PiMessageEnd({{"role", "user"}, {"content", text}}); };
  EXPECT_FALSE(Offer("too early"));
  Say({PiEvent("agent_start")});
  // The blank text is polled but not sent and takes no number, so "queued" is `steer-6` and the
  // next message `steer-7`.
  for (const char* text : {"oldest", "dropped", "exact", "handled", "refused", " ", "queued"}) Offer(text);
  Offer("s3cr3t-value in " + config_.Root().Path());
  EXPECT_EQ(json::Encode(sent_.back()),
            R"({"id":"steer-7","message":"[global/K] in [Agent-Root]","type":"steer"})");

  // The prompt's own echo delivers no steering message. "exact" matches `steer-3`, and
  // "rewritten", which matches none, is credited to the oldest one waiting. A text that comes back
  // from Pi's queue and is not the operator's, "foreign", is handed on as well. `steer-6` is
  // accepted too late to arrive, and `steer-7` is never answered.
  Say({PiAnswer("steer-1"), PiAnswer("steer-2"), PiAnswer("steer-3"), PiAnswer("steer-99"),
       PiAnswer("steer-4", {{"disposition", "handled"}}), R"({"type": "response", "id": "steer-5"})",
       user("Do it."), user("exact"), user("rewritten"), PiEvent("agent_settled"),
       PiAnswer("clear-final", {{"steering", json::Array{"foreign", "DROPPED"}}}), PiAnswer("steer-6"),
       PiEvent("agent_end")});
  EXPECT_FALSE(Offer("while idle"));

  dialogue_.ReportUndelivered();
  EXPECT_THAT(
      undelivered_,
      ElementsAre("handled\n\nrefused\n\nforeign\n\ndropped\n\nqueued\n\n[global/K] in [Agent-Root]"));
  EXPECT_THAT(lines_,
              ElementsAre("[steer] operator message delivered to the agent",
                          "[steer] operator message delivered to the agent",
                          "[steer] 6 operator message(s) not delivered, carried to the next attempt"));
}

TEST_F(PiDialogueTest, DismissesDialogsButNotNotices) {
  EXPECT_THAT(
      Say({R"({"type": "extension_ui_request", "id": "n", "method": "notify"})",
           R"({"type": "extension_ui_request", "id": "c", "method": "confirm", "title": [1], "message": "?"})"}),
      ElementsAre("c"));
  // Pi waits for the answer to a dialog, so it gets a cancellation; a notice expects none.
  EXPECT_EQ(json::Encode(sent_.at(0)), R"({"cancelled":true,"id":"c","type":"extension_ui_response"})");
  EXPECT_THAT(lines_, ElementsAre(R"([pi] dismissed extension dialog confirm "[1]")"));
}

TEST_F(PiDialogueTest, SecretAcrossACutIsHidden) {
  // Each lead puts the secret across the cut: 1995 + 5 and 195 + 5 characters make 2000 and 200,
  // and for the tool's arguments the opening quote is the 200th. Masking has to come before
  // cutting, or "s3cr3" would be logged. "é" takes two bytes, which shows that characters are
  // counted.
  const auto text = [](size_t lead) { return Repeat("é", lead) + "s3cr3t-value"; };
  Say({PiMessageEnd({{"role", "assistant"}, {"content", text(1995)}}),
       json::Encode(
           json::Object{{"type", "tool_execution_start"}, {"toolName", "bash"}, {"args", text(194)}}),
       json::Encode(
           json::Object{{"type", "extension_ui_request"}, {"method", "input"}, {"title", text(195)}})});
  EXPECT_THAT(lines_, ElementsAre(Repeat("é", 1995) + "[glob", "[tool] bash \"" + Repeat("é", 194) + "[glob",
                                  "[pi] dismissed extension dialog input \"" + Repeat("é", 195) + "[glob\""));
}

}  // namespace
}  // namespace qv::runner
