#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv::embed {

// The vectors of the texts used last, each found by its text's digest. Its tables hold at most `capacity`
// entries, and once their memory is taken it keeps the same blocks however often one text takes the place
// of another: in a client that lives as long as the process, entries made one at a time would each lie
// among the blocks of whichever task asked, and keep their pages. Not safe for concurrent use.
class RecentVectors {
 public:
  using Digest = std::array<unsigned char, 32>;

  static constexpr size_t kMaxCapacity = size_t{1} << 30;

  // `width` is the number of numbers in each vector. Throws std::length_error past kMaxCapacity.
  RecentVectors(size_t capacity, size_t width);

  // The key of `text`. Made before the caller locks the cache, since a text may be long.
  static Digest DigestOf(std::string_view text);

  // Takes the memory of a full cache at once. Without it the index is taken as the first vector comes,
  // and the entries and the vectors' block grow as they do.
  void Reserve();

  // A copy of the vector held under `key`, which is now the most recently used; empty when none is held.
  std::vector<float> Find(const Digest& key);
  // Holds `vector` under `key` as the most recently used, in place of the least recently used when full. A
  // key already held only becomes the most recently used, and its vector stays; a vector of another width
  // is not held.
  void Insert(const Digest& key, std::span<const float> vector);

  size_t Size() const { return entries_.size(); }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Entry {
    Digest Key{};
    uint32_t Newer = kNone;
    uint32_t Older = kNone;
  };

  void TakeIndex();

  // The index is open addressing with linear probing: each place holds an entry's number plus one, or 0.
  size_t Home(const Digest& key) const;
  size_t PlaceOf(const Digest& key) const;  // Where `key` is, or the empty place where it would go.
  void Unindex(size_t place);

  void Unlink(uint32_t entry);
  void LinkNewest(uint32_t entry);

  const size_t capacity_;
  const size_t width_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> index_;
  std::vector<float> vectors_;  // Entry n's vector at n * width_.
  uint32_t newest_ = kNone;
  uint32_t oldest_ = kNone;
};

}  // namespace qv::embed
