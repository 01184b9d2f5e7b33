#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

// The kind of work that a task asks for, by which the statistics of runs are broken down.
namespace qv::modelevals {

// How a kind was found.
inline constexpr std::string_view kSourceDerived = "derived";
inline constexpr std::string_view kSourceClassifier = "classifier";
inline constexpr std::string_view kSourceHeuristic = "heuristic";

// "feature", "bugfix", "refactor", "tests", "docs" or "ops".
bool IsCodingKind(std::string_view kind);
// A coding kind, or one that DeriveWorkKind gives.
bool IsWorkKind(std::string_view kind);

// The kind that a task's type fixes, or "".
std::string DeriveWorkKind(std::string_view task_type);

// A coding kind by keywords, of the title first.
std::string HeuristicWorkKind(std::string_view title, std::string_view description);

std::string ClassifierPrompt(std::string_view title, std::string_view description);

// The coding kind that is the answer's first word.
std::optional<std::string> ParseClassifierAnswer(std::string_view answer);

// Asks the system LLM for a short answer.
using CompleteFunc = std::function<Result<std::string>(const Context&, std::string_view prompt)>;

struct Classification {
  std::string Kind;
  std::string_view Source;

  bool operator==(const Classification&) const = default;
};

// Falls back on the keywords when `complete` is empty, fails or gives no usable answer.
Classification ClassifyCodingTask(const Context& ctx, const CompleteFunc& complete, std::string_view title,
                                  std::string_view description);

}  // namespace qv::modelevals
