/*
 * Checks an artifact document against a contract and words the outcome for the next attempt.
 * CheckDoc parses the text once and gathers findings, from which FailureReport makes the report
 * that RetryPrompt takes and NextAction chooses what follows. Contract::Summary puts the same
 * rules into a sentence. An empty list or a zero limit turns its rule off throughout. The front
 * matter readers at the end need no contract.
 */
#include "workflows/artifactgate/contract.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "workflows/artifactgate/document.h"

namespace qv::artifactgate {
namespace {

// The items "Goals" and "Risks" with the prefix "## " give "`## Goals`, `## Risks`".
std::string CodeSpans(const std::vector<std::string>& items, std::string_view prefix = "") {
  std::vector<std::string> spans;
  spans.reserve(items.size());
  for (const std::string& item : items) spans.push_back(fmt::format("`{}{}`", prefix, item));
  return Join(spans, ", ");
}

// An unclosed or absent block gives a single finding; otherwise there is one for each key that is
// missing or has an empty value.
void CheckFrontMatter(const ParsedDoc& doc, const Contract& contract, std::vector<Finding>& findings) {
  if (contract.FrontMatter.empty()) return;
  if (doc.FrontMatterUnclosed) {
    findings.push_back({"front_matter", "front matter does not close with `---`"});
  } else if (doc.FrontMatterPresent) {
    for (const std::string& key : contract.FrontMatter) {
      const YamlValue* value = Lookup(doc.FrontMatter, key);
      if (value == nullptr || value->IsEmpty()) {
        findings.push_back({"front_matter", fmt::format("front matter lacks `{}`", key)});
      }
    }
  } else {
    findings.push_back(
        {"front_matter", fmt::format("missing front matter (needs {})", Join(contract.FrontMatter, ", "))});
  }
}

}  // namespace

bool Contract::Empty() const {
  // A new rule needs a term here, or a contract with that rule alone would count as empty.
  return Sections.empty() && FrontMatter.empty() && Mermaid.empty() && WordCap == 0 && MaxFenceLines == 0;
}

bool Contract::Requires(std::string_view key) const {
  // Compares case exactly, unlike the section and diagram checks.
  return std::find(FrontMatter.begin(), FrontMatter.end(), key) != FrontMatter.end();
}

// Its conditions must stay in step with those in CheckDoc. A word cap of 500 and a fence limit of
// 20 give "It must have at most 500 words (diagrams excluded); code blocks of at most 20 lines."
std::string Contract::Summary() const {
  std::vector<std::string> parts;
  if (!Sections.empty()) parts.push_back("the sections " + CodeSpans(Sections, "## "));
  if (!FrontMatter.empty()) parts.push_back("front matter declaring " + CodeSpans(FrontMatter));
  if (!Mermaid.empty()) parts.push_back("mermaid diagrams of type " + CodeSpans(Mermaid));
  if (WordCap > 0) parts.push_back(fmt::format("at most {} words (diagrams excluded)", WordCap));
  if (MaxFenceLines > 0) parts.push_back(fmt::format("code blocks of at most {} lines", MaxFenceLines));
  if (parts.empty()) return "";
  return "It must have " + Join(parts, "; ") + ".";
}

// Does not stop at the first problem, so that one retry can deal with all of them.
std::vector<Finding> CheckDoc(std::string_view document, const Contract& contract) {
  const ParsedDoc doc = ParseDoc(document);
  std::vector<Finding> findings;

  std::set<std::string, std::less<>> headings;
  // Both sides are lowercased, so "## goals" satisfies "Goals". Order and extra headings do not
  // matter.
  for (const std::string& heading : doc.Headings) headings.insert(ToLower(heading));
  for (const std::string& section : contract.Sections) {
    if (!headings.contains(ToLower(section))) {
      findings.push_back({"section", fmt::format("missing section `## {}`", section)});
    }
  }

  CheckFrontMatter(doc, contract, findings);

  // The cap itself is allowed: with a cap of 500, 500 words pass and 501 do not.
  if (contract.WordCap > 0 && doc.Words > contract.WordCap) {
    findings.push_back({"word_cap", fmt::format("{} words, the cap is {} (diagrams excluded)", doc.Words,
                                                contract.WordCap)});
  }

  if (contract.MaxFenceLines > 0) {
    for (size_t i = 0; i < doc.Fences.size(); ++i) {
      const Fence& fence = doc.Fences[i];
      if (fence.Lang != "mermaid" && fence.LineCount > contract.MaxFenceLines) {
        // The number counts every fence, diagrams included: a long block after one mermaid fence
        // is code block 2.
        findings.push_back({"fence_lines", fmt::format("code block {} has {} lines, the limit is {}", i + 1,
                                                       fence.LineCount, contract.MaxFenceLines)});
      }
    }
  }

  if (!contract.Mermaid.empty()) {
    std::set<std::string, std::less<>> kinds;
    for (const Fence& fence : doc.Fences) {
      // The first word of a diagram is taken as its type. One diagram is enough for each type, and
      // further types are not reported.
      if (fence.Lang == "mermaid") kinds.insert(ToLower(FirstWord(fence)));
    }
    for (const std::string& kind : contract.Mermaid) {
      if (!kinds.contains(ToLower(kind))) {
        findings.push_back({"mermaid", fmt::format("missing a mermaid `{}` diagram", kind)});
      }
    }
  }
  return findings;
}

std::string FailureReport(std::string_view file, std::span<const Finding> findings) {
  std::string report =
      fmt::format("The checks rejected `{}`. Fix exactly these findings and nothing else:\n\n", file);
  for (size_t i = 0; i < findings.size(); ++i) {
    report += fmt::format("{}. [{}] {}\n", i + 1, findings[i].Rule, findings[i].Message);
  }
  return report;
}

// With findings left, 0 or 1 retries give "retry", and 2 or more give "park".
std::string_view NextAction(std::span<const Finding> findings, int64_t retries) {
  if (findings.empty()) return "pass";
  return retries < 2 ? "retry" : "park";
}

std::string RetryPrompt(std::string_view report, std::string_view file, std::string_view document,
                        bool resumed) {
  // A resumed run gets the report alone; otherwise the prompt also carries the whole document and
  // its path.
  if (resumed) return std::string(report);
  return fmt::format(
      "{}\nThe artifact as it stands (`{}`):\n\n<artifact>\n{}\n</artifact>\n\nWrite the corrected artifact "
      "back "
      "to the same path.\n",
      report, file, document);
}

std::vector<std::string> FrontMatterList(std::string_view document, std::string_view key) {
  const ParsedDoc doc = ParseFrontMatter(document);
  // Points into doc, so the strings have to be taken out before doc goes. A missing key gives an
  // empty list.
  const YamlValue* value = Lookup(doc.FrontMatter, key);
  return value == nullptr ? std::vector<std::string>() : value->AsStrings();
}

std::map<std::string, std::string> FrontMatterScalars(std::string_view document) {
  const ParsedDoc doc = ParseFrontMatter(document);
  std::map<std::string, std::string> scalars;
  // A list such as [a, b] becomes "a, b", and values of other kinds are left out. If a key
  // repeats, the last text or list wins.
  for (const YamlEntry& entry : doc.FrontMatter) {
    if (entry.Value.Type == YamlValue::Kind::kText) {
      scalars[entry.Key] = entry.Value.Text;
    } else if (entry.Value.Type == YamlValue::Kind::kList) {
      scalars[entry.Key] = Join(entry.Value.AsStrings(), ", ");
    }
  }
  return scalars;
}

}  // namespace qv::artifactgate
