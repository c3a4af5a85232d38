// Entry points of the active-content scanner, as scan control calls them.
//
// sapscan_scan_init once before any scan (module start) and sapscan_scan_fini
// after the last (module end); neither may overlap a scan. Between them any
// number of threads may scan, each with its own plug-in. The scanner reads
// through cf_Seek and cf_Read (and cf_GetSize for the type check) only.
//
// Encodings: 0 8-bit (also UTF-8), 1 UTF-16LE, 2 UTF-16BE. A maximum length of
// 0 (or less) means the whole file.
#pragma once

#include <stdint.h>

#include "ze_ioplugin.h"

// Results of the scans: above 0 active content found, 0 or less none.
enum {
    SAPSCAN_FOUND_EXTERNAL_XSL = 11, // text scan: a reference to an external XSL style sheet
};

void sapscan_scan_init(void);
void sapscan_scan_fini(void);

// Text, HTML, XML and binary data: markup, event handlers, script URIs,
// embedded objects, server-side script.
int sapscan_scan_text(const ZEIOPlugIn *io, const char *name, long max_len, int enc);
int sapscan_scan_bin(const ZEIOPlugIn *io, const char *name, long max_len, int enc);
// A JavaScript action in a PDF.
int sapscan_scan_pdf(const ZEIOPlugIn *io, const char *name, long max_len, int enc);
// A GIF image that also holds a ZIP (JAR) archive.
int sapscan_scan_gifar(const ZEIOPlugIn *io, const char *name, long max_len, int enc);
// A JAR (ZIP) archive that begins with a GIF signature.
int sapscan_scan_gifar_jar(const ZEIOPlugIn *io, const char *name, int enc);

// Encoding of the byte-order mark (1 FF FE, 2 FE FF), else 0. *alternative
// receives the mark's encoding or the zero-byte sniff of the first 128 bytes.
int sapscan_get_encoding(const ZEIOPlugIn *io, int *alternative);

// Refines the engine's data type (*type, *subtype) from the file's start (and
// end), its text and script language, and its extension (without the dot;
// may be null). Always returns 0; I/O failures leave the pair as far as it got.
int sapscan_check_dtype(const ZEIOPlugIn *io, const char *ext, int32_t *type, int32_t *subtype);

// The scanner's own data classes: type SAPSCAN_DT_OWN with these subtypes.
enum {
    SAPSCAN_DT_UNKNOWN = -2,
    SAPSCAN_DT_OWN = -1,
    SAPSCAN_DT_COM = 5,
    SAPSCAN_DT_TEXT = 18,
    SAPSCAN_DT_HTML = 28,             // subtype 1 HTML, -1 plain text
    SAPSCAN_DT_UNKNOWN_UNKNOWN = 117, // "unknown/unknown"
    SAPSCAN_DT_ZIP = 4003,            // subtype 3 Silverlight application

    SAPSCAN_SUB_JAVASCRIPT = 1,
    SAPSCAN_SUB_ECMASCRIPT = 2,
    SAPSCAN_SUB_SAR = 4,
    SAPSCAN_SUB_ALF = 5,
    SAPSCAN_SUB_OTF = 6,
    SAPSCAN_SUB_KEP = 7,
    SAPSCAN_SUB_SIM = 8,
    SAPSCAN_SUB_SAPSHORTCUT = 9,
    SAPSCAN_SUB_XML = 10,
    SAPSCAN_SUB_NOT_TEXT = 11,
    SAPSCAN_SUB_SVG = 12,
    SAPSCAN_SUB_XSL = 13,
    SAPSCAN_SUB_VBS = 14,
    SAPSCAN_SUB_XHTML = 15,
    SAPSCAN_SUB_CSV = 16,
    SAPSCAN_SUB_HTA = 17,
};
