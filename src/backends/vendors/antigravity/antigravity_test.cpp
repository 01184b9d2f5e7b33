/*
 * Pins the command line and environment that the Antigravity backend builds and the results it
 * reads from the program's output. Each test is a table of inputs and expected values. Output may
 * be a single JSON record or a stream of events, and text that is neither is kept as the result.
 */
#include "backends/vendors/antigravity/antigravity.h"

#include "backends/vendors/testing.h"

namespace qv::vendors {
namespace {

TEST(AntigravityTest, BuildsCommandLines) {
  // The model passed on is not the one asked for: `gemini-3.7-pro` becomes
  // `gemini-3.8-flash-high`. A new session's ID and the turn limit leave no trace in the
  // arguments, while an old session's ID follows `--conversation`. A file is made reachable
  // through its directory, so `b/1.txt` adds `b`, and extra arguments come last.
  const std::pair<CommandOpts, std::string_view> cases[] = {
      {{.Prompt = "hi", .Model = "gemini-3.7-pro", .NewSessionID = "new", .MaxTurns = 3},
       "-p|hi|--model|gemini-3.8-flash-high|--dangerously-skip-permissions|--print-timeout|180m|"
       "--output-format|json"},
      {{.Prompt = "hi",
        .Model = "gemini-pro-latest",
        .SessionID = "old",
        .StreamJSON = true,
        .AddDirs = {"a"},
        .ExtraArgs = {"--x"},
        .Files = {"b/1.txt"}},
       "-p|hi|--model|gemini-4-argon-high|--dangerously-skip-permissions|--print-timeout|180m|"
       "--output-format|stream-json|--conversation|old|--add-dir|a|--add-dir|b|--x"},
  };
  for (const auto& [opts, want] : cases) EXPECT_EQ(Join(Args(AntigravityBackend(), opts), "|"), want);
}

// In `api` mode the Gemini key is copied to ANTIGRAVITY_API_KEY unless that is already set; a
// Google key is not copied. In `max` mode the keys and the cloud project are all removed.
TEST(AntigravityTest, BuildsEnvironments) {
  ExpectEnvironments(
      AntigravityBackend(),
      {
          {{{"GEMINI_API_KEY", "g"}}, "api", {{"GEMINI_API_KEY", "g"}, {"ANTIGRAVITY_API_KEY", "g"}}},
          {{{"GEMINI_API_KEY", "g"}, {"ANTIGRAVITY_API_KEY", "a"}},
           "api",
           {{"GEMINI_API_KEY", "g"}, {"ANTIGRAVITY_API_KEY", "a"}}},
          {{{"GOOGLE_API_KEY", "g"}}, "api", {{"GOOGLE_API_KEY", "g"}}},
          {{{"GEMINI_API_KEY", "g"}, {"GOOGLE_API_KEY", "g"}, {"GOOGLE_CLOUD_PROJECT", "p"}}, "max", {}},
      });
}

// Unusable values give way to the next name for the same thing: 0 turns to `turns`, a cost of -1
// to the text `0.5`, 0 input tokens to `prompt_tokens`. An `error` beside SUCCESS is ignored. A
// record without a response becomes the result itself, as does cut-off JSON, trimmed.
TEST(AntigravityTest, ReadsTheResultRecord) {
  ExpectResults(
      AntigravityBackend(),
      {
          {R"({"conversation_id":"c","session_id":"s","response":" Done\n","result":"no","status":"SUCCESS",
           "error":"unused","num_turns":0,"turns":4,"total_cost_usd":-1,"cost_usd":"0.5","usage":{
           "inputTokens":0,"prompt_tokens":12,"outputTokens":2,"cache_write_tokens":3,"cached_tokens":4}})",
           {.Result = "Done", .CostUSD = 0.5, .NumTurns = 4, .SessionID = "c", .Usage = {12, 2, 3, 4}}},
          {R"({"session_id":"s","result":"r","status":"FAILED","error":"quota","errors":[7]})",
           {.Result = "r",
            .SessionID = "s",
            .Subtype = "FAILED",
            .Errors = {"quota", "7"},
            .Error = "quota"}},
          {R"( {"status":"CANCELLED"} )", {.Result = R"({"status":"CANCELLED"})", .Subtype = "CANCELLED"}},
          {"{\"response\":\"cut \n", {.Result = R"({"response":"cut)"}},
          {" plain \xff ", {.Result = "plain \xff"}},
      });
}

TEST(AntigravityTest, ReadsTheEventStream) {
  const std::string init = R"({"event":"init","init":{"conversation_id":"c","model":"m"}})";
  // ` Hel` and `lo` join and are trimmed to `Hello`, while the noise and the cut-off last line add
  // nothing. Only the finished agent_response counts as a turn, and its empty usage leaves the 5
  // input tokens standing.
  const std::string steps = Join(
      {
          init,
          "noise \xff",
          R"({"event":"step_update","step_update":{"text_delta":" Hel","usage":{"input_tokens":5}}})",
          R"({"event":"step_update","step_update":{"step_type":"agent_response","state":"DONE","usage":{}}})",
          R"({"event":"step_update","step_update":{"step_type":"tool","state":"DONE","text_delta":"lo"}})",
          R"({"event":"other","conversation_id":"d"})",
          R"({"event":"step_update","step_update":{"text_delta":" cu)",
      },
      "\r\n");
  const std::string last = R"({"event":"result","result":{"response":"Final","num_turns":7}})";
  // A final result event replaces the gathered text, turns and usage, but the session and model
  // stay. The session comes from the top-level `conversation_id`: with the init event alone, its
  // nested `c` is not taken.
  ExpectResults(AntigravityBackend(),
                {
                    {steps, {.Result = "Hello", .NumTurns = 1, .SessionID = "d", .Usage = {5}, .Model = "m"}},
                    {steps + "\n" + last, {.Result = "Final", .NumTurns = 7, .SessionID = "d", .Model = "m"}},
                    {init + "\n", {.Result = init, .Model = "m"}},
                    {last, {.Result = "Final", .NumTurns = 7}},
                });
}

}  // namespace
}  // namespace qv::vendors
