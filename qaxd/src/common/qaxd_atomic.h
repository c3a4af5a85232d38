// Atomic counters: each returns the value after the operation and is a full barrier.
#pragma once
#include <cstdint>

// The argument is a type name, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QAXD_ATOMIC_FAMILY(suffix, type)                                                                               \
    static inline type qaxd_atomic_add_##suffix(volatile type *p, type v)                                              \
    {                                                                                                                  \
        return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);                                                             \
    }                                                                                                                  \
    static inline type qaxd_atomic_read_##suffix(volatile type *p) { return qaxd_atomic_add_##suffix(p, 0); }          \
    static inline type qaxd_atomic_increment_##suffix(volatile type *p) { return qaxd_atomic_add_##suffix(p, 1); }     \
    static inline type qaxd_atomic_decrement_##suffix(volatile type *p)                                                \
    {                                                                                                                  \
        return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);                                                             \
    }
// NOLINTEND(bugprone-macro-parentheses)

QAXD_ATOMIC_FAMILY(32, int32_t)
QAXD_ATOMIC_FAMILY(u32, uint32_t)
QAXD_ATOMIC_FAMILY(64, int64_t)
QAXD_ATOMIC_FAMILY(u64, uint64_t)

#undef QAXD_ATOMIC_FAMILY
