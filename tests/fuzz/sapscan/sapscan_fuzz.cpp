// Fuzz target of the active-content scanner. Input: one byte choosing what
// runs, one byte of knobs (read size, encoding, maximum length), then the
// file's bytes, read through an in-memory engine I/O plug-in.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "qaxd_log.h"
#include "sapscan.h"
#include "scan_decoders.h"
#include "scan_frame.h"
#include "scan_states.h"

namespace {

// In-memory file behind the engine's I/O plug-in record rec. pos is the read cursor, and unit,
// when non-zero, caps how many bytes one read hands back, so the same input can reach the scanner
// in short pieces.
struct mem_io {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t unit;
    ZEIOPlugIn rec;
};

// Reports the whole remaining input after the two control bytes as the file size, narrowed to int.
int mem_size(void *c, int *size)
{
    *size = (int)static_cast<mem_io *>(c)->size;
    return 0;
}

// whence 0, 1 and 2 count from the start, the cursor and the end. Any other whence, or a target
// before byte 0, returns a negative code and leaves pos alone. A target past the end is accepted,
// and mem_read then reports 0 bytes.
int mem_seek(void *c, int offset, int *new_position, int whence)
{
    mem_io *m = static_cast<mem_io *>(c);
    long base = whence == 0 ? 0 : whence == 1 ? (long)m->pos : whence == 2 ? (long)m->size : -1;
    if (base < 0 || base + offset < 0)
        return -22;
    m->pos = (size_t)(base + offset);
    *new_position = (int)m->pos;
    return 0;
}

int mem_read(void *c, void *buffer, unsigned int length, unsigned int *count)
{
    mem_io *m = static_cast<mem_io *>(c);
    // Takes the least of the request, the bytes left and unit when set. For example, unit 7,
    // length 100 and 20 bytes left give 7. A cursor at or past the end gives a count of 0 with
    // result 0, which the caller sees as end of data.
    size_t n = std::min<size_t>(length, m->pos < m->size ? m->size - m->pos : 0);
    if (m->unit)
        n = std::min(n, m->unit);
    memcpy(buffer, m->data + m->pos, n);
    m->pos += n;
    *count = (unsigned int)n;
    return 0;
}

// A child reading: "!!" is found (5); two NULs make it stand still (stuck).
int st_child(scan_ctx *, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int)
{
    // Byte pairs are checked in order, and the first hit decides: "\0\0!!" stops stuck at offset
    // 0. With neither pair present, all len bytes are consumed and 0 is returned.
    for (size_t i = 0; i + 1 < len; i++) {
        if (cur[i] == '!' && cur[i + 1] == '!')
            return 5;
        if (cur[i] == 0 && cur[i + 1] == 0) {
            *pcur = cur + i;
            return -1;
        }
    }
    *pcur = cur + len;
    return 0;
}

// Three bits index this table, and the NUL-stripping decoder fills both slot 1 and slot 7.
const scan_decoder_fn decoders[8] = {pre_scan_copy,          pre_scan_strip_nul,   pre_scan_url_decode,
                                     pre_scan_base64_decode, pre_scan_html_decode, pre_scan_utf7_decode,
                                     pre_scan_css,           pre_scan_strip_nul};

// A scripted dispatcher in place of the HTML states: its bytes ask for forks, link children
// with every decoder, end children, wait, or move on.
int disp_fuzz(scan_ctx *ctx, const uint8_t *, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    // A unit is 2 bytes for any non-zero enc and 1 byte otherwise. Every advance below counts in
    // units.
    size_t us = enc ? 2 : 1;
    uint8_t b = cur[0];
    switch (b >> 4) {
    case 0xF: {
        // Only kinds 2 to 10 are returned, as -kind. An odd low nibble leaves the cursor in place
        // and an even one moves one unit: 0xF3 gives -3 without moving, and 0xF4 gives -4 one unit
        // on. Other kinds fall to the default advance.
        int kind = b & 0xF;
        if (kind < 2 || kind > 10)
            break;
        *pcur = (b & 1) ? cur : cur + us;
        return -kind;
    }
    case 0xE: {
        // Bit 3 goes to scan_new_child and bits 0 to 2 choose the decoder. The next unit's byte
        // mod 11 becomes the child's kind, or 0 when only this unit is left. The cursor then moves
        // two units, capped at the buffer end.
        scan_child *node = scan_new_child(ctx, b & 8, decoders[b & 7], st_child);
        if (node) {
            node->ctx->kind = (uint8_t)(len > us ? cur[us] % 11 : 0);
            scan_link_child(ctx, node);
        }
        *pcur = cur + std::min(len, 2 * us);
        return -1;
    }
    case 0xD:
        if (ctx->children)
            ctx->children->ctx->mask |= SCAN_BIT(SCAN_BIT_STUCK);
        *pcur = cur + us;
        return -1;
    case 0xC:
        // Before end of file this returns 0 without moving, waiting for more data. At end of file
        // it takes the default advance so the run can finish.
        if (!(ctx->mask & SCAN_BIT(SCAN_BIT_EOF))) {
            *pcur = cur;
            return 0;
        }
        break;
    default: break;
    }
    *pcur = cur + std::min(len, ((size_t)(b & 0x3F) + 1) * us);
    return -1;
}

int st_fuzz_root(scan_ctx *ctx, const uint8_t *lb, const uint8_t *cur, size_t len, const uint8_t **pcur, int enc)
{
    return scan_bin_run(ctx, lb, cur, len, pcur, enc, disp_fuzz);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qaxd_log_mask = 0;
    sapscan_scan_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Both control bytes are needed before any file byte.
    if (size < 2)
        return 0;
    static const size_t units[8] = {0, 1, 7, 64, 4096, 3, 13, 100};
    static const long maxes[4] = {0, 6, 100, 1024};
    uint8_t mode = data[0], knobs = data[1];
    mem_io m {data + 2, size - 2, 0, units[knobs & 7], {}};
    m.rec.size = ZE_IOPLUGIN_SIZE_WORD;
    m.rec.context = &m;
    m.rec.cf_GetSize = mem_size;
    m.rec.cf_Seek = mem_seek;
    m.rec.cf_Read = mem_read;
    int enc = (knobs >> 3) % 3;
    long max_len = maxes[(knobs >> 5) & 3];
    // mode mod 11 picks the entry point; mode 45 gives 1, sapscan_scan_bin. Knob bits 0 to 2 chose
    // the read unit (0 means no cap), bits 3 and 4 mod 3 the encoding, and bits 5 and 6 the length
    // limit.
    switch (mode % 11) {
    case 0: sapscan_scan_text(&m.rec, "f", max_len, enc); break;
    case 1: sapscan_scan_bin(&m.rec, "f", max_len, enc); break;
    case 2: sapscan_scan_pdf(&m.rec, "f", max_len, enc); break;
    case 3: sapscan_scan_gifar(&m.rec, "f", max_len, enc); break;
    case 4: sapscan_scan_gifar_jar(&m.rec, "f", enc); break;
    case 5: {
        int alt = 0;
        sapscan_get_encoding(&m.rec, &alt);
        break;
    }
    case 6: {
        static const int32_t types[8] = {-2, -1, 5, 18, 28, 117, 4003, 6015};
        static const char *exts[8] = {nullptr, "js", "es", "com", "xap", "alf", "SAPC", "txt"};
        // Mode bits 4 to 6 pick the type and bit 7 makes the second value 1 instead of -1. Knob
        // bits 5 to 7 pick the extension, which is null at index 0.
        int32_t t = types[(mode >> 4) & 7], s = (mode & 0x80) ? 1 : -1;
        sapscan_check_dtype(&m.rec, exts[knobs >> 5], &t, &s);
        break;
    }
    // A zero limit is replaced by 4096 for the language sniffer only.
    case 7: scan_file(&m.rec, "f", max_len ? max_len : 4096, enc, scan_script_language_buf); break;
    case 8:
    // Modes 8 and 9 both run the scripted root, so it gets two of the eleven slots.
    case 9: scan_file(&m.rec, "f", max_len, enc, st_fuzz_root); break;
    case 10: {
        // Decoded and sniffed child readings fed in pieces.
        scan_ctx *root = scan_new_ctx(nullptr, SCAN_ROOT_BUF, 0);
        scan_child *node = root ? scan_new_child(root, 0, decoders[mode >> 5], st_child) : nullptr;
        if (node) {
            scan_link_child(root, node);
            node->ctx->mask |= SCAN_BIT(SCAN_BIT_COLLECT);
            // Pieces are unit bytes, or 4096 when unit is 0. The loop ends once rc turns positive,
            // which means found. When nothing was consumed it steps over the whole piece, so it
            // always makes progress. The last-piece flag is set when the piece reaches the end,
            // and knob bit 7 passes -1 as the second encoding.
            size_t piece = m.unit ? m.unit : 4096, off = 0;
            int rc = 0;
            while (off < m.size && rc <= 0) {
                size_t n = std::min(piece, m.size - off);
                size_t used = scan_next_buf(node->ctx, decoders[mode >> 5], st_child, m.data + off, n, enc,
                                            (knobs & 0x80) ? -1 : enc, off + n >= m.size, &rc);
                off += used ? used : n;
            }
        }
        // The root is freed whether or not the child was made.
        scan_free_ctx(root);
        break;
    }
    }
    return 0;
}
