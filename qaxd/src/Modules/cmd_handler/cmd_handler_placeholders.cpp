// Commands served elsewhere in the bridge once they are built: until then each answers 0.
#include "cmd_handler.h"

int am_get_metrics(KzaPluginAm::CMetricsEvent &) { return 0; }
