#pragma once

namespace qv {

// The deleter of a handle that a C library frees: `std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>`.
template <auto Free>
struct FreeWith {
  void operator()(auto* handle) const { Free(handle); }
};

}  // namespace qv
