// GLib's queues and pools synchronise with futexes ThreadSanitizer cannot see. Every
// hand-off of a record through them is marked here, so the sanitizer sees the
// happens-before edge the queue really provides. Without ThreadSanitizer these are no-ops.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define QAXD_HANDOFF_RELEASE(p) __tsan_release((void *)(p))
#define QAXD_HANDOFF_ACQUIRE(p) __tsan_acquire((void *)(p))
#else
#define QAXD_HANDOFF_RELEASE(p) ((void)0)
#define QAXD_HANDOFF_ACQUIRE(p) ((void)0)
#endif
