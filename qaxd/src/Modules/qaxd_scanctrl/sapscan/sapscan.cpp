// Entry points of the active-content scanner and its one-time set-up.
#include "sapscan.h"

#include <string.h>

#include "bt_decode.h"
#include "bt_tables.h"
#include "qaxd_log.h"
#include "scan_frame.h"
#include "scan_states.h"

// Set-up runs in a fixed order: the XSLT part, then the decoder, then the keyword tables. A failed
// xslt_init is only logged with its code, and the rest of the set-up still runs.
void sapscan_scan_init(void)
{
    int r = xslt_init();
    if (r == 0)
        QAXD_LOG(QAXD_LOG_WARNING, "xslt_init() done");
    else
        QAXD_LOG(QAXD_LOG_WARNING, "xslt_init() failed: %d", r);
    bt_decode_init();
    // Matchers that cannot be built stay empty and never match.
    bt_tables_init();
}

void sapscan_scan_fini(void)
{
    // Teardown runs in the reverse order of sapscan_scan_init.
    bt_tables_fini();
    bt_decode_fini();
    xslt_fini();
}

int sapscan_scan_text(const ZEIOPlugIn *io, const char *name, long max_len, int enc)
{
    return scan_file(io, name, max_len, enc, scan_bin_buf_for_active_content);
}

int sapscan_scan_bin(const ZEIOPlugIn *io, const char *name, long max_len, int enc)
{
    return scan_file(io, name, max_len, enc, scan_bin_buf_for_active_content);
}

int sapscan_scan_pdf(const ZEIOPlugIn *io, const char *name, long max_len, int enc)
{
    return scan_file(io, name, max_len, enc, scan_pdf_buf_for_active_content);
}

int sapscan_scan_gifar(const ZEIOPlugIn *io, const char *name, long max_len, int enc)
{
    return scan_file(io, name, max_len, enc, scan_gifar);
}

int sapscan_scan_gifar_jar(const ZEIOPlugIn *io, const char *name, int enc)
{
    // Only the head of the file is passed to the scan, as many bytes as the stored GIF87 signature
    // keyword holds.
    long max_len = (long)bt_str_gif_87.len;
    if (max_len == 0)
        max_len = 6; // tables not built: the signature's length all the same
    // In UTF-16 the limit is cut to whole 16-bit units, so 7 would become 6.
    if (enc != BT_ENC_8BIT)
        max_len &= ~1L;
    return scan_file(io, name, max_len, enc, scan_gifar_jar);
}

int sapscan_get_encoding(const ZEIOPlugIn *io, int *alternative)
{
    // A null alternative is pointed at a local so the code below can always write it. Every early
    // return leaves it 0.
    int alt_local = 0;
    if (!alternative)
        alternative = &alt_local;
    *alternative = 0;
    if (!io || !io->cf_Seek || !io->cf_Read)
        return 0;
    int pos = -1;
    // The seek must succeed and report position 0, or no encoding is reported.
    if (io->cf_Seek(io->context, 0, &pos, 0) != 0 || pos != 0)
        return 0;
    uint8_t head[128];
    size_t got = 0;
    // The whole head, however the plug-in splits its reads.
    while (got < sizeof(head)) {
        unsigned int count = 0;
        if (io->cf_Read(io->context, head + got, (unsigned int)(sizeof(head) - got), &count) != 0)
            return 0;
        if (count == 0)
            break;
        // A count above the room asked for is clamped, so got never passes 128.
        got += count < sizeof(head) - got ? count : sizeof(head) - got;
    }
    if (got == 0)
        return 0;
    // A UTF-8 mark returns 0 without a sniff, and the alternative stays 0.
    if (got >= 3 && memcmp(head, "\xEF\xBB\xBF", 3) == 0)
        return 0;
    // One byte cannot hold either two-byte mark, so only the sniff runs.
    if (got == 1) {
        *alternative = sniff_encoding(head, 1, 1);
        return 0;
    }
    if (head[0] == 0xFF && head[1] == 0xFE) {
        *alternative = BT_ENC_UTF16LE;
        return BT_ENC_UTF16LE;
    }
    if (head[0] == 0xFE && head[1] == 0xFF) {
        *alternative = BT_ENC_UTF16BE;
        return BT_ENC_UTF16BE;
    }
    *alternative = sniff_encoding(head, got, 1);
    return 0;
}
