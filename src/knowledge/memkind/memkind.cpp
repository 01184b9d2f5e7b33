/*
 * Decides which kinds a note may be written as, and names the feedback signals.
 */
#include "knowledge/memkind/memkind.h"

#include <array>

#include "base/text.h"

namespace qv::memkind {
namespace {

// "transcript" is left out, so NoteKind refuses it.
constexpr std::array<std::string_view, 9> kNoteKinds = {
    "note", "fact", "gotcha", "policy", "insight", "pattern", "decision", "experience", "relationship"};

}  // namespace

std::optional<std::string> NoteKind(std::string_view kind) {
  std::string normal = TrimLower(kind);
  if (normal.empty()) return "note";
  if (!Contains(kNoteKinds, normal)) return std::nullopt;
  return normal;
}

// The set is built once, on the first call, and the reference stays valid until static objects are
// destroyed.
const StringSet& FeedbackSignals() {
  static const StringSet signals = {"helpful", "not_helpful", "stale", "wrong"};
  return signals;
}

}  // namespace qv::memkind
