#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "os/line_reader.h"

// The tool calls of an attempt, read from what the agent program logged. The parsers hold one line at a time
// and skip the lines that they cannot read.
namespace qv::modelevals {

struct ToolCall {
  std::string Name;
  std::string Args;  // Compact JSON or a command line: redacted, then cut to 400 characters.
  bool IsError = false;
  bool IsEdit = false;
  bool IsTest = false;  // It runs a test suite.

  bool operator==(const ToolCall&) const = default;
};

struct ToolFacts {
  std::vector<ToolCall> Calls;  // In the order they were made.

  int64_t Errors() const;
};

// Reads Claude Code's session transcript up to its end or the first failure of `lines`. Lines dated before
// `since` belong to earlier turns of the session and are left out.
ToolFacts ParseClaudeTranscript(os::LineReader& lines, std::optional<Time> since);

// Reads the event stream that Codex printed.
ToolFacts ParseCodexStream(std::string_view stream);

}  // namespace qv::modelevals
