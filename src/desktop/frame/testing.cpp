#include "desktop/frame/testing.h"

#include <cstdint>

namespace qv::frame::test {

std::string StoredBrotli(std::string_view data) {
  // Bits from the lowest: a window of 16 bits (0), not the last block (0), four length nibbles (00), the
  // length less one (16 bits), stored (1); padded to the byte. Then the data, and an empty last block.
  const uint32_t header = (static_cast<uint32_t>(data.size() - 1) << 4) | (1U << 20);
  std::string out;
  out += static_cast<char>(header & 0xff);
  out += static_cast<char>((header >> 8) & 0xff);
  out += static_cast<char>((header >> 16) & 0xff);
  out += data;
  out += static_cast<char>(0x03);
  return out;
}

}  // namespace qv::frame::test

namespace qv::frame::test {

SecondStartHandler StartLog::Handler() {
  return [this](const SecondStart& start) {
    const std::scoped_lock lock(mutex_);
    starts_.push_back(start);
    arrived_.notify_all();
  };
}

std::optional<SecondStart> StartLog::First(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, limit, [&] { return !starts_.empty(); })) return std::nullopt;
  return starts_.front();
}

}  // namespace qv::frame::test
