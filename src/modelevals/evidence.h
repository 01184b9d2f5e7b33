#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "modelevals/eval.h"

// The heuristics by which the evaluations compare what an agent says with what it did.
namespace qv::modelevals {

// A text fit to be stored with a verdict: redacted, then cut to 2048 characters.
std::string Evidence(std::string_view text);
// The same for the first `limit` texts.
std::vector<std::string> EvidenceList(std::span<const std::string> texts, size_t limit);

// `earlier` with what `later` has gathered. The fields that the store fills in stay those of `earlier`.
std::optional<EvalFacts> MergeEvidence(std::optional<EvalFacts> earlier, std::optional<EvalFacts> later);

// The distinct repository paths that stand between backticks, cleaned, in order of appearance.
std::vector<std::string> PathRefs(std::string_view text);
// Those of them that share a line with a word such as "updated".
std::vector<std::string> ClaimedChangedPaths(std::string_view message);

// The first words by which a message says that tests or the build pass, or "".
std::string ClaimsChecksPass(std::string_view message);

// The distinct links of a text, or without any its lines such as "[1] Title".
int64_t CountSources(std::string_view text);

bool IsTestPath(std::string_view path);

// Lines without their sign. They point into the patch.
struct ChangedLines {
  std::vector<std::string_view> Added;
  std::vector<std::string_view> Removed;
};

// The changed lines of a unified patch, by path. Those of a removed file are under "/dev/null".
StringMap<ChangedLines> PatchLines(std::string_view patch);

struct SymbolHits {
  std::vector<std::string> Messages;  // Redacted, then cut to 300 characters.
  std::vector<std::string> Files;     // The distinct paths that they point at.
};

// The lines of a build's or a test's output that report a name which does not exist.
SymbolHits InventedSymbolHits(std::string_view output);

}  // namespace qv::modelevals
