/*
 * Fills the file type and subtype of a metadata result by asking the scan engine for the data type
 * of the file behind an I/O plug-in. It reads through the caller's plug-in, or through one it
 * opens by path and frees before returning. It needs the user data's engine handle, and it does
 * nothing when the type was not asked for or is already in the result.
 */
#include "metainv_helpers.h"
#include "metainv_ioplugin.h"
#include "qaxd_log.h"
#include "zeapi.h"

int FileTypeHelper(metadata_input_s *in, metadata_output_s *out, void *userData)
{
    if (!in || !out)
        return 3;
    // Both cases return 0, so a type already in the result is never computed again.
    if (!(in->queryFlags & METAINV_RESULT_FILE_TYPE) || (out->resultFlags & METAINV_RESULT_FILE_TYPE))
        return 0;
    MetaUtilUserData_t *user = static_cast<MetaUtilUserData_t *>(userData);
    if (!user)
        return 3;
    if (!user->engineHandle) {
        QAXD_LOG_ERR("Invalid zec for file type calculation");
        return 3;
    }
    ZEIOPlugIn *opened;
    ZEIOPlugIn *plugin = metainv_helper_plugin(*user, in->path, "file type calculation", &opened);
    if (!plugin)
        return 3;
    const char *path = in->path ? in->path : "";
    QAXD_LOG_DEBUG("Query file type for file=%s", path);

    ZE_DATA_TYPE dataType = ZE_DATA_TYPE();
    ZEHANDLE engine = *static_cast<ZEHANDLE *>(user->engineHandle);
    int rc = ZEResourceDataType(engine, plugin, ZE_RESOURCE_IOPLUGIN, 0, 0, &dataType);
    int result;
    if (rc < 0) {
        QAXD_LOG_NOTICE("ZEResourceDataType() failed: %d", rc);
        // On a failed classification both fields hold -2 and the result bit stays clear, so the -2
        // values never carry the type flag.
        out->fileType = -2;
        out->fileSubType = -2;
        result = 1;
    } else {
        QAXD_LOG_INFO("File type dt_type(%d/%d) for file=%s", dataType.dt_Type, dataType.dt_SubType, path);
        out->fileType = dataType.dt_Type;
        out->fileSubType = dataType.dt_SubType;
        out->resultFlags |= METAINV_RESULT_FILE_TYPE;
        result = 0;
    }
    // This frees only a plug-in this helper opened. When the caller's plug-in was used, opened is
    // NULL, and FreeMetaInvIOPlugin returns at once on NULL.
    FreeMetaInvIOPlugin(opened);
    return result;
}
