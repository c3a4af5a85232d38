// Helpers shared by the process, network and file event record sources.
#pragma once

#include <cstdlib>

#include "qaxd_event_records.h"

namespace qaxd_event_records {

// A zeroed event record whose header carries version 1.
template <typename T>
T *alloc_event()
{
    T *event = static_cast<T *>(calloc(1, sizeof(T)));
    if (event)
        QAXDObjectCommonInit(&event->common, QAXD_OBJECT_VERSION);
    return event;
}

inline const char *uuid_text(const qaxd_object_common &common, char (&out)[QAXD_VMID_SIZE + 1])
{
    for (int i = 0; i < QAXD_VMID_SIZE; i++)
        out[i] = common.uuid[i];
    out[QAXD_VMID_SIZE] = '\0';
    return out;
}

} // namespace qaxd_event_records
