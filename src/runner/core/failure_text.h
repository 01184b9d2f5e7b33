#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "backends/vendors/result.h"
#include "base/text.h"

namespace qv::runner {

// All that an agent program said about its failure, for classifying it. Not redacted.
inline std::string CliFailureText(const vendors::AgentResult& result) {
  const std::string errors = result.Error + '\n' + Join(result.Errors, "\n");
  return result.IsError ? errors + '\n' + result.Result : errors;
}

// The last lines of what a program printed on standard error, redacted and then cut to whole lines of at
// most `limit` characters; a last line longer than that keeps its end from a word's start. Blank lines are
// left out.
std::string StderrExcerpt(std::string_view text, size_t limit = 1000);

// Why a program that printed no error of its own failed: its final answer, or else its last words on
// standard error, or else its exit code. Redacted.
std::string UnexplainedFailure(const vendors::AgentResult& result, std::string_view stderr_text);

}  // namespace qv::runner
