#pragma once

// QV_SANITIZER_ALLOCATES is set in a build under a sanitizer whose own allocator serves every allocation,
// so that glibc's heap and its settings are not the ones in use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_ALLOCATES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZER_ALLOCATES 1
#endif
#endif
