#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/frame/instance.h"

namespace qv::frame::test {

// `data` (under 64 KiB) as a Brotli stream of one stored block, which any decoder reads.
std::string StoredBrotli(std::string_view data);

// Keeps the later starts that an instance lock hears, for a test to wait on.
class StartLog {
 public:
  SecondStartHandler Handler();
  // The first start heard, waiting up to `limit`; none when nothing arrived by then.
  std::optional<SecondStart> First(std::chrono::seconds limit = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SecondStart> starts_;
};

}  // namespace qv::frame::test
