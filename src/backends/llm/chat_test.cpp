/*
 * Runs whole chat turns against a fake HTTP server and a scripted agent program, then compares the
 * emitted events and the requests sent. StreamCases pairs each vendor's canned stream with the
 * events and the request it must give. Chat sends the same messages every time, which is why the
 * expected bodies can be constants. The fixture sets up keys, a stored secret and the fake server,
 * and single tests override just the setting they are about.
 */
#include "backends/llm/chat.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/llm/testing.h"
#include "base/collections.h"
#include "base/text.h"
#include "platform/config/testing.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::llm {
namespace {

using Events = std::vector<ChatStreamEvent>;
using test::InPieces;
using test::Then;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Covers a frame named by its "event:" line and others named by the "type" in their data, a
// comment, data that is not JSON, and tool input cut in two. The last frame spreads its JSON over
// two data lines, one without a space after the colon, and has no blank line after it, so it must
// be handled when the stream ends.
constexpr std::string_view kAnthropicStream = R"(event: message_start
data: {"message":{"usage":{"input_tokens":7}}}

: comment
data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"hé"}}

data: not json

data: {"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}

data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"ls"}}

data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}}

data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":":1}"}}

data: {"type":"content_block_stop","index":1}

event: message_delta
data: {"delta":{"stop_reason":"tool_use"},
data:"usage":{"output_tokens":3}})";

// Tool call 1 opens before call 0 and gets its arguments in two pieces, with the second piece
// sharing a chunk with call 0. The counts come after the finish reason, in a chunk without
// choices, and a null "usage" precedes them. Text after [DONE] must not reach the answer.
constexpr std::string_view kOpenAIStream = R"(data: {"choices":[{"delta":{"content":"hé"}}]}

data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"t","function":{"name":"ls","arguments":"{\"a\""}}]}}]}

data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}},{"index":0,"id":"u"}]}}]}

data: {"choices":[{"finish_reason":"tool_calls"}],"usage":null}

data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}}

data: [DONE]

data: {"choices":[{"delta":{"content":"late"}}]}

)";

// The final chunk carries an empty "usageMetadata", which must not wipe the counts 7 and 3 from
// the chunk before it. The function call has no id.
constexpr std::string_view kGoogleStream =
    R"(data: {"candidates":[{"content":{"parts":[{"text":"hé"},{"text":"hm","thought":true}]}}]}

data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"ls","args":{"a":1}}}]}}]}

data: {"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3}}

data: {"candidates":[{"finishReason":"MAX_TOKENS"}],"usageMetadata":{}}

)";

struct StreamCase {
  std::string Vendor;
  std::string_view Stream;
  Events Want;  // After the start.
  // The path and query that the fake server must have received.
  std::string_view Target;
  std::string_view Body;
};

std::vector<StreamCase> StreamCases() {
  const ChatStreamEvent text = TextDeltaEvent("hé");
  const ChatStreamEvent call = ToolCallEvent("t", "ls", {{"a", 1}});
  const ChatStreamEvent usage = UsageEvent({.Input = 7, .Output = 3});
  // Calls are expected in the order they opened, "t" before "u", not by index. Call "u" never got
  // a name or arguments, so it arrives with an empty name and an empty input.
  const Events openai{text, call, ToolCallEvent("u", "", {}), usage, DoneEvent("tool_calls", "hé")};
  // Pi shares this body with OpenAI. The message with a blank role is sent as "user", and the
  // stored secret's value appears as its placeholder.
  constexpr std::string_view kOpenAIBody = R"({"model":"m","max_tokens":4096,"stream":true,
      "stream_options":{"include_usage":true},"messages":[{"role":"system","content":"[global/TOKEN]"},
      {"role":"assistant","content":"z"},{"role":"user","content":" a"},{"role":"user","content":"[global/TOKEN]"}]})";
  // Anthropic's body drops the leading assistant message and joins the two user messages into one,
  // while the other bodies keep all three messages apart. The limit of 4096 comes from the
  // default, as Chat sets no MaxTokens.
  return {
      {"anthropic",
       kAnthropicStream,
       {text, ThinkingDeltaEvent("hm"), call, usage, DoneEvent("tool_use", "hé")},
       "/anthropic",
       R"({"model":"m","max_tokens":4096,"stream":true,"system":"[global/TOKEN]",
           "messages":[{"role":"user","content":"a\n\n[global/TOKEN]"}]})"},
      {"openai", kOpenAIStream, openai, "/openai", kOpenAIBody},
      {"pi", kOpenAIStream, openai, "/pi/chat/completions", kOpenAIBody},
      {"google",
       kGoogleStream,
       {text, ThinkingDeltaEvent("hm"), ToolCallEvent("ls", "ls", {{"a", 1}}), usage,
        DoneEvent("MAX_TOKENS", "hé")},
       "/google/m:streamGenerateContent?alt=sse",
       R"({"generationConfig":{"maxOutputTokens":4096},"systemInstruction":{"parts":[{"text":"[global/TOKEN]"}]},
           "contents":[{"role":"model","parts":[{"text":"z"}]},{"role":"user","parts":[{"text":" a"}]},
           {"role":"user","parts":[{"text":"[global/TOKEN]"}]}]})"},
  };
}

// Cuts by bytes, so a piece may end inside the two-byte "é". The last piece may be shorter, and
// `size` must not be 0 or the loop would not end.
std::vector<std::string> Chop(std::string_view text, size_t size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size(); at += size) pieces.emplace_back(text.substr(at, size));
  return pieces;
}

class ChatTest : public ::testing::Test {
 protected:
  // Cancels the turn on an event of the type `cancel_on`.
  static Events Chat(std::string_view vendor, std::string_view mode = "api",
                     std::string_view cancel_on = {}) {
    const CancelScope ctx = Context::Background().WithCancel();
    Events events;
    const auto keep = [&](const ChatStreamEvent& event) {
      events.push_back(event);
      // Cancels from inside the callback, after the event has been kept, so that event is the last
      // one in the list. The default empty `cancel_on` matches no event, since each has a "type".
      if (event["type"].String() == cancel_on) ctx.Cancel();
    };
    // The blank role, the leading space and the secret's value are there to show up in the
    // expected bodies and in the flattened transcript.
    StreamChat(ctx, keep,
               {.Vendor = std::string(vendor),
                .Model = "m",
                .Messages = {{"assistant", "z"}, {"", " a"}, {"user", "s3cr3t-value"}},
                .System = "s3cr3t-value",
                .Mode = std::string(mode)});
    return events;
  }

  test::ScopedConfig config_{
      {"ANTHROPIC_API_KEY", "key-a"}, {"OPENAI_API_KEY", "key-o"}, {"GEMINI_API_KEY", "key-g"}};
  test::ScopedSecrets secrets_{{"global/TOKEN", "s3cr3t-value"}};
  test::LLMFake api_;
};

TEST_F(ChatTest, RelaysEachVendorsStreamHoweverItIsSplit) {
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.Vendor);
    Events want{StartEvent(c.Vendor, "m", "http")};
    AppendAll(want, c.Want);
    // Size 1 breaks every line and every multi-byte character, 7 cuts at shifting places, and
    // 10,000 delivers the whole stream in one piece.
    for (const size_t size : {1U, 7U, 10'000U}) {
      api_.On("/", InPieces(Chop(c.Stream, size)));
      // The mode is "max", yet the start says "http": a vendor with both a key and another address
      // is answered over the API, and Pi goes over HTTP in any mode.
      EXPECT_EQ(Chat(c.Vendor, "max"), want) << size;
    }
    EXPECT_EQ(api_.Last().Target, c.Target);
    EXPECT_EQ(api_.Last().JSON(), test::Must(json::Parse(c.Body)));
  }
}

TEST_F(ChatTest, ADeltaArrivesWhileTheStreamIsOpenAndACancelSilencesTheRest) {
  for (const StreamCase& c : StreamCases()) {
    // The stream stays open after its last byte, so a reader that waited for the end would never
    // deliver the delta. Everything after the cancel, the done event included, must be missing.
    api_.On("/", InPieces({std::string(c.Stream)}, Then::kHang));
    EXPECT_THAT(Chat(c.Vendor, "api", "text_delta"),
                ElementsAre(StartEvent(c.Vendor, "m", "http"), TextDeltaEvent("hé")));
  }
}

TEST_F(ChatTest, AFailureIsTheLastEvent) {
  // The first two cases fail by status, where 503 is retryable and 400 is not. The rest answer 200
  // and fail inside the stream. Anthropic's error has no message, so the default text stands in,
  // and its type "overloaded_error" makes it retryable.
  const struct {
    std::string_view Vendor;
    int Status;
    std::string Body;
    ChatStreamEvent Want;
  } cases[] = {
      {"openai", 503, "busy", ErrorEvent("openai API error 503: busy", true)},
      {"pi", 400, "bad", ErrorEvent("pi API error 400: bad")},
      {"anthropic", 200, R"(data: {"type":"error","error":{"type":"overloaded_error"}})",
       ErrorEvent("vendor stream error", true)},
      {"openai", 200, R"(data: {"error":{"message":"filtered"}})", ErrorEvent("filtered")},
      {"google", 200, R"(data: {"error":{"code":503,"message":"busy"}})", ErrorEvent("busy", true)},
  };
  for (const auto& c : cases) {
    api_.On("/", c.Status, c.Body);
    EXPECT_THAT(Chat(c.Vendor), ElementsAre(StartEvent(c.Vendor, "m", "http"), c.Want));
  }

  // The connection breaks after one whole frame, so the failure comes from reading and not from
  // connecting.
  api_.On("/", InPieces({"data: {}\n\n"}, Then::kBreak));
  EXPECT_THAT(Chat("google").back()["message"].String(), StartsWith("google stream interrupted: "));
  const test::ScopedEnv nowhere("LLM_API_URL_GOOGLE", test::UnreachableURL());
  EXPECT_THAT(Chat("google").back()["message"].String(), StartsWith("google connection failed: "));
  // The vendor is looked up before anything starts, so the error is the only event.
  EXPECT_THAT(Chat("other"), ElementsAre(ErrorEvent("Unknown system LLM vendor: 'other'")));
  UsePiResolver({});
  EXPECT_THAT(Chat("pi"), ElementsAre(NoTransportEvent("Pi endpoints are not available in this process")));
}

TEST_F(ChatTest, ASubscriptionTurnIsAnsweredByTheProgram) {
  // With the key blank and no agent put on the path yet, both turns below end with the same code.
  config_.Set("ANTHROPIC_API_KEY", "");
  EXPECT_EQ(Chat("anthropic", "api").back()["code"].String(), kNoTransport);
  EXPECT_EQ(Chat("anthropic", "").back()["code"].String(), kNoTransport);

  test::ScriptedAgent agent;
  agent.PutOnPath();
  agent.Always(test::Script().ClaudeSucceeds("hi"));
  // Capitals and a trailing space in the mode still select the subscription.
  EXPECT_THAT(Chat("anthropic", "MAX "),
              ElementsAre(StartEvent("anthropic", "m", "cli"), TextDeltaEvent("hi"), UsageEvent({}),
                          DoneEvent("stop", "hi")));
  // The program gets one prompt on its standard input, with the system text first, " a" trimmed,
  // and the secret replaced in both places.
  EXPECT_EQ(agent.Calls().at(0).Stdin,
            "[global/TOKEN]\n\nAssistant: z\n\nUser: a\n\nUser: [global/TOKEN]\n\nAssistant:");
}

TEST_F(ChatTest, AMissingProgramFallsBackOnTheKey) {
  // With this override blank, a "max" turn tries the program first even though there is a key. The
  // fake server is then reached through OPENAI_BASE_URL.
  const test::ScopedEnv no_override("LLM_API_URL_OPENAI", "");
  config_.Set("OPENAI_BASE_URL", api_.URL());
  // No finish reason and no usage are sent, so the turn must end with "stop" and zero counts.
  api_.On("/", InPieces({R"(data: {"choices":[{"delta":{"content":"hi"}}]})"}));
  const Events events = Chat("openai", "max");
  ASSERT_THAT(events,
              ElementsAre(StartEvent("openai", "m", "cli"), ::testing::_, StartEvent("openai", "m", "http"),
                          TextDeltaEvent("hi"), UsageEvent({}), DoneEvent("stop", "hi")));
  // Only the ending is compared, because the notice opens with the program's own failure message.
  EXPECT_THAT(events[1]["text"].String(), EndsWith(" Answering through the openai API key instead."));
  // Here the system prompt goes under the role "developer", whereas the turns sent to the
  // overridden address use "system".
  EXPECT_EQ(api_.Last().JSON()["messages"][0]["role"].String(), "developer");
}

}  // namespace
}  // namespace qv::llm
