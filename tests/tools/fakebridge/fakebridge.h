// Scripted command bridge for hosts and tests of libkzam (see README.md).
#pragma once

// Forgets the cached script so the next call reads FAKEBRIDGE_SCRIPT again.
void fakebridge_reset();

namespace KzaPluginAm {
class CMetricsEvent;
}
// What code 22 fills when its scripted result is 0: root times, a few attributes of IM,
// Sensor, AM and Platform, and every timing item of the event providers through the setters
// and the dispatcher-slot lookup.
void fakebridge_fill_metrics(KzaPluginAm::CMetricsEvent &doc);
