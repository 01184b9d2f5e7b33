#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// What a workflow step's output document must hold, and the check of a document against it. Nothing here
// reads a file or keeps state: the engine fetches the document and acts on the findings.
namespace qv::artifactgate {

struct Contract {
  std::vector<std::string> Sections;     // Level-2 headings, compared without case.
  std::vector<std::string> FrontMatter;  // Keys that must have a value.
  int64_t WordCap = 0;                   // Words of the body, diagrams excluded; 0 means no cap.
  int64_t MaxFenceLines = 0;             // Lines inside one code block, diagrams excepted; 0 means no cap.
  std::vector<std::string> Mermaid;      // Diagram kinds that must each appear.

  // Whether it demands nothing.
  bool Empty() const;
  // Whether FrontMatter holds exactly `key`.
  bool Requires(std::string_view key) const;
  // The contract as one sentence for a prompt; "" when it demands nothing.
  std::string Summary() const;

  bool operator==(const Contract&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("sections", self.Sections);
    field("front_matter", self.FrontMatter);
    field("word_cap", self.WordCap);
    field("max_fence_lines", self.MaxFenceLines);
    field("mermaid", self.Mermaid);
  }
};

struct Finding {
  std::string Rule;  // "section", "front_matter", "word_cap", "fence_lines" or "mermaid".
  std::string Message;

  bool operator==(const Finding&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("rule", self.Rule);
    field("message", self.Message);
  }
};

// What is wrong with `document`, in the order of the contract's parts; empty when it passes.
std::vector<Finding> CheckDoc(std::string_view document, const Contract& contract);

// The findings as the numbered list that is sent back to the task.
std::string FailureReport(std::string_view file, std::span<const Finding> findings);

// "pass" without findings; else "retry" while fewer than two retries were made, then "park".
std::string_view NextAction(std::span<const Finding> findings, int64_t retries);

// The message of a retry: a resumed agent still knows the document and gets the report alone.
std::string RetryPrompt(std::string_view report, std::string_view file, std::string_view document,
                        bool resumed);

// The front matter's value under `key` as texts: a list's non-blank texts, or the one non-blank text.
std::vector<std::string> FrontMatterList(std::string_view document, std::string_view key);

// Every front-matter key with its value as text; a list is joined by ", " and a map is left out.
std::map<std::string, std::string> FrontMatterScalars(std::string_view document);

}  // namespace qv::artifactgate
