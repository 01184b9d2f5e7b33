/*
 * Calls the six commands the way the page does, through a headless frame with permissions and JSON
 * arguments, and checks the JSON or error text that comes back. The fixture builds its own shell
 * around a dictation state whose microphone plays a generated WAV. Since the start and the
 * download run on the state's threads, later effects are awaited through events.
 */
#include "desktop/dictation/page.h"

#include <map>

#include "desktop/dictation/session.h"
#include "desktop/dictation/testing.h"
#include "desktop/frame/headless.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"

namespace qv::dictation {
namespace {

using qv::test::Eventually;
using qv::test::FailsWith;
using qv::test::IsOkAnd;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Has to match the page pattern granted in the fixture, as the calls are made in this page's name.
constexpr std::string_view kDashboard = "http://127.0.0.1:3200/";

// The shell's frame with the six commands granted to the dashboard's page in the window "main".
class DictationPageTest : public test::ShellDictationTest {
 protected:
  // The map gives both the permitted names and the handler's lookup, so a command added to it is
  // granted and routed together.
  DictationPageTest() {
    const std::map<std::string, void (*)(const frame::Invocation&), std::less<>> commands{
        {"dictation_start", StartCommand},
        {"dictation_stop", StopCommand},
        {"dictation_status", StatusCommand},
        {"dictation_select_model", SelectModelCommand},
        {"dictation_select_language", SelectLanguageCommand},
        {"dictation_download_model", DownloadModelCommand}};
    std::vector<std::string> names;
    for (const auto& [name, body] : commands) names.push_back(name);
    auto body = std::make_unique<frame::Headless>();
    // The pointer is taken before the body is moved into the builder, which leaves the unique_ptr
    // empty.
    page_ = body.get();
    state_ = std::make_shared<DictationState>(Options({.Wav = test::SpeechWav(0.2, 10, 0)}));
    auto built = frame::Builder({.ProductName = "Quorvantelisk", .Version = "2.0.0"})
                     .Permissions({{.Id = "allow-app-commands", .Allow = names}})
                     .Grants({{.Name = "dashboard",
                               .Windows = {"main"},
                               .Pages = {"http://127.0.0.1:3200/*"},
                               .Permissions = {"allow-app-commands"}}})
                     .Manage(state_)
                     .Manage(std::make_shared<startup::ContextState>())
                     .Commands([commands](const frame::Invocation& call) {
                       // The handler has its own copy of the map, because the constructor's local
                       // one is gone by the time calls arrive. False tells the frame that the
                       // command is not one of these.
                       const auto found = commands.find(call.Command());
                       if (found == commands.end()) return false;
                       found->second(call);
                       return true;
                     })
                     .ResourceDir(home_.Path())
                     .WithBody(std::move(body))
                     .Build();
    EXPECT_TRUE(built) << built.error().Message();
    shell_ = std::move(*built);
    EXPECT_TRUE(shell_->OpenWindow({.Label = "main", .Page = "index.html"}, {}));
  }

  // The commands' threads hold the frame, which goes first.
  ~DictationPageTest() override { state_->StopBackground(); }

  // Gives the command's answer as JSON text, or its error; a command that answers from another
  // thread is waited for.
  Result<std::string> Call(std::string_view command, std::string_view args = "{}") {
    return page_->Invoke("main", kDashboard, command, args);
  }

  // Reads the events of this fixture's shell_, where the commands send theirs.
  std::vector<std::string> ShellEvents(std::string_view name) const { return EventsOf(*shell_, name); }

  // Not owned: the body belongs to shell_, so the pointer is good as long as that lives.
  frame::Headless* page_ = nullptr;
  std::unique_ptr<frame::App> shell_;
};

TEST_F(DictationPageTest, TheCommandsReadTheirArgumentsAndAnswer) {
  EXPECT_THAT(Call("dictation_status"),
              IsOkAnd(StartsWith(R"({"state":"idle","model":"base","language":null,)")));
  // "null" is the JSON answer of a command that succeeds with nothing to tell.
  EXPECT_THAT(Call("dictation_select_model", R"({"model":"small"})"), IsOkAnd(std::string("null")));
  EXPECT_THAT(Call("dictation_status"), IsOkAnd(HasSubstr(R"("model":"small")")));
  EXPECT_THAT(Call("dictation_select_model", R"({"model":"Small"})"), FailsWith("unknown model Small"));
  EXPECT_THAT(Call("dictation_select_language", R"({"language":"de"})"), IsOkAnd(std::string("null")));
  EXPECT_THAT(Call("dictation_select_language", R"({"language":"xx"})"),
              FailsWith(HasSubstr("unknown language xx")));
  // A model's id is not trimmed, so the message has two spaces: one from the text and one from the
  // id.
  EXPECT_THAT(Call("dictation_download_model", R"({"model":" base"})"), FailsWith("unknown model  base"));
  // The frame's own decoding refuses a missing or mistyped argument, naming the command and the key.
  for (const std::string_view args : {"{}", R"({"model":5})", R"({"model":null})"}) {
    const auto refused = Call("dictation_download_model", args);
    ASSERT_FALSE(refused) << args;
    EXPECT_THAT(refused.error().Message(), HasSubstr("dictation_download_model")) << args;
    EXPECT_THAT(refused.error().Message(), HasSubstr("model")) << args;
  }
  // "lang" may be left out or null, but a number is refused before a start is tried.
  EXPECT_FALSE(Call("dictation_start", R"({"lang":5})"));
  // A stop with no session running is a success.
  EXPECT_THAT(Call("dictation_stop"), IsOkAnd(std::string("null")));
}

TEST_F(DictationPageTest, ASessionStartsAndStopsFromThePage) {
  // With the model in place the start goes straight to loading it, with no download.
  Install();
  EXPECT_THAT(Call("dictation_start", R"({"lang":null})"), IsOkAnd(std::string("null")));
  EXPECT_TRUE(Eventually([&] { return !ShellEvents(kReadyEvent).empty(); }));
  EXPECT_THAT(Call("dictation_status"), IsOkAnd(StartsWith(R"({"state":"listening")")));
  // The first session still runs, so the second start is refused and does not take its place.
  EXPECT_THAT(Call("dictation_start"), FailsWith("mic-in-use: dictation is already running"));
  EXPECT_THAT(Call("dictation_stop"), IsOkAnd(std::string("null")));
  // The stop has answered before the session's thread is done, so both the event and the idle
  // state are awaited.
  EXPECT_TRUE(
      Eventually([&] { return !ShellEvents(kEndedEvent).empty() && !DictationActive(*state_); }, 120s));
  EXPECT_EQ(ShellEvents(kEndedEvent).back(), R"({"reason":"stopped"})");
}

// Once the exit has stopped dictation's background work, a start from the page is refused, not left
// unanswered.
TEST_F(DictationPageTest, AStartAfterTheExitStoppedDictationIsRefused) {
  // No model is installed, so a start that was let through would need a download. That would fail
  // with a different text at this address, which tells the two cases apart.
  env_.Set("DICTATION_MODEL_BASE_URL", qv::test::UnreachableURL());
  state_->StopBackground();
  // The refusal comes from AsTask, whose Spawn takes no more work once the background is stopped.
  EXPECT_THAT(Call("dictation_start", R"({"lang":null})"),
              FailsWith("disabled: on-device dictation is shutting down"));
  EXPECT_FALSE(DictationActive(*state_));
}

}  // namespace
}  // namespace qv::dictation
