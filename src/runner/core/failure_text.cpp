/*
 * Chooses the words that explain a program's failure. Both the final answer and standard error
 * pass through StderrExcerpt, which redacts the whole text first and then gathers lines from the
 * end backwards.
 */
#include "runner/core/failure_text.h"

#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

constexpr size_t kMaxStderrLines = 8;

// The end of a line too long to quote whole, beginning with a whole word where it has blanks.
std::string EndOfLine(std::string_view line, size_t limit) {
  const std::string end = Tail(line, limit);
  // The end is kept as it is when nothing was cut or the cut fell just after a blank. From `one
  // two three`, a limit of 5 gives `three` directly; a limit of 7 gives `o three`, which loses its
  // broken first word.
  if (end.size() == line.size() || line[line.size() - end.size() - 1] == ' ') return end;
  const size_t blank = end.find(' ');
  if (blank == std::string::npos) return end;
  return end.substr(blank + 1);
}

}  // namespace

std::string StderrExcerpt(std::string_view text, size_t limit) {
  const std::string redacted = vault::Redact(text).Text;
  std::vector<std::string_view> lines;
  size_t length = 0;
  std::string_view rest = redacted;
  while (!rest.empty() && lines.size() < kMaxStderrLines) {
    const size_t start = rest.find_last_of('\n', rest.size() - 1);
    const std::string_view line = Trim(start == std::string_view::npos ? rest : rest.substr(start + 1));
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start);
    if (line.empty()) continue;
    // Counts characters, not bytes, and one more for the line break that will join the lines.
    // After `last words` (10), a line of 990 needs 991, and 1001 exceeds 1000, so the older line
    // is dropped whole.
    const size_t more = utf8::Count(line) + (lines.empty() ? 0 : 1);
    if (length + more > limit) {
      if (lines.empty()) return EndOfLine(line, limit);
      break;
    }
    length += more;
    lines.push_back(line);
  }
  // The lines were collected newest first, so they are joined in reverse.
  std::string excerpt;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!excerpt.empty()) excerpt += '\n';
    excerpt += *line;
  }
  return excerpt;
}

std::string UnexplainedFailure(const vendors::AgentResult& result, std::string_view stderr_text) {
  if (!IsBlank(result.Result)) return StderrExcerpt(result.Result);
  if (std::string words = StderrExcerpt(stderr_text); !words.empty()) return words;
  return fmt::format("exit code {}", result.ExitCode);
}

}  // namespace qv::runner
