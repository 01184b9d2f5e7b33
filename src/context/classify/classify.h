#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Names the failure of an attempt, so that the next one gets a targeted hint.
namespace qv::classify {

inline constexpr std::string_view kRecoverable = "recoverable";
inline constexpr std::string_view kHard = "hard";  // Retrying does not help.

// The classes that callers act on.
inline constexpr std::string_view kRateLimit = "api.rate_limit";
inline constexpr std::string_view kAgentTimeout = "agent.timeout";
inline constexpr std::string_view kCLIMissing = "agent.cli_missing";
inline constexpr std::string_view kContextOverflow = "agent.context_overflow";

struct ErrorClass {
  std::string Key;
  std::string Hint;
  std::vector<std::string> Evidence;  // Single lines of at most 300 characters.
  std::string Severity;
};

// Both look at the last 12000 characters only. The second knows just kContextOverflow.
std::optional<ErrorClass> Classify(std::string_view failure);
std::optional<ErrorClass> ClassifyCLIFailure(std::string_view failure);

// What the next attempt's prompt says: the class if there is one, else the end of the failure.
std::string BuildRemediationBlock(const std::optional<ErrorClass>& error_class, std::string_view failure);

}  // namespace qv::classify
