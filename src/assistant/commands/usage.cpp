/*
 * Builds the `/usage` reply from two independent parts: the quota reported for the vendor and the
 * token spend recorded in this host's database. UsageCommand appends to one text as it goes, so a
 * part that cannot be had is left out or replaced by a sentence while the rest still appears. The
 * SQL sums the events per vendor, and the code after it folds the result into a row for today and
 * one for seven days.
 */
#include <chrono>
#include <string>
#include <tuple>

#include "assistant/commands/commands.h"
#include "backends/vendors/registry.h"
#include "base/text.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

// Filled by position from a query row, so the order of the fields must follow the columns of
// kSpend after the first.
struct Totals {
  int64_t Attempts = 0;
  int64_t In = 0;
  int64_t Out = 0;
  int64_t CacheRead = 0;
  int64_t Total = 0;
};

// Strings are returned bare, because encoding them as JSON would put quotation marks in the text;
// other values, such as numbers, are encoded.
std::string Plain(const json::Value& value) {
  return value.IsString() ? value.String() : json::Encode(value);
}

// `used` is the share spent and `percentage` the share left. These and `period` are printed
// without a check, while the reset times and the weekly figure appear only if present.
std::string QuotaBlock(const json::Object& usage) {
  std::string text = "Quota (" + Plain(usage["period"]) + " window, reported by the vendor):\n";
  text += fmt::format("- used **{}%**, remaining {}%", Plain(usage["used"]), Plain(usage["percentage"]));
  if (usage.Has("resets_in")) text += ", resets in " + Plain(usage["resets_in"]);
  if (usage.Has("resets_at")) text += " (" + Plain(usage["resets_at"]) + ")";
  text += "\n";
  if (usage.Has("weekly_used")) text += "- weekly window: " + Plain(usage["weekly_used"]) + "% used\n";
  if (usage["limit_hit"].AsBool() == true)
    text += "- **the limit is spent** — the CLI refuses work until it resets\n";
  return text + "\n";
}

// The vendor of an attempt is the task's backup vendor when it ran on that one, else the task's own.
constexpr std::string_view kSpend = R"(
    SELECT e.created_at >= date_trunc('day', now()) AS today, count(*),
           COALESCE(sum(COALESCE((e.payload->>'input')::bigint, 0)), 0)::bigint,
           COALESCE(sum(COALESCE((e.payload->>'output')::bigint, 0)), 0)::bigint,
           COALESCE(sum(COALESCE((e.payload->>'cache_read')::bigint, 0)), 0)::bigint,
           COALESCE(sum(COALESCE((e.payload->>'total')::bigint, 0)), 0)::bigint
    FROM task_events e JOIN tasks t ON t.id = e.task_id
    WHERE e.event_type = 'token_usage'
      AND e.created_at >= date_trunc('day', now()) - interval '6 days'
      AND CASE WHEN COALESCE((e.payload->>'backup_attempt')::boolean, false)
               THEN COALESCE(NULLIF(t.backup_vendor, ''), NULLIF(t.agent_vendor, ''), 'anthropic')
               ELSE COALESCE(NULLIF(t.agent_vendor, ''), 'anthropic') END = $1
    GROUP BY 1)";

std::string Row(std::string_view window, const Totals& totals) {
  return fmt::format("| {} | {} | {} | {} | {} | {} |\n", window, totals.Attempts, HumanCount(totals.Total),
                     HumanCount(totals.In), HumanCount(totals.Out), HumanCount(totals.CacheRead));
}

}  // namespace

// Counts below 10,000 stay exact and larger ones are rounded: 9,999 gives `9999`, 12,345 gives
// `12k` and 1,500,000 gives `1.5M`.
std::string HumanCount(int64_t count) {
  if (count >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(count) / 1e6);
  if (count < 10'000) return std::to_string(count);
  return fmt::format("{:.0f}k", static_cast<double>(count) / 1e3);
}

std::string UsageCommand(const Context& ctx, const CommandDeps& deps, std::string_view vendor,
                         std::string_view model, std::string_view mode) {
  const std::string label = vendors::Get(vendor).Label();
  std::string text = fmt::format("**Usage — {}** (System LLM `{}`, billing `{}`)\n\n", label, model, mode);
  if (deps.Usage) {
    if (const std::optional<json::Object> usage = deps.Usage(ctx, vendor); usage && !usage->empty()) {
      text += QuotaBlock(*usage);
    }
  }
  if (deps.Pool == nullptr) return text + "Task token spend: database unavailable.\n";
  // Limits the wait for the database, so a slow query costs the reply its spend table and not the
  // quota above it.
  const CancelScope limited = ctx.WithTimeout(3s);
  const auto rows = deps.Pool->Query<std::tuple<bool, int64_t, int64_t, int64_t, int64_t, int64_t>>(
      limited, kSpend, vendor);
  if (!rows)
    return text + "Task token spend: could not be read (" + Cap(rows.error().Message(), 200) + ").\n";
  // The query groups by whether an event is from today, so it returns at most two rows: today and
  // the six days before. The week adds up both: 3 attempts today and 10 earlier show as 3 and 13.
  // A missing row leaves zeros.
  Totals today;
  Totals week;
  for (const auto& [is_today, attempts, in, out, cache_read, total] : *rows) {
    const Totals row{attempts, in, out, cache_read, total};
    if (is_today) today = row;
    week = {week.Attempts + row.Attempts, week.In + row.In, week.Out + row.Out,
            week.CacheRead + row.CacheRead, week.Total + row.Total};
  }
  return text + "Task token spend on this host (" + label + " attempts):\n\n" +
         "| window | attempts | total | input | output | cache read |\n|---|---:|---:|---:|---:|---:|\n" +
         Row("today", today) + Row("last 7 days", week);
}

}  // namespace qv::commands
