#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv::vault {

// Finds every occurrence of many values in one pass (Aho–Corasick), at one table lookup a byte however many
// there are. Immutable.
class Matcher {
 public:
  // The values must be distinct and not empty.
  explicit Matcher(std::span<const std::string_view> values);

  // Calls `found(index of the value, end of the occurrence)`, in the order of the ends.
  void Scan(std::string_view text, auto&& found) const {
    const uint32_t* const table = table_.data();
    const uint32_t output_column = classes_;
    uint32_t state = kRoot;
    for (size_t i = 0; i < text.size(); ++i) {
      state = table[state + ClassOf(text[i])];
      for (uint32_t out = table[state + output_column]; out != kNoOutput; out = outputs_[out].Next)
          [[unlikely]] {
        found(outputs_[out].Value, i + 1);
      }
    }
  }

 private:
  static constexpr uint32_t kRoot = 0;
  static constexpr uint32_t kNoOutput = 0;

  // A value that ends in some state, and the next shorter one that ends there too.
  struct Output {
    size_t Value = 0;
    uint32_t Next = kNoOutput;
  };

  uint32_t ClassOf(char byte) const { return class_[static_cast<unsigned char>(byte)]; }
  uint32_t& OutputOf(uint32_t state) { return table_[state + classes_]; }
  uint32_t AddState();
  void Insert(std::string_view value, size_t index);
  void FollowFailures();

  std::array<uint16_t, 256> class_{};  // 0 for the bytes that occur in no value.
  uint32_t classes_ = 1;
  // A row for each state: the next state by class, then its first output. A state is the offset of its row.
  std::vector<uint32_t> table_;
  std::vector<Output> outputs_{Output{}};
};

}  // namespace qv::vault
