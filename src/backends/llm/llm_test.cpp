/*
 * Drives Complete and Ask from end to end against a loopback HTTP server for the APIs and a
 * scripted program for the agents. The base fixture configures the keys, a secret and the server;
 * the derived one also puts the program on the path, so that a call without a mode can succeed
 * there. The last test uses neither and resolves Pi models from a database, a configuration and a
 * vault.
 */
#include "backends/llm/llm.h"

#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/llm/testing.h"
#include "backends/vendors/models.h"
#include "base/json.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::llm {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::IsOkAnd;
using test::Must;
using test::Script;
using ::testing::HasSubstr;

// The three keys differ, so a test can tell which one a request carried, and the secret shows
// whether its value leaves the process. No agent program is put on the path here, so a call that
// takes that route fails as kErrCLIUnavailable.
class CompleteTest : public ::testing::Test {
 protected:
  const Context ctx_ = Context::Background();
  test::ScopedConfig config_{
      {"ANTHROPIC_API_KEY", "key-a"}, {"OPENAI_API_KEY", "key-o"}, {"GEMINI_API_KEY", "key-g"}};
  test::ScopedSecrets secrets_{{"global/TOKEN", "s3cr3t-value"}};
  test::LLMFake api_;
};

// The prompt is the secret's own value, so every expected body must hold `[global/TOKEN]` in its
// place. No budget is given, which makes it 1024 everywhere but at Google, whose request asks for
// 4096.
TEST_F(CompleteTest, SpeaksEachVendorsAPI) {
  constexpr std::string_view kChoices = R"({"choices":[{"message":{"content":"hi"}}]})";
  // Parts marked as thinking must not reach the answer: Anthropic's case gives `hi` and not
  // `nohi`, and Google's joins `h` and `i` across the thought between them. Anthropic's body shows
  // no trace of the JSON flag, and Pi's `o3` keeps `max_tokens`, although OpenAI's own API would
  // get `max_completion_tokens` for that name.
  const struct {
    std::string_view Vendor, Model, Answer, Target, KeyHeader, Key, Body;
  } cases[] = {
      {"anthropic", "m", R"({"content":[{"type":"thinking","text":"no"},{"type":"text","text":"hi"}]})",
       "/anthropic", "x-api-key", "key-a",
       R"({"model":"m","max_tokens":1024,"messages":[{"role":"user","content":"[global/TOKEN]"}]})"},
      {"openai", "GPT-5-mini", kChoices, "/openai", "Authorization", "Bearer key-o",
       R"({"model":"GPT-5-mini","max_completion_tokens":1024,"response_format":{"type":"json_object"},
           "messages":[{"role":"user","content":"[global/TOKEN]"}]})"},
      {"google", "m?x",
       R"({"candidates":[{"content":{"parts":[{"text":"h"},{"text":"x","thought":true},{"text":"i"}]}}]})",
       "/google/m%3Fx:generateContent", "x-goog-api-key", "key-g",
       R"({"contents":[{"role":"user","parts":[{"text":"[global/TOKEN]"}]}],
           "generationConfig":{"maxOutputTokens":4096,"responseMimeType":"application/json"}})"},
      {"pi", "o3", kChoices, "/pi/chat/completions", "Authorization", "",
       R"({"model":"o3","max_tokens":1024,"response_format":{"type":"json_object"},
           "messages":[{"role":"user","content":"[global/TOKEN]"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Vendor);
    // `Max` is not `max`, so the vendors with an agent program are still asked through their APIs.
    // Pi disregards the mode.
    const CompletionRequest request{.Vendor = std::string(c.Vendor),
                                    .Model = std::string(c.Model),
                                    .Prompt = "s3cr3t-value",
                                    .JSON = true,
                                    .Mode = "Max"};
    api_.On("/", 200, std::string(c.Answer));
    EXPECT_THAT(Complete(ctx_, request), IsOkAnd("hi"));
    EXPECT_EQ(api_.Last().Target, c.Target);
    EXPECT_EQ(api_.Last().Header(c.KeyHeader), c.Key);
    EXPECT_EQ(api_.Last().JSON(), Must(json::Parse(c.Body)));

    // An object that holds no answer is a success with an empty text, not an error.
    api_.On("/", 200, "{}");
    EXPECT_THAT(Complete(ctx_, request), IsOkAnd(""));
  }
}

TEST_F(CompleteTest, AnAzureDeploymentIsNamedInTheAddress) {
  // The fake has also set LLM_API_URL_OPENAI, but a configured base address is looked at first.
  // Its trailing slash must not be doubled in the target.
  config_.Set("OPENAI_BASE_URL", api_.URL("/openai/"));
  api_.On("/", 200, "{}");
  EXPECT_OK(
      Complete(ctx_, {.Vendor = "openai", .Model = "dep", .Prompt = "p", .MaxTokens = 8000, .Mode = "api"}));
  EXPECT_EQ(api_.Last().Target, "/openai/deployments/dep/chat/completions?api-version=2024-10-01-preview");
  EXPECT_EQ(api_.Last().Header("api-key"), "key-o");
  // The body is compared as raw text and has no `model`: the deployment in the path stands for it.
  EXPECT_EQ(api_.Last().Body, R"({"max_completion_tokens":8000,"messages":[{"role":"user","content":"p"}]})");
}

TEST_F(CompleteTest, AnthropicsAPIIsReachedWhereClaudeCodeIsPointed) {
  test::ScopedEnv process;
  // The fake's constructor has set this variable, which wins over ANTHROPIC_BASE_URL, so it must
  // go before the configured address can take effect.
  process.Unset("LLM_API_URL_ANTHROPIC");
  config_.Set("ANTHROPIC_BASE_URL", api_.URL("/proxy/"));
  api_.On("/", 200, R"({"content":[{"type":"text","text":"hi"}]})");
  const CompletionRequest request{.Vendor = "anthropic", .Model = "m", .Prompt = "p", .Mode = "api"};
  EXPECT_THAT(Complete(ctx_, request), IsOkAnd("hi"));
  EXPECT_EQ(api_.Last().Target, "/proxy/v1/messages");
  EXPECT_EQ(api_.Last().Header("x-api-key"), "key-a");

  // An address that the process names for the worker's own calls comes first.
  process.Set("LLM_API_URL_ANTHROPIC", api_.URL("/own"));
  EXPECT_THAT(Complete(ctx_, request), IsOkAnd("hi"));
  EXPECT_EQ(api_.Last().Target, "/own");
}

TEST_F(CompleteTest, NamesWhatWentWrong) {
  const CompletionRequest request{.Vendor = "anthropic", .Mode = "api"};
  // The excerpt is cut at 500 characters, not bytes: 495 two-byte letters leave room for five
  // more, `[glob`. That these come from `[global/TOKEN]` shows that the secret is replaced before
  // the cut; the other way round, a piece of its value would be left unrecognised.
  api_.On("/", 529, Repeat("é", 495) + "s3cr3t-value");
  EXPECT_THAT(Complete(ctx_, request), FailsWith("anthropic API error 529: " + Repeat("é", 495) + "[glob"));
  // An array is valid JSON, but only an object counts as an answer.
  api_.On("/", 200, "[]");
  EXPECT_THAT(Complete(ctx_, request), FailsWith("anthropic returned a non-JSON response"));
  // The status arrives and the body then breaks off, which must be told apart from a whole body
  // that does not parse.
  api_.On("/", test::InPieces({"{"}, test::Then::kBreak));
  EXPECT_THAT(Complete(ctx_, request), FailsWith(HasSubstr("anthropic response read failed: ")));
  config_.Set("ANTHROPIC_API_KEY", "");
  EXPECT_THAT(Complete(ctx_, request),
              FailsWith("System LLM vendor is 'anthropic' but ANTHROPIC_API_KEY is not set in .env"));
  // Vendor names are matched with case. The vendor is checked before the mode, so an unknown one
  // is reported as such even where the agent program would have been next.
  EXPECT_THAT(Complete(ctx_, {.Vendor = "Anthropic"}), FailsWith("Unknown system LLM vendor: 'Anthropic'"));
  EXPECT_THAT(Complete(ctx_, {.Vendor = "anthropic"}), FailsAs(kErrCLIUnavailable));
  // This removes the resolver that the fake installed for the fixture.
  UsePiResolver({});
  EXPECT_THAT(Complete(ctx_, {.Vendor = "pi"}), FailsWith("Pi endpoints are not available in this process"));
}

// The choice supplies the vendor, model and mode, the question the prompt and budget. Without a
// mode the same choice leads to the agent program, which this fixture does not have.
TEST_F(CompleteTest, AskingGoesWhereTheChoicePoints) {
  api_.On("/", 200, R"({"content":[{"type":"text","text":"hi"}]})");
  EXPECT_THAT(
      Ask(ctx_, {.Vendor = "anthropic", .Model = "m", .Mode = "api"}, {.Prompt = "p", .MaxTokens = 8}),
      IsOkAnd("hi"));
  EXPECT_EQ(api_.Last().JSON(),
            Must(json::Parse(R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"p"}]})")));
  EXPECT_THAT(Ask(ctx_, {.Vendor = "anthropic", .Model = "m"}, {.Prompt = "p"}), FailsAs(kErrCLIUnavailable));
}

// Puts a scripted program on the path that also records its calls, so tests can look at the
// arguments, input and environment it was given.
class CompleteViaCLITest : public CompleteTest {
 protected:
  CompleteViaCLITest() { agent_.PutOnPath(); }

  test::ScriptedAgent agent_;
};

TEST_F(CompleteViaCLITest, RunsTheProgramWithoutToolsOrKeys) {
  agent_.Always(Script().ClaudeSucceeds("hi"));
  // Linux takes at most 128 KiB in a single argument, so a prompt of this length has to go through
  // standard input.
  const std::string padding(200'000, 'x');
  EXPECT_THAT(
      Complete(ctx_,
               {.Vendor = "anthropic", .Model = "claude-sonnet-latest", .Prompt = "s3cr3t-value " + padding}),
      IsOkAnd("hi"));

  const auto call = agent_.Calls().at(0);
  // EXPECT_EQ would print both long texts on a mismatch.
  EXPECT_TRUE(call.Stdin == "[global/TOKEN] " + padding);
  EXPECT_EQ(call.ArgAfter("--model"), vendors::ResolveModel("anthropic", "claude-sonnet-latest"));
  EXPECT_THAT(Join(call.Args, " "), HasSubstr("Bash,Read,Write"));
  EXPECT_THAT(call.ArgAfter("--mcp-config"), HasSubstr("agent-syscli-"));
  // The fixture does configure this key, so its absence shows that it is withheld from the
  // program.
  EXPECT_FALSE(call.Env.contains("ANTHROPIC_API_KEY"));
  // The directory the program ran in is gone by the time Complete returns.
  EXPECT_FALSE(os::Exists(call.WorkDir));
}

TEST_F(CompleteViaCLITest, AFailedRunIsNoAnswer) {
  // A run fails either by its exit code or by what its JSON record says. When both outputs hold
  // text, the error quotes stderr, redacted, and not stdout. A cancelled run fails even though it
  // has half a response, which is not handed out.
  const struct {
    std::string Vendor;
    Script Run;
    std::string Want;
  } cases[] = {
      {"anthropic", Script().Print("boom").Exit(1), "exited 1: boom"},
      {"anthropic", Script().Print("out").PrintErr("s3cr3t-value").Exit(2), "exited 2: [global/TOKEN]"},
      {"anthropic", Script().Print(R"({"is_error":true,"result":"Not logged in"})"), "error: Not logged in"},
      // Its own words name an option, not what the operator has to change.
      {"anthropic",
       Script().PrintErr("--dangerously-skip-permissions cannot be used with root/sudo\n").Exit(1),
       "exited 1: Claude Code will not run unattended as root (it refuses --dangerously-skip-permissions): "
       "run "
       "the worker as an ordinary user, which `scripts/start` does when that user starts it"},
      {"google", Script().Print(R"({"status":"CANCELLED","response":"half"})"), "error: CANCELLED"},
      {"google", Script().Print(R"({"status":"ERROR","error":"no quota"})"), "error: no quota"},
  };
  for (const auto& c : cases) {
    agent_.Always(c.Run);
    EXPECT_THAT(Complete(ctx_, {.Vendor = c.Vendor, .Prompt = "p"}),
                FailsWith(::testing::EndsWith(" CLI (subscription mode) " + c.Want)));
  }
}

// The bound includes 30000 itself. One character more is refused before the program starts, which
// is why only one call is recorded.
TEST_F(CompleteViaCLITest, APromptInAnArgumentIsBounded) {
  agent_.Always(Script().Print(R"({"status":"SUCCESS"})"));
  EXPECT_OK(Complete(ctx_, {.Vendor = "google", .Prompt = std::string(30000, 'x')}));
  EXPECT_THAT(Complete(ctx_, {.Vendor = "google", .Prompt = std::string(30001, 'x')}),
              FailsWith(HasSubstr("this one is 30001 characters")));
  EXPECT_EQ(agent_.Calls().size(), 1);
}

// 45 s is under the agent program's floor of 180 s, so the fake clock moves by 180 s and the
// message names that figure. `time` is declared after `clock` and so joins before the clock it
// uses is destroyed.
TEST_F(CompleteViaCLITest, AShortTimeOutIsRaised) {
  agent_.Always(Script().Hang());
  test::FakeClock clock;
  const std::jthread time([&] { clock.AwaitAndAdvance(180s); });
  EXPECT_THAT(Complete(Context::Background(clock), {.Vendor = "anthropic", .Prompt = "p", .TimeoutSec = 45}),
              FailsWith(HasSubstr("(subscription mode) timed out after 180s")));
}

TEST(PiTargetTest, ComesFromTheSavedEndpointsAndTheirKeys) {
  const Context ctx = Context::Background();
  test::ScopedConfig config;
  const test::Database db;
  test::ScopedVault vault;
  // The blanks around PI_KEY are there to be trimmed before the lookup.
  db.SetSetting("pi_endpoints", Must(json::Parse(R"([{"id":"open","base_url":"http://a/"},
      {"id":"keyed","base_url":"http://b","api_key_ref":" PI_KEY "}])")));
  const auto resolve = [&](std::string_view model) { return ResolvePiTarget(ctx, &db.Pool(), model); };

  // Only the first slash divides endpoint from model, so `org/m` stays whole. The base address
  // keeps its trailing slash here; BuildPi strips it.
  EXPECT_THAT(resolve("open/org/m"), IsOkAnd(PiTarget{.BaseURL = "http://a/", .Model = "org/m"}));
  // In turn: no slash, no model after the slash, and an endpoint ID in the wrong case.
  for (const std::string_view unknown : {"open", "open/", "Open/m"}) {
    EXPECT_THAT(resolve(unknown),
                FailsWith(HasSubstr(Quoted(unknown) + " is not among the saved endpoints")));
  }
  EXPECT_THAT(
      resolve("keyed/m"),
      FailsWith("the secret PI_KEY for Pi endpoint keyed is not set: store it on the Secrets page; "
                "here, store it with `quorvantelisk-admin vault set` or `POST /internal/vault/secrets`"));
  // The vault's entry is a JSON object, and the key is the text in its `key` field.
  vault.Put("global/PI_KEY", R"({"key":"from-the-vault"})");
  EXPECT_EQ(Must(resolve("keyed/m")).Key, "from-the-vault");
  // The vault still holds its value, so this shows that the configuration comes first.
  config.Set("PI_KEY", "from-the-file");
  EXPECT_EQ(Must(resolve("keyed/m")).Key, "from-the-file");
}

}  // namespace
}  // namespace qv::llm
