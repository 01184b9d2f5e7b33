/*
 * Turns task events into Discord webhook posts and reports each outcome as a bool. The Send
 * methods here build an Embed and hand it to SendEmbed, which makes the JSON and calls Post, the
 * one place that talks to the network. Free text takes a shorter path: the function given to
 * PlainText in the constructor wraps it as plain content and calls the same Post. The members are
 * const after construction, so concurrent sends share no changing state here.
 */
#include "messaging/notify/discord_backend.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/httpx/client.h"
#include "vault/redactor.h"

namespace qv::notify {
namespace {

constexpr int kBlue = 0x1F77B4;
constexpr int kGreen = 0x36A64F;
constexpr int kAmber = 0xF2C744;
constexpr int kRed = 0xD32F2F;

// True only when Discord answers with a success status. A transport error and a refusal both give
// false but log differently: the first as an error with its cause, the second as a warning with
// the status. Neither line names webhook_url, which is a credential.
bool Post(const Context& ctx, std::string_view webhook_url, const logging::Logger& log,
          const json::Object& body) {
  const Result<httpx::Stream> answer = httpx::Client(10s).Open(ctx, httpx::PostJSON(webhook_url, body));
  if (!answer) {
    // An invalid request still returns false, but leaves no error line here; the dispatcher's
    // debug line is then the trace of it.
    if (!answer.Is(httpx::kErrInvalidRequest)) {
      log.Error("Discord webhook post failed", {{"err", answer.error()}});
    }
    return false;
  }
  if (!answer->OK()) log.Warn("Discord webhook rejected", {{"status", answer->Status}});
  return answer->OK();
}

json::Value Field(std::string_view name, std::string_view value) {
  return json::Object{{"name", name}, {"value", value}, {"inline", true}};
}

json::Value Count(std::string_view name, int64_t count) { return Field(name, std::to_string(count)); }
json::Value Repo(std::string_view name) { return Field("Repo", fmt::format("`{}`", name)); }
json::Value Cost(const Decimal& cost) { return Field("Cost", "$" + cost.Fixed(4)); }

// Rounds to whole seconds rather than cutting: 61'400 ms becomes "61s" and 61'600 ms becomes
// "62s".
json::Value Wall(int64_t millis) {
  return Field("Wall", fmt::format("{:.0f}s", static_cast<double>(millis) / 1000));
}

// A "branch" flow without a PR address is reported as a failed push. An unlisted flow gives an
// empty string, and SendTaskSuccess trims away the newline that would then lead the description.
std::string OutcomeLine(const TaskSuccess& event) {
  if (event.GitFlow == "branch") {
    return event.PRURL.empty() ? "Push failed" : fmt::format("🔗 [Open PR]({})", event.PRURL);
  }
  if (event.GitFlow == "commit") return "💾 Committed directly";
  if (event.GitFlow == "patch") return "📦 Patch generated";
  if (event.GitFlow == "untracked") return "📂 Untracked changes left in local folder";
  return {};
}

// The size is tested before a line is added, so the closing line appears only when a sixth
// violation exists: five give five lines, eight give five and "…and 3 more violations". An empty
// kind shows as "unknown", and no violations give an empty string.
std::string ViolationLines(std::span<const Violation> violations) {
  constexpr size_t kMaxListed = 5;
  std::vector<std::string> lines;
  for (const Violation& violation : violations) {
    if (lines.size() == kMaxListed) {
      lines.push_back(fmt::format("_…and {} more violations_", violations.size() - kMaxListed));
      break;
    }
    lines.push_back(
        fmt::format("🔴 **{}**: `{}`", Or(violation.Kind, "unknown"), Cap(violation.Detail, 150)));
  }
  return Join(lines, "\n");
}

}  // namespace

// What varies between embeds. Footer starts as Origin(), so a sender that sets its own footer has
// to put Origin() in front again or the notice no longer says where it came from.
struct DiscordBackend::Embed {
  int Color = 0;
  std::string Title;
  json::Array Fields{};
  std::string Description{};
  std::string Footer = Origin();
};

// PlainText is a base, so it is built before the members. Its function therefore copies the
// address and logger while the parameters still hold them; only afterwards are they moved into the
// members.
DiscordBackend::DiscordBackend(std::string webhook_url, logging::Logger log)
    : PlainText([webhook_url, log](const Context& ctx, std::string_view text) {
        // Discord refuses content longer than 2000 characters, so the text is cut just below that.
        return Post(ctx, webhook_url, log, {{"content", Cap(text, 1990)}});
      }),
      webhook_url_(std::move(webhook_url)),
      log_(std::move(log)) {
  // Reads the member, because the parameter of nearly the same name has been moved from by now.
  vault::RegisterNamed("DISCORD_WEBHOOK_URL", webhook_url_);
}

// An empty description or footer is left out of the JSON, while the fields array is sent even when
// empty. The cuts at 4096 and 2048 are Discord's own limits for these two parts; beyond them it
// would refuse the whole post.
bool DiscordBackend::SendEmbed(const Context& ctx, const Embed& embed) const {
  json::Object object{{"title", embed.Title}, {"color", embed.Color}, {"fields", embed.Fields}};
  if (!embed.Description.empty()) object.Set("description", Cap(embed.Description, 4096));
  if (!embed.Footer.empty()) object.Set("footer", json::Object{{"text", Cap(embed.Footer, 2048)}});
  return Post(ctx, webhook_url_, log_, {{"embeds", json::Array{std::move(object)}}});
}

bool DiscordBackend::SendTaskStart(const Context& ctx, const TaskStart& event) const {
  return SendEmbed(ctx, {.Color = kBlue,
                         .Title = "🔧 Starting " + event.TaskKey,
                         .Fields = {Repo(event.RepoName), Field("Agent", event.Vendor + "/" + event.Model),
                                    Field("Mode", event.Mode)},
                         .Description = event.Title});
}

bool DiscordBackend::SendTaskSuccess(const Context& ctx, const TaskSuccess& event) const {
  // One decimal of a minute: 90'000 ms becomes "1.5m".
  const std::string duration = fmt::format("{:.1f}m", static_cast<double>(event.DurationMs) / 60'000);
  return SendEmbed(
      ctx, {.Color = kGreen,
            .Title = fmt::format("✅ {} completed", event.TaskKey),
            .Fields = {Repo(event.RepoName), Field("Duration", duration), Count("Attempts", event.Attempts),
                       Count("Turns", event.Turns), Cost(event.Cost)},
            .Description = Trim(OutcomeLine(event) + "\n" + event.Review)});
}

bool DiscordBackend::SendReviewHandoff(const Context& ctx, const ReviewHandoff& event) const {
  return SendEmbed(
      ctx, {.Color = kAmber,
            .Title = "⚠️ Review needs you — " + event.TaskKey,
            .Fields = {Repo(event.RepoName), Count("Rounds", event.Rounds), Field("Reason", event.Reason)},
            .Description = ReviewHandoffText(event)});
}

bool DiscordBackend::SendTaskFailed(const Context& ctx, const TaskFailed& event) const {
  // Cut before the code fence is added, so the closing backticks survive: 1500 characters plus the
  // fence stay well below the 4096 at which SendEmbed cuts. An error of nothing but blanks trims
  // to empty and gives no description instead of an empty code block.
  const std::string error = Cap(Trim(event.ErrorContext), 1500);
  return SendEmbed(ctx,
                   {.Color = kRed,
                    .Title = fmt::format("❌ {} FAILED", event.TaskKey),
                    .Fields = {Repo(event.RepoName), Count("Attempts", event.Attempts), Cost(event.Cost)},
                    .Description = error.empty() ? "" : fmt::format("```\n{}\n```", error)});
}

bool DiscordBackend::SendModelSwitch(const Context& ctx, const ModelSwitch& event) const {
  const std::string from = fmt::format("{}/{} · {}", event.FromVendor, event.FromModel, event.FromBilling);
  const std::string to = fmt::format("{}/{} · {}", event.ToVendor, event.ToModel, event.ToBilling);
  return SendEmbed(
      ctx,
      {.Color = kAmber,
       .Title = fmt::format("🔄 Model switch {}→{} — {}", event.StepFrom, event.StepTo, event.TaskKey),
       .Fields = {Repo(event.RepoName), Field("From", from), Field("To", to), Field("Reason", event.Reason)},
       .Footer = Origin() + " — switching to the next model in the rotation."});
}

bool DiscordBackend::SendWaitingForQuota(const Context& ctx, const WaitingForQuota& event) const {
  return SendEmbed(ctx, {.Color = kAmber,
                         .Title = "⏳ Waiting for quota — " + event.TaskKey,
                         .Fields = {Repo(event.RepoName), Field("Until", FormatRFC3339(event.Until))},
                         .Footer = Origin() + " — every model in the rotation is cooling down."});
}

bool DiscordBackend::SendBudgetWarning(const Context& ctx, const BudgetWarning& event) const {
  return SendEmbed(ctx, {.Color = kAmber,
                         .Title = "⚠️ Budget warning — " + event.TaskKey,
                         .Fields = {Repo(event.RepoName), Cost(event.CumCost), Wall(event.CumWallMs)},
                         .Footer = Origin() + " — " + event.Reason});
}

bool DiscordBackend::SendBudgetExceeded(const Context& ctx, const BudgetExceeded& event) const {
  return SendEmbed(ctx, {.Color = kRed,
                         .Title = fmt::format("🛑 Budget exceeded — {} blocked", event.TaskKey),
                         .Fields = {Repo(event.RepoName), Cost(event.CumCost), Wall(event.CumWallMs)},
                         .Footer = Origin() + " — " + event.Reason});
}

bool DiscordBackend::SendPreflightBlocked(const Context& ctx, const PreflightBlocked& event) const {
  return SendEmbed(ctx, {.Color = kRed,
                         .Title = "🛑 Preflight blocked — " + event.TaskKey,
                         .Description = ViolationLines(event.Violations)});
}

}  // namespace qv::notify
