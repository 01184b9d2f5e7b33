/*
 * Builds the text that tells the next model what earlier ones did. BuildHandover gathers the
 * sections that have content, puts the opening before them, redacts the whole and only then caps
 * it.
 */
#include "runner/rotation/handover.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

constexpr std::string_view kOpening =
    "A previous model worked on this task and was switched out. The working tree holds its work. Continue "
    "from there; do not redo finished work.\n\n";
constexpr std::string_view kCutMarker = "\n…[handover truncated]";

std::string HistoryLines(const std::vector<HandoverStep>& history) {
  std::string lines;
  // The loop must bind by reference: the address tells the last entry, and a copy would lose the
  // "current" mark.
  for (const HandoverStep& entry : history) {
    lines += fmt::format("{}. {}", entry.Index, entry.Step.Label());
    if (!entry.Reason.empty()) {
      lines += " — switched away: " + entry.Reason;
    } else if (&entry == &history.back()) {
      lines += " — current";
    }
    lines += '\n';
  }
  return lines;
}

std::string Bullets(const std::vector<std::string>& items) {
  return Join(Transform(items, [](const std::string& item) { return "- " + item; }), "\n");
}

std::string Capped(std::string text, int64_t cap_bytes) {
  if (cap_bytes <= 0 || std::cmp_less_equal(text.size(), cap_bytes)) return text;
  const auto cap = static_cast<size_t>(cap_bytes);
  // The marker's 24 bytes come off the cap first. With a cap of 10 nothing of the text is left,
  // and the marker alone, longer than the cap, is returned.
  return CapBytes(text, cap - std::min(cap, kCutMarker.size())).append(kCutMarker);
}

}  // namespace

std::string BuildHandover(const HandoverInput& input) {
  std::vector<std::string> sections;
  const auto add = [&](std::string_view title, std::string_view body) {
    if (!IsBlank(body)) sections.push_back(fmt::format("### {}\n{}", title, Trim(body)));
  };
  add("Model history", HistoryLines(input.History));
  add("Changes so far (git diff --stat)", input.Changes);
  add("Commits so far (git log --oneline)", input.Commits);
  add("Last failure evidence", input.LastFailure);
  add("User messages already delivered", Bullets(input.DeliveredMessages));
  if (sections.empty()) return {};
  // Cutting first could leave part of a secret that the redactor no longer recognises.
  return Capped(vault::Redact(std::string(kOpening) + Join(sections, "\n\n")).Text, input.CapBytes);
}

}  // namespace qv::runner
