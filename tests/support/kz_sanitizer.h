// Which sanitizer a test program is built with: gcc says so with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang only through __has_feature. KZ_ASAN / KZ_TSAN are 1 when so.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KZ_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KZ_TSAN 1
#endif
#endif
