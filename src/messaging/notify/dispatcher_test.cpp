/*
 * Runs the dispatcher against real Discord and Telegram backends that talk to local fakes, plus a
 * text channel that stores what it is given. The fixture wires these up, and a test sends notices
 * and then compares the recorded requests, the stored texts and the captured log. Some tests
 * replace the backends or the fakes' answers first, to bring about failures, hangs or missing
 * settings. Since a dispatcher call returns only when its channels are done, results can be read
 * straight after it.
 */
#include "messaging/notify/dispatcher.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/collections.h"
#include "base/text.h"
#include "base/time.h"
#include "messaging/notify/discord_backend.h"
#include "messaging/notify/telegram_backend.h"
#include "messaging/telegram/testing.h"
#include "platform/config/testing.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Adds only a name and a configured state to PlainText, so what it receives is the shared plain
// rendering of an event.
class TextChannel final : public PlainText {
 public:
  using PlainText::PlainText;
  std::string_view Channel() const override { return "test"; }
  bool IsConfigured() const override { return true; }
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() { discord_.On("POST /hooks/hook-secret", 204); }

  // An embed on one line: colour|title|fields|description|footer, with "-" for a key that is absent.
  std::vector<std::string> Embeds() const {
    // Expects each request so far to hold an embed. Call it before a test sends free text or an
    // operator message, which Discord gets as plain content without an embeds key.
    return Transform(discord_.Requests(), [](const test::RecordedRequest& request) {
      const json::Value embed = request.JSON()["embeds"][0];
      EXPECT_TRUE(embed["fields"].IsArray());
      const auto fields = Transform(embed["fields"].Items(), [](const json::Value& field) {
        EXPECT_EQ(field["inline"], true);
        return field["name"].String() + "=" + field["value"].String();
      });
      return fmt::format("{}|{}|{}|{}|{}", embed["color"].Int(), embed["title"].String(), Join(fields, ","),
                         embed["description"].AsString().value_or("-"), embed["footer"]["text"].String());
    });
  }

  const Context ctx_ = Context::Background();
  // Set before the backends are built and used. Its instance name is the "box" that ends plain
  // texts and embed footers.
  test::ScopedConfig config_{{"INSTANCE_NAME", "box"}};
  test::LogCapture log_;
  test::BotFake bot_;
  test::HttpFake discord_;
  std::vector<std::string> plain_;
  // Declared last, because its initialisers use the log, the fakes and plain_ above.
  Dispatcher notify_{
      .Backends = {std::make_shared<TelegramBackend>(bot_.Sender(log_.Logger())),
                   std::make_shared<DiscordBackend>(discord_.URL("/hooks/hook-secret"), log_.Logger()),
                   std::make_shared<TextChannel>([this](const Context&, std::string_view text) {
                     // Needs no lock: this channel is last in the list, so Fan runs it on the
                     // thread of the test.
                     plain_.emplace_back(text);
                     return true;
                   })},
      .Log = log_.Logger()};
};

TEST_F(DispatcherTest, EveryEventReachesEachChannelInItsOwnForm) {
  // 42 with two decimal places is 0.42, shown with four places as "$0.4200".
  const Decimal cost(42, 2);
  notify_.TaskStart(ctx_, {"T-1", "Fix it", "app", "autonomous", "openai", "m1"});
  notify_.TaskSuccess(ctx_, {.TaskKey = "T-1",
                             .GitFlow = "branch",
                             .PRURL = "http://pr/1",
                             .Attempts = 2,
                             .Turns = 7,
                             .Cost = cost,
                             .DurationMs = 90'000,
                             .RepoName = "app",
                             .Review = "clean",
                             .ScheduleName = "nightly",
                             .ResultExcerpt = "all well"});
  notify_.TaskFailed(ctx_, {"T-1", "app", " boom\n", 3, cost});
  notify_.ModelSwitch(ctx_, {"T-1", "app", "a", "m1", "max", "b", "m2", "api", 1, 2, "quota"});
  // The extra 500 ms are dropped in the output, which ends in 14:05:09Z.
  notify_.WaitingForQuota(ctx_, {"T-1", "app", FromUnixMillis(1'740'837'909'500)});
  // This wall time and the next lie on either side of half a second: 61.4 s shows as 61s and 61.6
  // s as 62s.
  notify_.BudgetWarning(ctx_, {"T-1", "app", "near", cost, 61'400});
  notify_.BudgetExceeded(ctx_, {"T-1", "app", "over", cost, 61'600});
  // The second violation has neither kind nor severity, to pin the defaults: "unknown" in both
  // renderings, and "hard" in the plain one.
  notify_.PreflightBlocked(ctx_, {"T-1", {{"size", "big", "soft"}, {"", "odd", ""}}});
  notify_.ReviewHandoff(ctx_, {"T-1", "app", "stuck", 3, {"leak"}, true});

  const std::string handoff =
      "T-1 review stopped after 3 round(s) (stuck), 1 blocking finding(s) open\n  - leak\n"
      "Not pushed: work kept in the task worktree. Continue resumes it.";
  ASSERT_THAT(
      plain_,
      ElementsAre("[start] T-1: Fix it\nrepo=app agent/worker=openai/m1 : box mode=autonomous",
                  "[OK] T-1 done (branch)\nPR: http://pr/1\nclean\n"
                  "host=box repo=app attempts=2 turns=7 duration=1.5m\n\n[schedule] nightly\nall well",
                  "[FAIL] T-1\nhost=box repo=app attempts=3 cost=$0.4200\n\nboom",
                  "[model-switch] T-1\nhost=box repo=app\nstep 1->2 (quota): a/m1·max -> b/m2·api",
                  "[waiting-for-quota] T-1\nhost=box repo=app\n"
                  "every model is cooling down; parked until 2025-03-01T14:05:09Z",
                  "[budget-warn] T-1\nhost=box repo=app cost=$0.4200 wall=61s\nnear",
                  "[budget-exceeded] T-1 BLOCKED\nhost=box repo=app cost=$0.4200 wall=62s\nover",
                  "[preflight-block] T-1\nhost=box\n  - size: big (soft)\n  - unknown: odd (hard)",
                  "[review] " + handoff + "\nhost=box repo=app"));
  // Telegram gets five of the nine: success, failure, model switch, quota wait and review handoff.
  // It skips the start, both budget notices and the preflight block, and counts them as needing no
  // delivery, as the log check further down shows.
  EXPECT_THAT(bot_.Texts(), ElementsAre(plain_[1], plain_[2], plain_[3], plain_[4], plain_[8]));
  // Colours arrive as decimal numbers: 2062260 is 0x1F77B4, the blue of a start.
  EXPECT_THAT(
      Embeds(),
      ElementsAre(
          "2062260|🔧 Starting T-1|Repo=`app`,Agent=openai/m1,Mode=autonomous|Fix it|box",
          "3581519|✅ T-1 completed|Repo=`app`,Duration=1.5m,Attempts=2,Turns=7,Cost=$0.4200|"
          "🔗 [Open PR](http://pr/1)\nclean|box",
          "13840175|❌ T-1 FAILED|Repo=`app`,Attempts=3,Cost=$0.4200|```\nboom\n```|box",
          "15910724|🔄 Model switch 1→2 — T-1|Repo=`app`,From=a/m1 · max,To=b/m2 · api,Reason=quota|-|"
          "box — switching to the next model in the rotation.",
          "15910724|⏳ Waiting for quota — T-1|Repo=`app`,Until=2025-03-01T14:05:09Z|-|"
          "box — every model in the rotation is cooling down.",
          "15910724|⚠️ Budget warning — T-1|Repo=`app`,Cost=$0.4200,Wall=61s|-|box — near",
          "13840175|🛑 Budget exceeded — T-1 blocked|Repo=`app`,Cost=$0.4200,Wall=62s|-|box — over",
          "13840175|🛑 Preflight blocked — T-1||🔴 **size**: `big`\n🔴 **unknown**: `odd`|box",
          "15910724|⚠️ Review needs you — T-1|Repo=`app`,Rounds=3,Reason=stuck|" + handoff + "|box"));

  notify_.OperatorMessage(ctx_, {"T-1", "Help", " stuck ", "question"});
  EXPECT_EQ(discord_.Last().JSON()["content"], "[msg from T-1@box] (question) — Help\n\nstuck");
  notify_.Text(ctx_, "hello");
  EXPECT_EQ(discord_.Last().JSON()["content"], "hello\nbox");
  EXPECT_EQ(bot_.Http().Last().Body, "chat_id=-1001&parse_mode=Markdown&text=hello%0Abox");
  // The capture includes debug lines, so an empty log means that no channel has reported a failure
  // for any notice up to here.
  EXPECT_EQ(log_.Text(), "");

  notify_.TaskStateChanged(ctx_, {"T-1", true});
  // Still the five events and "hello": neither the operator message nor the state change added a
  // Telegram text.
  EXPECT_EQ(bot_.Texts().size(), 6U);
  // One line for each of the three channels, as none of them carries a state change.
  EXPECT_EQ(CountOf(log_.Text(), "notify send reported failure"), 3U);
}

TEST_F(DispatcherTest, LongTextsAndListsAreCut) {
  // The letter é takes two bytes in UTF-8, so these counts prove that limits are in characters and
  // that no letter is split. The same error is cut at 400 in plain text and at 1500 in the embed.
  notify_.TaskFailed(ctx_, {.ErrorContext = Repeat("é", 2000)});
  EXPECT_EQ(CountOf(plain_.back(), "é"), 400U);
  EXPECT_EQ(CountOf(Embeds().back(), "é"), 1500U);

  // Eight violations of 151 letters: five are listed at 150 each, which makes 750, and three are
  // left for the closing line.
  notify_.PreflightBlocked(ctx_, {"T-1", std::vector<Violation>(8, {.Detail = Repeat("é", 151)})});
  EXPECT_EQ(CountOf(plain_.back(), "é"), 750U);
  EXPECT_THAT(plain_.back(), HasSubstr("(hard)\n  ...+3 more"));
  EXPECT_THAT(Embeds().back(), HasSubstr("`\n_…and 3 more violations_|"));

  // One letter over the limit of 400, so the last is replaced by an ellipsis.
  notify_.OperatorMessage(ctx_, {"T-1", "", Repeat("é", 401), "note"});
  EXPECT_EQ(plain_.back(), "[msg from T-1@box] (note)\n\n" + Repeat("é", 400) + "…");
  notify_.Text(ctx_, Repeat("é", 2500));
  // Discord's cut adds no mark, and it takes the origin line at the end along with the surplus.
  EXPECT_EQ(discord_.Last().JSON()["content"], Repeat("é", 1990));

  // The blank is trimmed before counting, so 800 letters pass whole; the 801st brings the cut and
  // the mark.
  EXPECT_EQ(ScheduleDigest(" " + Repeat("é", 800)), Repeat("é", 800));
  EXPECT_EQ(ScheduleDigest(Repeat("é", 801)), Repeat("é", 800) + "\n…");
}

TEST_F(DispatcherTest, NoChannelSeesASecretOrAHostPath) {
  const test::ScopedSecrets secrets({{"global/KEY", "hunter2hunter2"}});
  const std::string text = "hunter2hunter2 in " + config_.Root().Path();
  notify_.Text(ctx_, text);
  notify_.TaskStart(ctx_, {.Title = "hunter2hunter2"});
  notify_.TaskSuccess(ctx_, {.Review = text, .ScheduleName = "s", .ResultExcerpt = text});
  // The digest is cut to 800 before the dispatcher sees it. After 790 fillers, ten of the secret's
  // fourteen characters would fit, a piece that no longer matches the whole secret, so the digest
  // must not let it through.
  notify_.TaskSuccess(ctx_, {.ScheduleName = "s", .ResultExcerpt = ScheduleDigest(Repeat("x", 790) + text)});
  // The same trap for the plain text's cut at 400: the secret spans characters 391 to 404, so it
  // has to be replaced before the cut.
  notify_.TaskFailed(ctx_, {.ErrorContext = Repeat("x", 390) + text});
  notify_.BudgetWarning(ctx_, {.Reason = text});
  notify_.BudgetExceeded(ctx_, {.Reason = text});
  notify_.PreflightBlocked(ctx_, {.Violations = {{.Detail = text}}});
  notify_.ReviewHandoff(ctx_, {.Reason = text, .Open = {text}});
  notify_.OperatorMessage(ctx_, {.Subject = text, .Body = text});

  EXPECT_EQ(plain_.front(), "[global/KEY] in [Agent-Root]\nbox");
  const std::string all = Join(plain_, "") + Join(bot_.Texts(), "") +
                          Join(Transform(discord_.Requests(), &test::RecordedRequest::Body), "");
  // Looks for the first half only, so that a secret cut short is found as well.
  EXPECT_THAT(all, Not(HasSubstr("hunter2")));
  EXPECT_THAT(all, Not(HasSubstr(config_.Root().Path())));
}

TEST_F(DispatcherTest, NoChannelIsToldAnothersCredential) {
  const test::ScopedSecrets secrets({{"global/KEY", "hunter2hunter2"}});
  // The settings must be in place before NewSender reads the current configuration below.
  for (const auto& [key, value] : bot_.Settings()) config_.Set(key, value);
  const std::string webhook = discord_.URL("/hooks/hook-secret");
  // Building the Discord backend registers its address with the redactor, so this has to come
  // before the text is sent.
  notify_.Backends = {
      std::make_shared<TelegramBackend>(telegram::NewSender(*config::Current(), log_.Logger())),
      std::make_shared<DiscordBackend>(webhook, log_.Logger())};
  notify_.Text(ctx_, fmt::format("{} {}", test::BotFake::kToken, webhook));
  // Both channels must get the same placeholders: each credential is hidden from the other channel
  // and from its own.
  const std::string want = "[TELEGRAM_BOT_TOKEN:secret] [DISCORD_WEBHOOK_URL:secret]\nbox";
  EXPECT_THAT(bot_.Texts(), ElementsAre("`[box]` " + want));
  EXPECT_EQ(discord_.Last().JSON()["content"], want);
}

TEST_F(DispatcherTest, AHangingOrCrashingChannelDoesNotStopTheOthers) {
  bot_.Http().On("/", test::Hang);
  // Takes the last place, so the exception is thrown on the calling thread, where an uncaught one
  // would escape from Text itself.
  notify_.Backends.back() = std::make_shared<TextChannel>(
      [](const Context&, std::string_view) -> bool { throw std::runtime_error("oops"); });
  // Declared before the thread that uses it, so it outlives that thread.
  test::FakeClock clock;
  // Needs its own thread, because Text blocks until the hanging send ends, and that takes a clock
  // this test has yet to move.
  std::jthread caller([&] { notify_.Text(Context::Background(clock), "hello"); });
  bot_.Http().Await();
  // Discord's request arrives while Telegram still hangs, which shows that the sends do not wait
  // for one another.
  EXPECT_EQ(discord_.Await()[0].JSON()["content"], "hello\nbox");
  // Ends the hanging send by its timeout. Joining before this step would block for good.
  clock.AwaitAndAdvance(10s);
  caller.join();
  EXPECT_THAT(log_.Text(), HasSubstr(R"(msg="notify backend panic" channel=test recover=oops)"));
  EXPECT_THAT(log_.Text(), HasSubstr("Telegram send error"));
  // Telegram puts the bot token in the request address, so an error that quoted the address would
  // leak it.
  EXPECT_THAT(log_.Text(), Not(HasSubstr(test::BotFake::kToken)));
}

TEST_F(DispatcherTest, FailuresAreLoggedWithoutTheAddressPath) {
  // Together with the unreachable backend added below, this covers both ways a post fails: an
  // answer with a bad status, and no answer at all.
  discord_.On("/", 429);
  bot_.Http().On("/", 400);
  notify_.Backends.push_back(
      std::make_shared<DiscordBackend>(test::UnreachableURL() + "/hook-secret", log_.Logger()));
  notify_.Text(ctx_, "hello");
  EXPECT_THAT(log_.Text(), HasSubstr(R"(msg="Discord webhook rejected" status=429)"));
  EXPECT_THAT(log_.Text(), HasSubstr(R"(msg="Telegram sendMessage failed" status=400)"));
  EXPECT_THAT(log_.Text(), HasSubstr("Discord webhook post failed"));
  // Both webhook addresses contain this word, so it covers the refused post and the one that never
  // connected.
  EXPECT_THAT(log_.Text(), Not(HasSubstr("hook-secret")));
}

TEST_F(DispatcherTest, UnconfiguredChannelsAreSkippedSilently) {
  // A sender with everything but a chat, which is enough to make the Telegram backend
  // unconfigured.
  telegram::Sender no_chat = bot_.Sender(log_.Logger());
  no_chat.ChatID.clear();
  notify_.Backends = {std::make_shared<TelegramBackend>(no_chat),
                      std::make_shared<DiscordBackend>("", log_.Logger())};
  notify_.Text(ctx_, "hello");
  EXPECT_THAT(bot_.Texts(), IsEmpty());
  // With no channel left Fan returns early, so a skipped channel does not even leave the debug
  // line of a failed send.
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(DispatcherTest, OnlyACrashOfTheRichRendererFallsBackToText) {
  // Stands in for the rich renderer with its three outcomes: success, a plain failure and a crash.
  struct Rich final : RichTelegram {
    bool ModelSwitch(const Context&, const notify::ModelSwitch&) const override { return true; }
    bool ReviewHandoff(const Context&, const notify::ReviewHandoff&) const override { return true; }
    bool TaskFailed(const Context&, const notify::TaskFailed&) const override {
      throw std::runtime_error("oops");
    }
    bool TaskSuccess(const Context&, const notify::TaskSuccess&) const override { return false; }
  };
  const TelegramBackend telegram(bot_.Sender(log_.Logger()), std::make_shared<Rich>());
  EXPECT_TRUE(telegram.SendModelSwitch(ctx_, {}));
  EXPECT_TRUE(telegram.SendReviewHandoff(ctx_, {}));
  // A false from the renderer is passed on as it is, with no second attempt as text.
  EXPECT_FALSE(telegram.SendTaskSuccess(ctx_, {}));
  // True although the renderer threw, because the text sent in its place was delivered. The next
  // check finds that one text and no other.
  EXPECT_TRUE(telegram.SendTaskFailed(ctx_, {}));
  EXPECT_THAT(bot_.Texts(), ElementsAre(StartsWith("[FAIL]")));
  EXPECT_THAT(log_.Text(), HasSubstr("falling back to text"));
}

}  // namespace
}  // namespace qv::notify
