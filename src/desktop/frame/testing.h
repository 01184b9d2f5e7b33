#pragma once

#include <string>
#include <string_view>

namespace qv::frame::test {

// `data` (under 64 KiB) as a Brotli stream of one stored block, which any decoder reads.
std::string StoredBrotli(std::string_view data);

}  // namespace qv::frame::test
