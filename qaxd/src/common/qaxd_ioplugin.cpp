// Release of an engine I/O plug-in that a request or an event owns.
#include "qaxd_ioplugin.h"

#include <cstdlib>

extern "C" void qaxd_ioplugin_release(ZEIOPlugIn *plugin)
{
    if (!plugin)
        return;
    if (plugin->cf_Free)
        plugin->cf_Free(plugin);
    else
        free(plugin);
}
