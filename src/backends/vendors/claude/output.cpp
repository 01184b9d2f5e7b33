/*
 * Turns the single JSON record in RawOutput into the fields of an AgentResult. ReadClaudeOutput
 * parses the text and hands it to ReadRecord, which takes cost and turns first because either can
 * reject the record. When the parse or one of these two numbers fails, the raw text itself becomes
 * the Result and a warning logs an excerpt of it.
 */
#include "backends/vendors/claude/output.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "backends/vendors/json_view.h"
#include "backends/vendors/log.h"
#include "backends/vendors/loose_json.h"
#include "base/collections.h"
#include "base/text.h"
#include "platform/coerce/coerce.h"
#include "vault/safe_text.h"

namespace qv::vendors {
namespace {

std::optional<double> ReadCost(const JSONView& record) {
  // A missing or zero total_cost_usd gives way to cost_usd, and when that is falsy too the cost is
  // 0.0. Only a truthy value that does not coerce, or is not finite, yields nothing and so rejects
  // the record.
  json::Value cost = record.Get("total_cost_usd");
  if (!IsTruthy(cost)) cost = record.Get("cost_usd");
  const auto dollars = IsTruthy(cost) ? coerce::Float(cost) : 0.0;
  return dollars && std::isfinite(*dollars) ? dollars : std::nullopt;
}

std::optional<int64_t> ReadTurns(const JSONView& record) {
  const json::Value turns = record.Get("num_turns");
  return IsTruthy(turns) ? coerce::Int(turns) : 0;
}

TokenUsage ReadUsage(const json::Value& usage) {
  const auto count = [&](std::string_view key) { return coerce::Int(usage[key]).value_or(0); };
  return {
      .InputTokens = count("input_tokens"),
      .OutputTokens = count("output_tokens"),
      .CacheCreationTokens = count("cache_creation_input_tokens"),
      .CacheReadTokens = count("cache_read_input_tokens"),
  };
}

// The dearest model, then the one that wrote most, then the first in byte order.
std::string MainModel(const json::Value& usage_by_model) {
  std::string best;
  // Starts below zero so that a model with neither cost nor tokens, scored {0, 0}, is still chosen
  // over no model at all.
  std::pair<double, int64_t> best_score{-1, -1};
  for (const auto& [model, usage] : usage_by_model.Members()) {
    const std::pair score{coerce::Float(usage["costUSD"]).value_or(0),
                          coerce::Int(usage["outputTokens"]).value_or(0)};
    if (score > best_score) {
      best = model;
      best_score = score;
    }
  }
  return best;
}

// False when the record's numbers are none.
bool ReadRecord(const JSONView& record, AgentResult& result) {
  const auto cost = ReadCost(record);
  if (!cost) return false;
  result.CostUSD = *cost;
  const auto turns = ReadTurns(record);
  if (!turns) return false;
  result.NumTurns = *turns;

  result.Result = record.Text("result");
  // A record without a session id leaves the one already in the result.
  result.SessionID = Or(record.Text("session_id"), result.SessionID);
  result.Subtype = record.Text("subtype");
  result.Errors = Transform(record.Get("errors").Items(), CoerceText);
  result.Usage = ReadUsage(record.Get("usage"));
  result.IsError = record.Get("is_error").Bool();
  result.Model = MainModel(record.Get("modelUsage"));
  return true;
}

}  // namespace

void ReadClaudeOutput(AgentResult& result) {
  if (const auto record = JSONView::Parse(result.RawOutput); record && ReadRecord(*record, result)) return;

  const std::string head = vault::Excerpt(Trim(result.RawOutput), 500);
  Log().Warn("Claude output was not valid JSON, using raw text", {{"first500", Or(head, "<empty>")}});
  result.Result = result.RawOutput;
}

}  // namespace qv::vendors
