// Destructor of the metrics dispatch result's data.
#include "qaxd_dispatch_metrics.h"

#include <cstdlib>

extern "C" void EventDispatchResultMetricsFree(void *data)
{
    EventDispatchResultMetrics *metrics = static_cast<EventDispatchResultMetrics *>(data);
    if (!metrics)
        return;
    // Each owned text pointer of the record is listed here, and the array length is tied to
    // EVENT_DISPATCH_METRICS_OWNED_COUNT; a new owned field must be added here and counted, or it
    // is never freed.
    char **owned[EVENT_DISPATCH_METRICS_OWNED_COUNT] = {
        &metrics->im.imengine,     &metrics->sensor.metricsReport, &metrics->ac.acengine,
        &metrics->spareTexts[0],   &metrics->spareTexts[1],        &metrics->topNScannedFiles,
        &metrics->topNBusyProcess, &metrics->topNDirPath,          &metrics->topNSpare,
    };
    // Texts a listener never set stay null from the zeroed record, and free of null does nothing.
    for (char **text : owned) {
        free(*text);
        *text = nullptr;
    }
    free(metrics);
}
