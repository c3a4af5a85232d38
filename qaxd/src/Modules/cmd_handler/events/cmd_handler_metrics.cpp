/*
 * Samples this process's virtual and resident memory in kB through sol_proc_mem_kb, clamps each
 * reading to the int32 range and folds it into process-wide maxima. The maxima start at 0 and are
 * only ever raised by a compare-and-swap loop.
 */
#include "cmd_handler_metrics.h"

#include <errno.h>
#include <limits.h>

#include "qaxd_log.h"
#include "sol_platform.h"

namespace {

int32_t g_vsz_max_kb = 0;
int32_t g_rss_max_kb = 0;

// Raises *max to value unless it already is at least as large.
int32_t RaiseMax(int32_t *max, int32_t value)
{
    int32_t seen = __atomic_load_n(max, __ATOMIC_RELAXED);
    // A failed exchange reloads seen, so the loop retries only while value is still larger than
    // what another thread stored. It ends with the largest value in place.
    while (value > seen && !__atomic_compare_exchange_n(max, &seen, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    // Returns the maximum as it stands after this call.
    return value > seen ? value : seen;
}

int32_t ClampKb(int64_t kb) { return kb > INT32_MAX ? INT32_MAX : (int32_t)kb; }

} // namespace

cmd_handler_mem_sample cmd_handler_sample_memory()
{
    cmd_handler_mem_sample s = {0, 0, 0, 0};
    int64_t vsz = 0, rss = 0;
    if (sol_proc_mem_kb(&vsz, &rss) != 0) {
        if (errno == EINVAL)
            QAXD_LOG_ERR("[QAXD_PROC_STATUS] Convert memory metrics failed");
        else
            QAXD_LOG_ERR("[QAXD_PROC_STATUS] Execute memory metrics command failed");
        // A zero reading cannot lower the maxima, because RaiseMax only raises them.
        vsz = rss = 0;
    }
    s.vsz_kb = ClampKb(vsz);
    s.rss_kb = ClampKb(rss);
    s.vsz_max_kb = RaiseMax(&g_vsz_max_kb, s.vsz_kb);
    s.rss_max_kb = RaiseMax(&g_rss_max_kb, s.rss_kb);
    return s;
}
