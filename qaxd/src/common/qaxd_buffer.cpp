/*
 * Wraps a malloc'ed data block in a holder whose reference count calloc starts at 0. addref raises
 * the count atomically, and release lowers it with a compare-and-swap loop, freeing the data and
 * the holder together.
 */
#include "qaxd_buffer.h"
#include "qaxd_atomic.h"
#include <cstdlib>

qaxd_buffer_t *qaxd_buffer_alloc(void *data)
{
    auto *b = static_cast<qaxd_buffer_t *>(calloc(1, sizeof(qaxd_buffer_t)));
    if (b)
        b->data = data;
    return b;
}

qaxd_buffer_t *qaxd_buffer_addref(qaxd_buffer_t *buffer)
{
    if (buffer)
        qaxd_atomic_increment_32(&buffer->ref);
    return buffer;
}

void qaxd_buffer_release(qaxd_buffer_t *buffer)
{
    if (!buffer)
        return;
    // Only the 1 -> 0 step frees; a buffer nobody referenced (count 0) stays alive.
    int32_t cur = __atomic_load_n(&buffer->ref, __ATOMIC_SEQ_CST);
    while (cur > 0) {
        // A failed exchange reloads cur with the current count, so the loop retries against
        // concurrent changes.
        if (__atomic_compare_exchange_n(&buffer->ref, &cur, cur - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            if (cur == 1) {
                free(buffer->data);
                free(buffer);
            }
            return;
        }
    }
}
