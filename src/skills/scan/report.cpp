/*
 * Collects scan findings into a report, keeps its status in step with them and condenses them into
 * one line of text.
 */
#include "skills/scan/report.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"

namespace qv::skills {
namespace {

constexpr size_t kSummaryFindings = 8;

std::string Describe(const ScanFinding& finding) {
  const std::string location =
      finding.Line > 0 ? fmt::format("{}:{}", finding.File, finding.Line) : finding.File;
  // A finding about the skill as a whole has no file, so the empty parentheses are dropped.
  if (location.empty()) return fmt::format("{}: {}", finding.Rule, finding.Message);
  return fmt::format("{} ({}): {}", finding.Rule, location, finding.Message);
}

}  // namespace

void ScanReport::Add(ScanFinding finding) {
  // Once blocked, a later warning changes nothing. The severity must be read before the next line
  // moves the finding away.
  if (!Blocked()) Status = finding.Severity;
  Findings.push_back(std::move(finding));
}

std::vector<std::string> ScanReport::Rules() const {
  return SortedUnique(Transform(Findings, &ScanFinding::Rule));
}

std::string ScanReport::Summary() const {
  if (Findings.empty()) return "scan " + Status;
  const size_t shown = std::min(Findings.size(), kSummaryFindings);
  std::vector<std::string> entries = Transform(std::span(Findings).first(shown), Describe);
  // Ten findings give eight entries and then "… 2 more".
  if (shown < Findings.size()) entries.push_back(fmt::format("… {} more", Findings.size() - shown));
  return fmt::format("scan {} — {}", Status, Join(entries, "; "));
}

ScanReport ScanReportOf(const Error& error) {
  const auto* report = error.As<ScanReport>();
  // Returns a copy, so the report does not depend on the lifetime of the error.
  return report != nullptr ? *report : ScanReport();
}

}  // namespace qv::skills
