/*
 * Holds the table of action kinds, with the risk and editable parameters of each, and the readers
 * that turn loosely typed JSON values into texts and whole numbers. Kinds, Risk and EditableParams
 * all draw on that one table, which is built on first use and constant from then on, so the views
 * they return stay valid. The readers keep no state and show bad input in the value they return,
 * not as an error.
 */
#include "assistant/actions/params.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace qv::actions {
namespace {

struct KindRow {
  std::string_view Kind;
  std::string_view Risk;
  std::vector<std::string_view> Editable;
};

// A new kind needs a row here and a branch in ValidateAction, which refuses a kind it does not
// name. An empty parameter list, as for vault_keygen, still marks the kind as known.
const std::vector<KindRow>& Table() {
  static const std::vector<KindRow> table{
      {"idea_create", "low", {"path", "title", "content"}},
      {"mcp_server_add",
       "high",
       {"name", "display_name", "transport", "command", "args", "url", "headers", "env", "vendors",
        "repo_ids"}},
      {"memory_feedback", "low", {"repo_id", "memory_id", "fact_id", "signal", "reason"}},
      {"memory_save", "low", {"repo_id", "content", "kind", "topic"}},
      {"run_script", "high", {"script"}},
      {"skill_save", "medium", {"name", "content", "expected_sha256"}},
      {"task_cancel", "high", {"task_key"}},
      {"task_continue", "medium", {"task_key", "message"}},
      {"task_create",
       "medium",
       {"title", "description", "acceptance", "repo_id", "task_key", "task_type", "agent_vendor",
        "claude_model", "claude_mode", "priority", "git_flow", "max_turns", "skip_verify", "enqueue",
        "skill_name", "skill_params", "max_cost_usd", "max_wall_seconds"}},
      {"task_retry", "medium", {"task_key"}},
      {"task_run", "medium", {"task_key"}},
      {"template_create",
       "low",
       {"name", "description", "acceptance", "task_type", "git_flow", "agent_vendor", "claude_model",
        "claude_mode", "max_turns", "skip_verify"}},
      {"vault_keygen", "medium", {}},
      {"workflow_start", "medium", {"title", "description", "template", "repo_id", "options"}},
      {"workflow_template_create", "low", {"name", "description", "steps"}},
  };
  return table;
}

// Null for an unknown kind, which Risk and EditableParams pass on as nullopt.
const KindRow* Row(std::string_view kind) {
  for (const KindRow& row : Table()) {
    if (row.Kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace

std::string Pstr(const json::Value& value) {
  if (value.IsNull()) return "";
  if (value.IsString()) return std::string(Trim(value.String()));
  // Encoding turns 2.5 into "2.5" and true into "true"; lists and objects become their JSON text.
  return std::string(Trim(json::Encode(value)));
}

std::string TextParam(const Params& params, std::string_view key) {
  const json::Value& value = params[key];
  return value.IsString() ? value.String() : "";
}

Number Num(const json::Value& value) {
  if (value.IsString()) {
    const std::string_view text = Trim(value.String());
    if (text.empty()) return {};
    // The texts "x" and "2.5" both give -1 and count as present, while a blank text counts as
    // absent.
    return {ParseInt(text).value_or(-1), true};
  }
  if (!value.IsNumber()) return {};
  // Whole numbers are taken before the detour through double, which cannot hold every integer
  // beyond 2^53.
  if (const std::optional<int64_t> whole = value.AsInt()) return {*whole, true};
  const double number = value.Double();
  if (!std::isfinite(number)) return {};
  // A number beyond the integers' range stands at its end, where every range check refuses it.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // INT64_MAX has no exact double, so the comparison is with 2^63 itself. It has to come before
  // the cast, which is undefined for values out of range: 1e30 gives INT64_MAX.
  if (number >= kLimit) return {INT64_MAX, true};
  if (number <= -kLimit) return {INT64_MIN, true};
  return {static_cast<int64_t>(std::trunc(number)), true};
}

std::string ShortQuoted(std::string_view text) { return "\"" + CapWithMarker(Trim(text), 60, "…") + "\""; }

std::string FanOutVendor(std::string_view text) {
  static const std::map<std::string, std::string, std::less<>> kAliases{{"claude", "anthropic"},
                                                                        {"agy", "google"},
                                                                        {"antigravity", "google"},
                                                                        {"gemini", "google"},
                                                                        {"codex", "openai"}};
  std::string vendor = TrimLower(text);
  // A name without an alias passes through, so callers still have to check the result: "pi" stays
  // "pi", and a misspelt name stays misspelt.
  if (const auto alias = kAliases.find(vendor); alias != kAliases.end()) return alias->second;
  return vendor;
}

std::span<const std::string_view> Kinds() {
  static const std::vector<std::string_view> kinds = [] {
    std::vector<std::string_view> names;
    for (const KindRow& row : Table()) names.push_back(row.Kind);
    // Keeps the promised order whatever the order of the rows.
    std::ranges::sort(names);
    return names;
  }();
  return kinds;
}

std::optional<std::string_view> Risk(std::string_view kind) {
  const KindRow* row = Row(kind);
  if (row == nullptr) return std::nullopt;
  return row->Risk;
}

std::optional<std::span<const std::string_view>> EditableParams(std::string_view kind) {
  const KindRow* row = Row(kind);
  if (row == nullptr) return std::nullopt;
  return std::span<const std::string_view>(row->Editable);
}

}  // namespace qv::actions
