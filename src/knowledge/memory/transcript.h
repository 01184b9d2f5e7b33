#pragma once

#include <string>
#include <string_view>
#include <vector>

// How the transcript archive cuts a run's output.
namespace qv::memory {

inline constexpr size_t kTranscriptChunk = 2000;   // Characters.
inline constexpr size_t kTranscriptOverlap = 256;  // Shared by neighbouring chunks.

// Overlapping chunks of characters; an invalid byte is one character and comes out as U+FFFD. A blank text
// has none.
std::vector<std::string> ChunkText(std::string_view text);

}  // namespace qv::memory
