// Reference-counted buffer owning a malloc'ed block.
#pragma once
#include <cstdint>

struct qaxd_buffer_t {
    void *data;
    int32_t ref;
};

// A new buffer owning data with count 0: every holder, the first included, adds its reference.
qaxd_buffer_t *qaxd_buffer_alloc(void *data);
qaxd_buffer_t *qaxd_buffer_addref(qaxd_buffer_t *buffer);
// The release that takes the count from 1 to 0 frees data and buffer; null is ignored.
void qaxd_buffer_release(qaxd_buffer_t *buffer);
