// The daemon's own figures of the metrics document: process memory with its maxima.
#pragma once

#include <stdint.h>

// One memory sample of this process in kB and the largest values reported so far (kept for
// the life of the process, raised atomically so concurrent requests lose no update). A
// failed read gives 0 for both sizes and leaves the maxima as they are.
struct cmd_handler_mem_sample {
    int32_t vsz_kb;
    int32_t vsz_max_kb;
    int32_t rss_kb;
    int32_t rss_max_kb;
};
cmd_handler_mem_sample cmd_handler_sample_memory();
