// GLib's queues and pools synchronise with futexes ThreadSanitizer cannot see. Every
// hand-off of a record through them is marked here, so the sanitizer sees the
// happens-before edge the queue really provides. Without ThreadSanitizer these are no-ops.
#pragma once

// gcc says so with __SANITIZE_THREAD__, clang only through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define QAXD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QAXD_TSAN 1
#endif
#endif

#if defined(QAXD_TSAN)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define QAXD_HANDOFF_RELEASE(p) __tsan_release((void *)(p))
#define QAXD_HANDOFF_ACQUIRE(p) __tsan_acquire((void *)(p))
#else
#define QAXD_HANDOFF_RELEASE(p) ((void)0)
#define QAXD_HANDOFF_ACQUIRE(p) ((void)0)
#endif
