/*
 * Runs the Pi backend against a scripted program that prints chosen help texts and records its
 * calls. A fake clock drives the lifetime of the cached help, so ten minutes pass without waiting.
 * The remaining tests cover the search for the binary, the environment and the reading of the
 * envelope.
 */
#include "backends/vendors/pi/pi.h"

#include <thread>

#include "backends/vendors/pi/install.h"
#include "backends/vendors/testing.h"
#include "base/path.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"

namespace qv::vendors {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// PI_BIN always names a file of the test's own, so that no Pi installed on the machine is found.
class PiTest : public ::testing::Test {
 protected:
  // The order of the fields matters: config_ takes the program's path from agent_, and ctx_ is
  // built on clock_.
  test::ScriptedAgent agent_;
  test::ScopedConfig config_{{"PI_BIN", agent_.Path("pi")}, {"LOG_DIR", "log"}};
  test::FakeClock clock_;
  const Context ctx_ = Context::Background(clock_);
};

// Each session is kept in a folder of its own, which a run of that session alone may write.
TEST_F(PiTest, BuildsCommandLinesWithTheFlagsThatTheProgramLists) {
  // The help is split over both output streams, which must both be read. Of the flags only
  // --offline is listed, since "--no-mcp-x" is a different one.
  agent_.Always(test::Script().Print("--mode <m>").PrintErr("[--offline] --no-mcp-x"));
  const std::string program = agent_.Path("pi");
  constexpr std::string_view kNew = "0e5ee0e5-0000-4000-8000-000000000001";
  constexpr std::string_view kOld = "01d01d01-0000-4000-8000-000000000002";
  const std::string sessions = config_.Root().Path("log/pi/sessions");
  EXPECT_THAT(PiBackend().BuildCommand(ctx_, {.Prompt = "hi", .NewSessionID = std::string(kNew)}),
              ElementsAre(program, "--mode", "rpc", "--session-id", kNew, "--session-dir",
                          path::Join(sessions, kNew), "--offline"));
  // Both ids are given, and the existing session must win.
  EXPECT_THAT(PiBackend().BuildCommand(ctx_, {.Model = "e/m-latest",
                                              .SessionID = std::string(kOld),
                                              .NewSessionID = std::string(kNew),
                                              .PiExtensions = {"x"}}),
              ElementsAre(program, "--mode", "rpc", "--session-id", kOld, "--session-dir",
                          path::Join(sessions, kOld), "--model", "e/m-latest", "--offline", "-e", "x"));
  // An id that is not a UUID names no folder, and the driver refuses it.
  EXPECT_EQ(PiSessionFolder("../../.env"), "");
  // Index 6 is the value after --session-dir: program, --mode, rpc, --session-id, the id,
  // --session-dir, folder. For an id that names no folder it is the common one.
  EXPECT_EQ(PiBackend().BuildCommand(ctx_, {.NewSessionID = "../../.env"}).at(6), sessions);
}

TEST_F(PiTest, AsksForHelpOnceInTenMinutesAndWithoutTheWorkersSecrets) {
  const test::ScopedEnv env("INTERNAL_API_TOKEN", "secret");
  // The first probe fails without printing anything, so all seven flags are kept. The second would
  // leave only one, which shows when the program is asked again.
  agent_.Once(test::Script().Exit(1)).Always(test::Script().Print("--mode --no-skills"));
  EXPECT_THAT(PiHardeningFlags(ctx_, agent_.Path("pi")), SizeIs(7));
  clock_.Advance(599s);
  EXPECT_THAT(PiHardeningFlags(ctx_, agent_.Path("pi")), SizeIs(7));
  // The lifetime excludes its end: at 599 seconds the old text is still used, at 600 the program
  // is asked anew.
  clock_.Advance(1s);
  EXPECT_THAT(PiHardeningFlags(ctx_, agent_.Path("pi")), ElementsAre("--no-skills"));

  const auto calls = agent_.Calls();
  // Three requests, but only two runs of the program.
  ASSERT_THAT(calls, SizeIs(2));
  EXPECT_THAT(calls[0].Args, ElementsAre("--help"));
  EXPECT_EQ(calls[0].Env.at("PI_OFFLINE"), "1");
  EXPECT_FALSE(calls[0].Env.contains("INTERNAL_API_TOKEN"));
}

TEST_F(PiTest, ACancelledProbeIsNotRemembered) {
  // The half text already has --mode but no flag yet. If it were used, all seven flags would be
  // dropped, and if it were remembered, the second request would go without --offline.
  agent_.Once(test::Script().Print("--mode ").Signal("half").Hang())
      .Always(test::Script().Print("--mode --offline"));
  const auto run = ctx_.WithCancel();
  const std::jthread canceller([&] {
    // Waits until the half text has been printed, so the cancellation falls within the probe and
    // not before it.
    agent_.AwaitSignal("half");
    run.Cancel();
  });
  EXPECT_THAT(PiHardeningFlags(run, agent_.Path("pi")), SizeIs(7));
  EXPECT_THAT(PiHardeningFlags(ctx_, agent_.Path("pi")), ElementsAre("--offline"));
}

TEST_F(PiTest, LooksInTheUsualPlacesUnlessTheSettingNamesAnotherProgram) {
  const test::TempDir home;
  test::ScopedEnv env("HOME", home.Path());
  env.Set("USERPROFILE", home.Path());
  // A folder where the program is looked for first. It must be passed over although its name fits.
  home.Mkdir(".local/bin/pi");
  // Installed before the one in .volta, to show that the order of the search decides and not the
  // order of creation.
  agent_.Install("pi", home.Mkdir(".bun/bin"));
  const std::string first = agent_.Install("pi", home.Mkdir(".volta/bin"));

  // A path that the setting names outright is not replaced by a Pi from the usual places.
  config_.Set("PI_BIN", home.Path("missing"));
  EXPECT_FALSE(PiBackend().IsAvailable());
  config_.Set("PI_BIN", "pi");
  EXPECT_EQ(PiBackend().BinArgv0(), first);
}

TEST_F(PiTest, GetsNoVendorsKeyInEitherMode) {
  const config::Values keys = {{"OPENAI_API_KEY", "o"}, {"ANTHROPIC_API_KEY", "a"}};
  // The empty lists say that neither mode passes a vendor's key on, though both keys are set.
  ExpectEnvironments(PiBackend(), {{keys, "api", {}}, {keys, "max", {}}});
}

TEST_F(PiTest, ReadsTheEnvelope) {
  const PiEnvelope envelope{"Done", "stop", "", "sub", 2, "s", 0.5, {1, 2, 3, 4}, "m"};
  const std::string stopped = R"(Pi stopped with reason "aborted")";
  // The three cases are a good run, an error message that outranks the stop reason, and an invalid
  // byte in the text, which becomes U+FFFD instead of spoiling the envelope.
  ExpectResults(PiBackend(), {
                                 {json::Encode(envelope) + "\n",
                                  {.Result = "Done",
                                   .CostUSD = 0.5,
                                   .NumTurns = 2,
                                   .SessionID = "s",
                                   .Subtype = "sub",
                                   .Usage = {1, 2, 3, 4},
                                   .Model = "m"}},
                                 {R"({"stop_reason":"length","error_message":"boom"})",
                                  {.Errors = {"boom"}, .Error = "boom"}},
                                 {"{\"result\":\"\xff\",\"stop_reason\":\"aborted\"}",
                                  {.Result = "\uFFFD", .Errors = {stopped}, .Error = stopped}},
                             });
  EXPECT_THAT(PiBackend().ParseOutput(R"({"stop_reason":"length"})", "").Error,
              testing::HasSubstr("cut off"));
  // No output, a value that is no object, a truncated object, text before the object, and a number
  // given as a string.
  for (const char* output : {"", "null", R"({"result":"cu)", "noise\n{}", R"({"turns":"2"})"}) {
    ExpectResults(PiBackend(), {{output, {.Error = "Pi produced no result"}}});
  }
}

}  // namespace
}  // namespace qv::vendors
