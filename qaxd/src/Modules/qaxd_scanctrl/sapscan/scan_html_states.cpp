// Placeholder HTML-family states: each consumes what it is given and finds
// nothing, so text and binary scans read the whole file without a verdict of
// their own. The HTML data, tag, attribute, comment, raw-text, style-sheet,
// URI, meta-content and server-script states replace this file as a whole;
// the framework calls only the three functions below (scan_states.h).
#include "scan_states.h"

int scan_html_buf_for_active_content(scan_ctx *, const uint8_t *, const uint8_t *cur, size_t len,
                                     const uint8_t **pcur, int) {
  *pcur = cur + len;
  return 0;
}

int scan_asp_buf_for_active_content(scan_ctx *, const uint8_t *, const uint8_t *cur, size_t len,
                                    const uint8_t **pcur, int) {
  *pcur = cur + len;
  return 0;
}

void scan_html_seed_ie_child(scan_ctx *, scan_ctx *, const uint8_t *, int) {}
