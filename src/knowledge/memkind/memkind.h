#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/collections.h"

// The kinds of repository memory and the feedback that a memory may get.
namespace qv::memkind {

// Written only by the transcript archive, and never found unless asked for.
inline constexpr std::string_view kTranscript = "transcript";

// The kind that a note may be written as, trimmed and in lower case; "" is "note". Nothing for any other.
std::optional<std::string> NoteKind(std::string_view kind);

// "helpful", "not_helpful", "stale" and "wrong".
const StringSet& FeedbackSignals();

}  // namespace qv::memkind
