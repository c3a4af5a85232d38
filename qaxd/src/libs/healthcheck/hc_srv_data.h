// The record a service registers with the health-check engine. It belongs to the
// service and must stay valid while it is registered.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

typedef void *(*hc_thread_start_t)(void *);
typedef bool (*hc_should_run_t)(void);

typedef struct hc_srv_data {
    // Check function: each run starts it on a new joinable thread with the address
    // of `service` (its result is ignored).
    hc_thread_start_t thread_start;
    uint32_t service; // service ID: its low five bits name one bit of the masks
    uint32_t type;    // category ID
    // Written by the check function. errorString is a malloc'd text describing the
    // failure, NULL when healthy; a check that replaces or clears a text frees the one
    // it finds, and the engine frees the texts it reports (and clears the field).
    bool healthy;
    char *errorString;
    // Asked before a run; false vetoes the run of the whole category. May be NULL.
    // Called with the category's lock held: it must not wait for a lock that its
    // owner holds while calling RegisterSrv or UnregisterSrv.
    hc_should_run_t should_run_hc;
} hc_srv_data_t;

} // extern "C"

// The record around the `service` field a check function is handed.
static inline hc_srv_data_t *HCSrvDataFromService(void *service)
{
    return reinterpret_cast<hc_srv_data_t *>(static_cast<char *>(service) - offsetof(hc_srv_data_t, service));
}
