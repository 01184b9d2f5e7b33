#include "vault/matcher.h"

#include <limits>
#include <queue>
#include <stdexcept>
#include <utility>

namespace qv::vault {

Matcher::Matcher(std::span<const std::string_view> values) {
  for (const std::string_view value : values) {
    for (const unsigned char byte : value) {
      if (class_[byte] == 0) class_[byte] = static_cast<uint16_t>(classes_++);
    }
  }
  AddState();
  for (size_t index = 0; index < values.size(); ++index) Insert(values[index], index);
  FollowFailures();
}

uint32_t Matcher::AddState() {
  const size_t state = table_.size();
  const size_t size = state + classes_ + 1;
  if (size > std::numeric_limits<uint32_t>::max()) throw std::length_error("vault: too much to redact");
  table_.resize(size);
  return static_cast<uint32_t>(state);
}

// No edge of the trie leads to the root, so until FollowFailures that stands for "no edge".
void Matcher::Insert(std::string_view value, size_t index) {
  uint32_t state = kRoot;
  for (const char byte : value) {
    const uint32_t cell = state + ClassOf(byte);
    if (table_[cell] == kRoot) {
      const uint32_t child = AddState();
      table_[cell] = child;
    }
    state = table_[cell];
  }
  OutputOf(state) = static_cast<uint32_t>(outputs_.size());
  outputs_.push_back({.Value = index});
}

// A state inherits its missing edges and further outputs from its failure state, the longest proper suffix
// in the trie. Breadth first, that one is complete by then.
void Matcher::FollowFailures() {
  std::queue<std::pair<uint32_t, uint32_t>> pending;
  for (uint32_t k = 0; k < classes_; ++k) {
    if (table_[k] != kRoot) pending.emplace(table_[k], kRoot);
  }
  for (; !pending.empty(); pending.pop()) {
    const auto [state, failure] = pending.front();
    uint32_t& first = OutputOf(state);
    (first == kNoOutput ? first : outputs_[first].Next) = OutputOf(failure);

    for (uint32_t k = 0; k < classes_; ++k) {
      uint32_t& next = table_[state + k];
      if (next == kRoot) {
        next = table_[failure + k];
      } else {
        pending.emplace(next, table_[failure + k]);
      }
    }
  }
}

}  // namespace qv::vault
