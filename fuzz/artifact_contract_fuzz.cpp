// The input is a step's output document, checked against a contract. When its first line is a JSON object,
// that line is the contract and the rest the document.

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "fuzz/harness.h"
#include "workflows/artifactgate/contract.h"

namespace qv::fuzz {
namespace {

// The order matters: a rule's index is its rank in Check, so a new rule belongs at the place where
// CheckDoc reports it.
constexpr std::array<std::string_view, 5> kRules = {"section", "front_matter", "word_cap", "fence_lines",
                                                    "mermaid"};

// The limits are low so that short inputs can already break them.
const artifactgate::Contract& PlanContract() {
  static const artifactgate::Contract contract{.Sections = {"Approach", "Order"},
                                               .FrontMatter = {"files_to_touch", "title"},
                                               .WordCap = 60,
                                               .MaxFenceLines = 3,
                                               .Mermaid = {"flowchart", "sequenceDiagram"}};
  return contract;
}

void Check(std::string_view document, const artifactgate::Contract& contract) {
  const std::vector<artifactgate::Finding> findings = artifactgate::CheckDoc(document, contract);
  // A contract that asks for nothing has no summary, and any other has one.
  Require(contract.Empty() == contract.Summary().empty());
  if (contract.Empty()) Require(findings.empty());

  // Findings come in the order of the contract's parts, and an unclosed front matter is told once.
  size_t part = 0;
  size_t front_matter = 0;
  for (const artifactgate::Finding& finding : findings) {
    // An unknown rule gives the index 5, the array's size, and fails the next test. Ranks may
    // repeat but not fall: 0, 1, 1, 2 passes, and 2 followed by 1 does not.
    const size_t at = static_cast<size_t>(std::ranges::find(kRules, finding.Rule) - kRules.begin());
    Require(at < kRules.size() && at >= part && !finding.Message.empty());
    part = at;
    if (finding.Rule == "front_matter") ++front_matter;
  }
  // Two required keys allow two findings. The lower bound of 1 leaves room for the unclosed front
  // matter when the contract names no key.
  Require(front_matter <= std::max<size_t>(contract.FrontMatter.size(), 1));
  const std::string_view action = artifactgate::NextAction(findings, 0);
  // The action is "pass" exactly when nothing was found, here with a count of 0.
  Require((action == "pass") == findings.empty());
  if (!findings.empty()) {
    const std::string report = artifactgate::FailureReport("PLAN.md", findings);
    RequireEqual(artifactgate::RetryPrompt(report, "PLAN.md", document, true), report);
  }
}

}  // namespace

void Run(std::string_view input) {
  // The whole input is checked as a document first, even when its first line is a contract.
  Check(input, PlanContract());
  if (input.starts_with('{')) {
    // Without a line break, end is npos and substr takes the whole input as the contract.
    const size_t end = input.find('\n');
    if (const auto contract = json::Decode<artifactgate::Contract>(input.substr(0, end)); contract) {
      // The test for npos is needed because npos + 1 wraps to 0, which would make the contract
      // line its own document.
      Check(end == std::string_view::npos ? "" : input.substr(end + 1), *contract);
    }
  }

  // These readers get the raw input in every case, so they must cope with front matter that is
  // missing, broken or unclosed.
  for (const std::string& item : artifactgate::FrontMatterList(input, "files_to_touch"))
    Require(!IsBlank(item));
  for (const auto& [key, value] : artifactgate::FrontMatterScalars(input)) {
    Require(!key.empty() && !key.contains(':') && !key.contains('\n'));
  }
}

}  // namespace qv::fuzz
