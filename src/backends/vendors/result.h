#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/collections.h"
#include "base/json.h"
#include "base/saturating.h"

namespace qv::vendors {

struct TokenUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;

  int64_t Cached() const { return SaturatingAdd(CacheCreationTokens, CacheReadTokens); }
  int64_t Total() const { return SaturatingAdd(SaturatingAdd(InputTokens, OutputTokens), Cached()); }
  bool Empty() const { return Total() == 0; }

  TokenUsage& operator+=(const TokenUsage& other) {
    InputTokens = SaturatingAdd(InputTokens, other.InputTokens);
    OutputTokens = SaturatingAdd(OutputTokens, other.OutputTokens);
    CacheCreationTokens = SaturatingAdd(CacheCreationTokens, other.CacheCreationTokens);
    CacheReadTokens = SaturatingAdd(CacheReadTokens, other.CacheReadTokens);
    return *this;
  }
  bool operator==(const TokenUsage&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("input_tokens", self.InputTokens);
    field("output_tokens", self.OutputTokens);
    field("cache_creation_input_tokens", self.CacheCreationTokens);
    field("cache_read_input_tokens", self.CacheReadTokens);
  }
};

// The most turns that a count holds, which is the most that the INT columns storing it take. An agent program
// may report any number, and one too large would lose the row that it is written in.
inline constexpr int64_t kMaxTurnCount = INT32_MAX;

// A count of turns as it may be stored. Sums of counts are limited in the same way.
constexpr int64_t TurnCount(int64_t turns) { return std::clamp<int64_t>(turns, 0, kMaxTurnCount); }

// The most US dollars that a cost holds, which is the most that the NUMERIC(10,4) columns storing it take. An
// agent program may report any cost, and one too large would lose the row that it is written in.
inline constexpr double kMaxCostUSD = 999999.9999;

// A cost as it may be stored. Sums of costs and costs at list price are limited in the same way. A cost below
// zero, or one that is not a number, is no cost; an infinite one is the most that a cost holds, so that a
// budget still stops it.
constexpr double CostUSD(double dollars) { return dollars > 0 ? std::min(dollars, kMaxCostUSD) : 0; }

// An API key that a run was given: a fingerprint of it, never the key, and where the worker took it from (one
// of the sources of the configuration).
struct GivenKey {
  std::string Fingerprint;
  std::string Source;

  bool operator==(const GivenKey&) const = default;
};

// The outcome of one run of an agent program. Its texts are as the program printed them: not redacted.
struct AgentResult {
  std::string Result;    // The agent's final answer.
  double CostUSD = 0;    // A CostUSD.
  int64_t NumTurns = 0;  // A TurnCount.
  std::string SessionID;
  int ExitCode = 0;  // Set by the caller; -1 when it cut the run short.
  std::string RawOutput;
  std::string Subtype;  // The program's own, or a status that the caller sets, such as "rate_limited".
  std::vector<std::string> Errors;
  std::string Error;  // Not empty when the run is a failure.
  TokenUsage Usage;
  bool IsError = false;         // The program flagged its own result.
  std::optional<Time> ResetAt;  // Set by the caller from a quota signal.
  std::string Model;            // The one that did most of the work.
  // The API keys that its environment held, by the names that the advice on a refused key uses: the
  // variable, or for Pi the secret that an endpoint names. Set by the caller.
  StringMap<GivenKey> GivenKeys;

  bool operator==(const AgentResult&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("result", self.Result);
    field("cost_usd", self.CostUSD);
    field("num_turns", self.NumTurns);
    field("session_id", self.SessionID, json::kOmitEmpty);
    field("exit_code", self.ExitCode);
    field("raw_output", self.RawOutput);
    field("subtype", self.Subtype);
    field("errors", self.Errors);
    field("error", self.Error, json::kOmitEmpty);
  }
};

// A program's word that its plan or credit is used up.
struct QuotaExhausted {
  std::optional<Time> ResetAt;  // Absent unless it named a moment in the future.

  bool operator==(const QuotaExhausted&) const = default;
};

}  // namespace qv::vendors
