/*
 * Checks the plan card's text on its own, then sends and presses against a fake Telegram server
 * and a test database. The fixture points the settings at the fake, and the tests read back the
 * form bodies it received. Pressing is tested by the answers given, the task row and whether the
 * card was edited. The outcome cards from the rich header are covered for their wording and for
 * the retry as plain text.
 */
#include "gates/cards/cards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/url.h"
#include "gates/cards/rich.h"
#include "platform/config/testing.h"
#include "runner/testing.h"
#include "support/http_fake.h"
#include "vault/testing.h"

namespace qv::cards {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Step numbers start at 3 so that they differ from the positions, which start at 1, and the
// description has an apostrophe to exercise the quoting.
plan::Plan PlanOf(size_t files, size_t steps) {
  plan::Plan plan{.Summary = "Do it", .Parsed = true};
  for (size_t i = 0; i < files; ++i) plan.FilesToTouch.push_back(fmt::format("f{}", i));
  for (size_t i = 0; i < steps; ++i) plan.Steps.push_back({static_cast<int64_t>(i + 3), "it's a test"});
  return plan;
}

TEST(CardsPlanTest, ShowsTenFilesAndSixSteps) {
  // Both lists run two over their limits, 12 against 10 and 8 against 6, so each ends in "2 more".
  const std::string card = RenderPlanCard("AB-1", PlanOf(12, 8));
  EXPECT_THAT(card, StartsWith("📋 *Plan: AB-1*\n\n*Summary:* Do it\n\n*Files (12):*\n  • `f0`\n"));
  EXPECT_THAT(
      card,
      HasSubstr("  • `f9`\n  _...and 2 more_\n\n*Steps (8):*\n  1. {'n': 3, 'desc': 'it\\'s a test'}\n"));
  // The sixth step has index 5 and so the number 5 + 3 = 8.
  EXPECT_THAT(card, HasSubstr("  6. {'n': 8, "));
  EXPECT_THAT(card, HasSubstr("  _...and 2 more_\n\n_Approve or reject this plan:_"));
  EXPECT_EQ(RenderPlanCard("AB-1", PlanOf(0, 0)),
            "📋 *Plan: AB-1*\n\n*Summary:* Do it\n\n_Approve or reject this plan:_");
}

TEST(CardsPlanTest, TheAgentsTextIsCleanedOfSecretsBeforeItIsCut) {
  const test::ScopedConfig config;
  const test::ScopedSecrets secrets({{"global/KEY", "s3cr3t-value-xyz"}});
  plan::Plan plan = PlanOf(1, 1);
  // The secret starts at character 296 and the summary is cut at 300. Cutting first would leave
  // only the start of the secret, which would no longer match the whole value and would stay on
  // the card.
  plan.Summary = std::string(295, 'a') + "s3cr3t-value-xyz";
  plan.FilesToTouch = {"s3cr3t-value-xyz.txt"};
  const std::string card = RenderPlanCard("AB-1", plan);
  EXPECT_THAT(card, Not(HasSubstr("s3cr3t")));
  // The shorter piece catches a secret that was cut before it was replaced.
  EXPECT_THAT(card, Not(HasSubstr("s3c")));
}

// Serves the three Telegram methods the cards use, each answering 200 until a test sets something
// else. The token is part of the path, so a request with another token would not match these
// routes.
class CardsTelegramTest : public test::RunnerFixture {
 protected:
  CardsTelegramTest() {
    config_.SetEnv("TELEGRAM_API_BASE", telegram_.URL());
    config_.SetEnv("TELEGRAM_BOT_TOKEN", "bot-token");
    config_.SetEnv("TELEGRAM_CHAT_ID", "42");
    telegram_.On("POST /botbot-token/sendMessage", 200, R"({"ok": true})");
    telegram_.On("POST /botbot-token/answerCallbackQuery", 200, R"({"ok": true})");
    telegram_.On("POST /botbot-token/editMessageText", 200, R"({"ok": true})");
  }

  // The texts shown to the presser, in the order the fake lists the requests, so a test can
  // compare a whole run of presses at once.
  std::vector<std::string> Answers() const {
    std::vector<std::string> texts;
    for (const auto& request : telegram_.Requests("/botbot-token/answerCallbackQuery")) {
      texts.push_back(url::Values::Parse(request.Body).Get("text"));
    }
    return texts;
  }

  test::HttpFake telegram_;
};

TEST_F(CardsTelegramTest, APlanCardCarriesItsTwoButtons) {
  SendPlanForApproval(ctx_, "AB-1", 7, PlanOf(1, 1));
  const url::Values sent = url::Values::Parse(telegram_.Last("/botbot-token/sendMessage").Body);
  EXPECT_EQ(sent.Get("parse_mode"), "Markdown");
  EXPECT_EQ(sent.Get("chat_id"), "42");
  // The markup is JSON inside a form field, hence the two parses. The buttons carry the task id 7,
  // not the key shown on the card.
  EXPECT_EQ(json::Encode(*json::Parse(sent.Get("reply_markup"))),
            R"({"inline_keyboard":[[{"callback_data":"plan_approve:7","text":"✅ Approve"},)"
            R"({"callback_data":"plan_reject:7","text":"❌ Reject"}]]})");
}

TEST_F(CardsTelegramTest, MarkdownThatTelegramRefusesGoesOnceMoreAsPlainText) {
  // The first request is refused and the second accepted, whatever they contain, so success here
  // depends on the retry.
  telegram_.OnEach("POST /botbot-token/sendMessage",
                   {{.Status = 400, .Body = R"({"ok": false, "description": "can't parse entities"})"},
                    {.Status = 200, .Body = R"({"ok": true})"}});
  EXPECT_TRUE(RichTelegram().ReviewHandoff(ctx_, {.TaskKey = "AB-1", .Reason = "max_rounds", .Rounds = 3}));
  const auto sent = telegram_.Requests("/botbot-token/sendMessage");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(url::Values::Parse(sent[0].Body).Get("parse_mode"), "Markdown");
  // The field must be gone, not just empty, while the text keeps its underscore.
  EXPECT_FALSE(url::Values::Parse(sent[1].Body).Has("parse_mode"));
  EXPECT_THAT(url::Values::Parse(sent[1].Body).Get("text"), HasSubstr("max_rounds"));

  // A server error, unlike a refusal of the Markdown, ends in failure even though the same kind of
  // notice could be sent before.
  telegram_.On("POST /botbot-token/sendMessage", 500, "down");
  EXPECT_FALSE(RichTelegram().TaskFailed(ctx_, {.TaskKey = "AB-1"}));
}

TEST_F(CardsTelegramTest, WithoutABotNothingIsSentAndTheNoticeCountsAsSent) {
  config_.SetEnv("TELEGRAM_BOT_TOKEN", "");
  EXPECT_TRUE(RichTelegram().TaskSuccess(ctx_, {.TaskKey = "AB-1"}));
  // This data would be answered with "Invalid task ID", but without a token the answer returns
  // before any request is made.
  HandlePlanCallback(ctx_, &db_.Pool(), "q", "plan_approve:x", 0);
  EXPECT_EQ(telegram_.Count(), 0U);
}

TEST_F(CardsTelegramTest, TheFirstPressDecidesThePlan) {
  const int64_t task = db_.InsertTask({{"task_key", "AB-1"}});
  // None of these gets as far as a write. The first two don't have exactly two parts,
  // "plan_approve:x" and "plan_maybe:" have no number after the colon, and 999999 names no task.
  for (const std::string_view data :
       {"nonsense", "a:b:c", "plan_approve:x", "plan_approve:999999", "plan_maybe:"}) {
    HandlePlanCallback(ctx_, &db_.Pool(), "q", data, 0);
  }
  // An unknown action on a real task leaves the plan undecided, so the approval that follows can
  // still take effect.
  HandlePlanCallback(ctx_, &db_.Pool(), "q", fmt::format("plan_maybe:{}", task), 0);
  HandlePlanCallback(ctx_, &db_.Pool(), "q", fmt::format("plan_approve:{}", task), 0);
  EXPECT_EQ(telegram_.Count("/botbot-token/editMessageText"), 0U);
  // This press does bring a message id, but the plan is already approved, so it neither changes
  // the row nor edits the card. The approval before it came with id 0, which is why the edit count
  // stays at zero to the end.
  HandlePlanCallback(ctx_, &db_.Pool(), "q", fmt::format("plan_reject:{}", task), 12);
  EXPECT_EQ(Answers(), (std::vector<std::string>{"Invalid action", "Invalid action", "Invalid task ID",
                                                 "Task not found", "Invalid task ID", "Unknown action",
                                                 "Approved AB-1", "Already approved"}));
  // The row must hold the approval alone, with no rejection beside it from the later press.
  EXPECT_EQ(db_.Get<int64_t>("SELECT count(*) FROM tasks WHERE id = $1 AND plan_approved_at IS NOT NULL "
                             "AND plan_rejected_at IS NULL",
                             task),
            1);
  EXPECT_EQ(telegram_.Count("/botbot-token/editMessageText"), 0U);
}

TEST_F(CardsTelegramTest, AnApprovalRewritesItsCard) {
  const int64_t task = db_.InsertTask({{"task_key", "AB-1"}});
  // A message id other than 0 on a first press is what leads to the edit.
  HandlePlanCallback(ctx_, &db_.Pool(), "q", fmt::format("plan_reject:{}", task), 12);
  const url::Values edit = url::Values::Parse(telegram_.Last("/botbot-token/editMessageText").Body);
  EXPECT_EQ(edit.Get("message_id"), "12");
  // Only the start is compared, since the time of day follows it.
  EXPECT_THAT(edit.Get("text"), StartsWith("❌ *Plan rejected: AB-1*\n_Rejected at "));
}

// Each card is given just the fields its expected line needs. A cost of 1.5 has to come out with
// four decimals, and the model switch must show both step numbers and the reason in its title.
TEST(CardsRenderTest, OutcomeCards) {
  const test::ScopedConfig config;
  EXPECT_THAT(RenderTaskSuccess(Context::Background(), {.TaskKey = "AB-1", .GitFlow = "branch"}),
              HasSubstr("\n\n🔗 PR: push failed"));
  EXPECT_THAT(RenderTaskFailed({.TaskKey = "AB-1", .Cost = *Decimal::Parse("1.5")}),
              HasSubstr("Cost: $1.5000"));
  EXPECT_THAT(RenderModelSwitch({.TaskKey = "AB-1",
                                 .FromVendor = "a",
                                 .FromModel = "m",
                                 .FromBilling = "api",
                                 .ToVendor = "b",
                                 .ToModel = "n",
                                 .ToBilling = "sub",
                                 .StepFrom = 1,
                                 .StepTo = 2,
                                 .Reason = "quota"}),
              HasSubstr("🔄 *Model switch 1→2 (quota): AB-1*"));
}

}  // namespace
}  // namespace qv::cards
