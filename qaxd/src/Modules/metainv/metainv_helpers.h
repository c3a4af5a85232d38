// The inventory engine's two helpers: content digests and the SHA-1 of the path, and
// the scan engine's data type. Both run on the querying thread.
#pragma once
#include "metainv_query.h"
#include "ze_ioplugin.h"

// 0, 1 (the file could not be positioned or read) or 3 (no user data or plug-in); 0
// with fewer bits than wanted when a digest step failed.
int HashHelper(metadata_input_s *in, metadata_output_s *out, void *userData);
// 0, 1 (the engine could not classify the file) or 3 (no user data, handle or plug-in).
int FileTypeHelper(metadata_input_s *in, metadata_output_s *out, void *userData);

// The plug-in a helper reads through: the caller's, or one it opens by path (off the
// virtual appliance), returned in opened for the helper to free. NULL (with the error
// line "Invalid IOPlugin for <what>") when there is none.
ZEIOPlugIn *metainv_helper_plugin(const MetaUtilUserData_t &user, const char *path, const char *what,
                                  ZEIOPlugIn **opened);
