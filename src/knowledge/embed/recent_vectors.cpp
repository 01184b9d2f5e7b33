#include "knowledge/embed/recent_vectors.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/crypto.h"

namespace qv::embed {

RecentVectors::RecentVectors(size_t capacity, size_t width) : capacity_(capacity), width_(width) {
  if (capacity > kMaxCapacity) throw std::length_error("a cache of recent vectors holds at most 2^30");
}

RecentVectors::Digest RecentVectors::DigestOf(std::string_view text) {
  const std::string digest = crypto::Sha256(text);
  Digest key;
  std::memcpy(key.data(), digest.data(), key.size());
  return key;
}

// The index keeps at least half its places empty, so that a probe ends soon.
void RecentVectors::TakeIndex() {
  if (index_.empty()) index_.resize(std::bit_ceil(2 * capacity_ + 1));
}

void RecentVectors::Reserve() {
  TakeIndex();
  entries_.reserve(capacity_);
  // Written through, so that its pages are the process's from here on.
  if (vectors_.size() < capacity_ * width_) vectors_.resize(capacity_ * width_);
}

// A digest's bytes are as good as random, so its first ones serve as the hash.
size_t RecentVectors::Home(const Digest& key) const {
  size_t hash = 0;
  std::memcpy(&hash, key.data(), sizeof hash);
  return hash & (index_.size() - 1);
}

size_t RecentVectors::PlaceOf(const Digest& key) const {
  size_t place = Home(key);
  while (index_[place] != 0 && entries_[index_[place] - 1].Key != key)
    place = (place + 1) & (index_.size() - 1);
  return place;
}

// Empties `place` and moves back each later entry of its run that may stand there, so that no probe meets
// an empty place before the entry that it looks for.
void RecentVectors::Unindex(size_t place) {
  const size_t mask = index_.size() - 1;
  for (size_t next = (place + 1) & mask; index_[next] != 0; next = (next + 1) & mask) {
    const size_t home = Home(entries_[index_[next] - 1].Key);
    if (((next - home) & mask) >= ((next - place) & mask)) {
      index_[place] = index_[next];
      place = next;
    }
  }
  index_[place] = 0;
}

void RecentVectors::Unlink(uint32_t entry) {
  Entry& unlinked = entries_[entry];
  (unlinked.Newer == kNone ? newest_ : entries_[unlinked.Newer].Older) = unlinked.Older;
  (unlinked.Older == kNone ? oldest_ : entries_[unlinked.Older].Newer) = unlinked.Newer;
}

void RecentVectors::LinkNewest(uint32_t entry) {
  entries_[entry].Newer = kNone;
  entries_[entry].Older = newest_;
  (newest_ == kNone ? oldest_ : entries_[newest_].Newer) = entry;
  newest_ = entry;
}

std::vector<float> RecentVectors::Find(const Digest& key) {
  if (index_.empty()) return {};
  const size_t place = PlaceOf(key);
  if (index_[place] == 0) return {};
  const uint32_t entry = index_[place] - 1;
  Unlink(entry);
  LinkNewest(entry);
  const auto first = vectors_.begin() + static_cast<ptrdiff_t>(entry * width_);
  return {first, first + static_cast<ptrdiff_t>(width_)};
}

void RecentVectors::Insert(const Digest& key, std::span<const float> vector) {
  if (vector.size() != width_ || capacity_ == 0) return;
  TakeIndex();
  size_t place = PlaceOf(key);
  uint32_t entry = 0;
  if (index_[place] != 0) {
    entry = index_[place] - 1;
    Unlink(entry);
    LinkNewest(entry);
    return;
  }
  if (entries_.size() < capacity_) {
    entry = static_cast<uint32_t>(entries_.size());
    entries_.push_back({.Key = key});
    if (vectors_.size() < entries_.size() * width_) vectors_.resize(entries_.size() * width_);
  } else {
    entry = oldest_;
    Unlink(entry);
    Unindex(PlaceOf(entries_[entry].Key));
    entries_[entry].Key = key;
    place = PlaceOf(key);
  }
  index_[place] = entry + 1;
  LinkNewest(entry);
  std::ranges::copy(vector, vectors_.begin() + static_cast<ptrdiff_t>(entry * width_));
}

}  // namespace qv::embed
