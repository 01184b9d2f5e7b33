#pragma once

#include <string>
#include <string_view>

// Tells the actions that an agent may take at once from those that wait for the operator.
namespace qv::classify {

inline constexpr std::string_view kBlocking = "blocking";
inline constexpr std::string_view kNonBlocking = "non_blocking";

struct GateClass {
  std::string Kind;  // Such as "spend_money", or "ambiguous".
  std::string Severity;
  std::string Reason;      // A sentence for the operator.
  std::string RuleSource;  // "empty", "allow_list", "default" or the kind of the rule that matched.

  bool Blocks() const { return Severity == kBlocking; }
};

// Blocks whatever it does not recognise as reading, drafting or analysis.
GateClass ClassifyGate(std::string_view action);

}  // namespace qv::classify
