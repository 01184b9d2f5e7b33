#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How large the document tree of a text would grow, read from its tags before any tree is built.
namespace qv::html {

// What the tree would hold, reckoned on the side of too much. The standard's tree construction keeps open
// the blocks inside a misnested formatting element, and opens again in each later block the formatting
// elements that a block closed; the estimate follows both, but not the rule that lets no more than three
// alike stand open, nor the elements that a table or a select leaves out.
struct TreeEstimate {
  size_t MostOpen = 0;       // The most elements open at once.
  size_t Elements = 0;       // Elements that the tags open.
  size_t Reconstructed = 0;  // Formatting elements opened again in a later block.
};

// Stops reading once MostOpen passes `most_open` or Reconstructed passes `most_reconstructed`.
TreeEstimate EstimateTree(std::string_view text, size_t most_open, size_t most_reconstructed);

// The text without the start tags that would hold more than `most_open` elements open at once, and without
// the end tags of the elements that they would have opened; an element that holds only text, such as a
// script, stays. What they held stays where they stood, inside the deepest element that is open. Formatting
// elements that a block closed are still opened again, and may go deeper.
std::string WithoutDeepTags(std::string_view text, size_t most_open);

}  // namespace qv::html
