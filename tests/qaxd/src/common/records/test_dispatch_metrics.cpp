// The metrics record of the get-metrics dispatch result: its fixed layout and its
// destructor, which frees each of the nine owned texts once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "qaxd_dispatch_metrics.h"

TEST(DispatchMetrics, LayoutOfTheBlocksReadByTheBridge)
{
    EXPECT_EQ(sizeof(EventDispatchResultMetrics), 16776u);
    // The per-file scan service writes the first seven words of the record.
    EXPECT_EQ(offsetof(EventDispatchResultMetrics, rtscan.fullDrops), 0u);
    EXPECT_EQ(offsetof(EventDispatchResultMetrics, rtscan.scansSent), 32u);
    // Scan control's text is the first of the four owned texts that end the record.
    EXPECT_EQ(offsetof(EventDispatchResultMetrics, topNScannedFiles), sizeof(EventDispatchResultMetrics) - 32);
    // Dispatcher blocks: synchronous then asynchronous file, process and network copies.
    EXPECT_EQ(offsetof(EventDispatchResultMetrics, asyncProviders) -
                  offsetof(EventDispatchResultMetrics, syncProviders),
              sizeof(EventProviderMetrics));
    EXPECT_EQ(EventDispatcherMetricsGroupOf(0x500400), EVENT_DISPATCHER_GROUP_AM);
    EXPECT_EQ(EventDispatcherMetricsGroupOf(0x519000), EVENT_DISPATCHER_GROUP_BMENGINE);
    EXPECT_EQ(EventDispatcherMetricsGroupOf(0x419000), EVENT_DISPATCHER_GROUP_METAINV);
    EXPECT_EQ(EventDispatcherMetricsGroupOf(0x47d000), -1);
}

TEST(DispatchMetrics, DestructorFreesEveryOwnedText)
{
    EventDispatchResultMetricsFree(nullptr);

    auto *m = static_cast<EventDispatchResultMetrics *>(calloc(1, sizeof(EventDispatchResultMetrics)));
    ASSERT_NE(m, nullptr);
    m->im.imengine = strdup("im 1.0");
    m->sensor.metricsReport = strdup("{\"sensor\":1}");
    m->ac.acengine = strdup("ac 2.0");
    m->spareTexts[0] = strdup("spare0");
    m->spareTexts[1] = strdup("spare1");
    m->topNScannedFiles = strdup("[]");
    m->topNBusyProcess = strdup("[]");
    m->topNDirPath = strdup("[]");
    m->topNSpare = strdup("spare");
    EventDispatchResultMetricsFree(m); // LeakSanitizer reports anything left

    // Absent texts are skipped.
    m = static_cast<EventDispatchResultMetrics *>(calloc(1, sizeof(EventDispatchResultMetrics)));
    m->topNDirPath = strdup("[]");
    EventDispatchResultMetricsFree(m);
}
