#pragma once

namespace qv {

// For the few defaults in base that follow the system. Everything above asks os::kWindows.
#ifdef _WIN32
inline constexpr bool kBuiltForWindows = true;
#else
inline constexpr bool kBuiltForWindows = false;
#endif

// Whether a sanitizer that maps terabytes of shadow memory is built in, as the address and thread sanitizers
// are: such a program cannot start under a limit of its address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kBuiltWithShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kBuiltWithShadowMemory = true;
#else
inline constexpr bool kBuiltWithShadowMemory = false;
#endif
#else
inline constexpr bool kBuiltWithShadowMemory = false;
#endif

}  // namespace qv
