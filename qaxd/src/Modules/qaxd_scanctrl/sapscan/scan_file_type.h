// File-type check of the active-content scanner (sapscan_check_dtype) and its
// text-classification steps, exposed for tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ze_ioplugin.h"

// Bits of the text check. Any non-zero result has SCAN_TEXT set.
enum {
    SCAN_TEXT = 1,
    SCAN_TEXT_HTML = 2,
    SCAN_TEXT_SCRIPT = 4,
    SCAN_TEXT_XML = 8,
    SCAN_TEXT_SVG = 16,
    SCAN_TEXT_XSL = 32,
    SCAN_TEXT_XHTML = 64,
    SCAN_TEXT_CSV = 128,
    SCAN_TEXT_HTA = 256,
};

// Bytes of the file the text check examines after the byte-order mark.
enum { SCAN_TEXT_WINDOW = 4096 };

// Classifies the SCAN_TEXT_WINDOW bytes after start (the byte-order mark's
// length) in encoding enc, trying tags also in alt: 0 when the bytes are not
// text (control characters, broken surrogate pairs) or cannot be read, else
// the bits above.
uint32_t check_text_file(const ZEIOPlugIn *io, long start, int enc, int alt);

// Whether the file's last non-blank characters (within its last 128 bytes)
// are the end tag of the root element whose text (the bytes after its "<") is
// root[0..root_len).
bool check_root_tag(const ZEIOPlugIn *io, int enc, const uint8_t *root, size_t root_len);

// The bit of the text-file tag at pos ("<" in chunk [chunk, end)), from the
// leading-tag table until leading_done, else from the tag table; 0 when no
// tag matches or a letter or digit continues its name.
uint32_t match_tags(bool leading_done, const uint8_t *chunk, const uint8_t *pos, const uint8_t *end, int enc);
