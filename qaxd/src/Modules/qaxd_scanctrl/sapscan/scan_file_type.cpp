// File-type check: refines the engine's data type from binary signatures,
// byte-order marks, the first tags of a text file, CSV line structure, the
// script language and the extension.
#include "scan_file_type.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

#include "bt_decode.h"
#include "bt_tables.h"
#include "bt_unit.h"
#include "qaxd_log.h"
#include "sapscan.h"
#include "scan_frame.h"
#include "scan_states.h"

namespace {

// Reads until want bytes or the end of the file, so the result does not
// depend on how the plug-in splits its reads. false on a failing read (*rc
// holds its code).
bool read_upto(const ZEIOPlugIn *io, uint8_t *buf, size_t want, size_t *got, int *rc)
{
    *got = 0;
    *rc = 0;
    // Calls cf_Read repeatedly until want bytes have arrived, because a plug-in may hand back
    // fewer bytes than asked on any call.
    while (*got < want) {
        unsigned int count = 0;
        int r = io->cf_Read(io->context, buf + *got, (unsigned int)(want - *got), &count);
        // A non-zero return is a read error: its code goes to *rc and the bytes read so far are
        // not reported as a success.
        if (r != 0) {
            *rc = r;
            return false;
        }
        // A count of 0 means end of file, which ends the loop with success and a possibly short
        // *got.
        if (count == 0)
            break;
        *got += std::min<size_t>(count, want - *got);
    }
    return true;
}

// Only the context, seek and read are required here; cf_GetSize is optional and each caller checks
// it itself.
bool usable(const ZEIOPlugIn *io) { return io && io->context && io->cf_Seek && io->cf_Read; }

// A null extension never matches; the comparison ignores case, so "JS" and "js" are the same.
bool ext_is(const char *ext, const char *what) { return ext && strcasecmp(ext, what) == 0; }

// Covers both the high and the low surrogate range, 0xD800 to 0xDFFF.
bool is_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xD800 + 0x7FF; }

bool is_tail_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

bool is_alnum(int c) { return bt_is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// Line structure of a CSV candidate: separators per line must repeat.
struct csv_lines {
    // Counts of commas, semicolons and tabs seen outside quotes since the last line end.
    unsigned line[3] = {0, 0, 0}; // commas, semicolons, tabs of the current line
    // Separator counts that every ended line has agreed on so far; 0 rules that separator out.
    // Example: "a,b" then "c,d,e" gives kept[0] = 1 after the first line and 0 after the second.
    unsigned kept[3] = {0, 0, 0};
    // Number of lines ended outside quotes.
    unsigned ended = 0;
    // Toggled by each double quote, so separators and line breaks inside a quoted field do not
    // count.
    bool in_quotes = false;
    // Set once no separator repeats; from then on nothing is counted and is_csv answers false.
    bool disabled = false;

    void count(int which)
    {
        if (!disabled && !in_quotes)
            line[which]++;
    }
    // A line end inside quotes is part of the field and is ignored.
    void end_line()
    {
        if (disabled || in_quotes)
            return;
        // The first line sets the expected counts; each later line zeroes any separator whose
        // count differs.
        for (int k = 0; k < 3; k++) {
            if (ended == 0)
                kept[k] = line[k];
            else if (kept[k] != line[k])
                kept[k] = 0;
        }
        ended++;
        // Once all three expectations are zero the candidate is dropped for good; otherwise
        // counting starts over for the next line.
        if (!kept[0] && !kept[1] && !kept[2])
            disabled = true;
        else
            line[0] = line[1] = line[2] = 0;
    }
    // A text with no ended line is never CSV. With exactly one ended line, the unterminated last
    // line must also agree: "a,b\nc,d" stays CSV, while "a,b\nc" does not. With two or more ended
    // lines the trailing part is ignored, since the read window may have cut it.
    bool is_csv()
    {
        if (ended == 0 || disabled)
            return false;
        if (ended == 1)
            for (int k = 0; k < 3; k++)
                if (kept[k] != line[k])
                    kept[k] = 0;
        return kept[0] || kept[1] || kept[2];
    }
};

} // namespace

uint32_t match_tags(bool leading_done, const uint8_t *, const uint8_t *pos, const uint8_t *end, int enc)
{
    // The normalised encoding indexes the per-encoding tag tables.
    enc = bt_enc_norm(enc);
    if (pos >= end)
        return 0;
    // The leading-tag table applies only while nothing but blanks and "<" has been seen before
    // this "<".
    const bt_gstrs *g = leading_done ? &bt_gstrs_html_file_tags[enc] : &bt_gstrs_html_file_leading_tags[enc];
    const bt_str *e = nullptr;
    // e stays null when no table entry matches at pos.
    bt_gstrs_match(g, pos, (size_t)(end - pos), 1, &e);
    if (!e)
        return 0;
    const uint8_t *after = pos + e->len;
    // The character after the tag must lie inside the chunk. A tag cut off at the end of the read
    // window is therefore not counted.
    if (after + bt_unit_size(enc) > end)
        return 0;
    // A letter or digit right after the matched text means a longer name, so only whole tag names
    // count.
    if (is_alnum(bt_byte_at(after, enc)))
        return 0;
    QAXD_LOG(QAXD_LOG_NOTICE, "match_tags(%d,%d) matched: %.*s = %d", (int)leading_done, enc, (int)e->len,
             (const char *)pos, (int)e->id);
    return e->id;
}

bool check_root_tag(const ZEIOPlugIn *io, int enc, const uint8_t *root, size_t root_len)
{
    if (!usable(io) || !root || root_len == 0)
        return false;
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    // Examines the last 128 bytes, or the whole file when GetSize reports it as shorter; an
    // unknown size keeps 128.
    int size = -1;
    long n = 128;
    bool size_known = io->cf_GetSize && io->cf_GetSize(io->context, &size) == 0 && size >= 0;
    if (size_known && size < n)
        n = size;
    int pos = -1;
    // Whence 2 seeks relative to the end of the file, so -n lands n bytes before it.
    int r = io->cf_Seek(io->context, (int)-n, &pos, 2);
    if (r != 0) {
        QAXD_LOG(QAXD_LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d", pos, r);
        return false;
    }
    uint8_t tail[128];
    size_t got = 0;
    if (!read_upto(io, tail, sizeof(tail), &got, &r)) {
        QAXD_LOG(QAXD_LOG_ERR, "ioplugin->cf_Read() failed: %d", r);
        return false;
    }
    if (got == 0)
        return false;
    // UTF-16 units sit at even file offsets (the text starts after a 2-byte mark).
    size_t skip = (us == 2 && size_known && ((size - n) & 1)) ? 1 : 0;
    const uint8_t *t = tail + skip;
    size_t units = (got - skip) / us;
    if (units < 2)
        return false;
    size_t j = units;
    // Trailing blanks are passed over from the end backwards; j is then the count of units up to
    // the last non-blank one.
    while (j > 0 && is_tail_blank(bt_byte_at(t + (j - 1) * us, enc)))
        j--;
    if (j < 2)
        return false; // nothing, or ">" is the first character of the tail
    size_t gt = j - 1;
    // The last non-blank character must close a tag.
    if (bt_byte_at(t + gt * us, enc) != '>')
        return false;
    size_t lt = gt;
    // Walks back from ">" to the nearest "<". Reaching index 0 without one means the tail holds no
    // start of this tag.
    while (lt > 0 && bt_byte_at(t + (lt - 1) * us, enc) != '<')
        lt--;
    if (lt == 0)
        return false;
    lt--; // the "<"
    // The tag must be an end tag "</...>"; "<>" is rejected by lt + 1 >= gt.
    if (lt + 1 >= gt || bt_byte_at(t + (lt + 1) * us, enc) != '/')
        return false;
    // The name runs from after "</" up to ">", measured in bytes of the encoding.
    const uint8_t *name = t + (lt + 2) * us;
    size_t name_len = (gt - lt - 2) * us;
    // An empty end tag names no element.
    if (name_len == 0)
        return false;
    // root holds up to 64 bytes after the first "<", attributes included, so only the shorter
    // length is compared. Example: root "html lang=en>..." against the end tag name "html"
    // compares 4 bytes and matches.
    size_t cmp = std::min(name_len, root_len);
    bool match = memcmp(name, root, cmp) == 0;
    QAXD_LOG(QAXD_LOG_NOTICE, "check_root_tag(%d): </%.*s> %s", enc, (int)name_len, (const char *)name,
             match ? "matched" : "differs");
    return match;
}

uint32_t check_text_file(const ZEIOPlugIn *io, long start, int enc, int alt)
{
    if (!usable(io) || !io->cf_GetSize)
        return 0;
    enc = bt_enc_norm(enc);
    size_t us = bt_unit_size(enc);
    QAXD_LOG(QAXD_LOG_NOTICE, "check_text_file(%d,%d) doing: start=%ld", enc, alt, start);
    int size = 0;
    int r = io->cf_GetSize(io->context, &size);
    if (r != 0) {
        QAXD_LOG(QAXD_LOG_NOTICE, "ioplugin->cf_GetSize() failed: %d", r);
        return 0;
    }
    // An empty file yields 0, the same result as non-text.
    if (size == 0)
        return 0;
    int pos = -1;
    r = io->cf_Seek(io->context, (int)start, &pos, 0);
    // The seek must land exactly on start, the first byte after the byte-order mark.
    if (r != 0 || pos != start) {
        QAXD_LOG(QAXD_LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d", pos, r);
        return 0;
    }
    if (start >= SCAN_TEXT_WINDOW)
        return SCAN_TEXT;

    uint8_t buf[SCAN_TEXT_WINDOW];
    size_t got = 0;
    if (!read_upto(io, buf, sizeof(buf), &got, &r)) {
        QAXD_LOG(QAXD_LOG_NOTICE, "ioplugin->cf_Read() failed: %d", r);
        return 0;
    }
    // The end is cut to whole units of the encoding, so the loop never reads a partial UTF-16
    // unit.
    const uint8_t *end = buf + bt_round_len(got, enc);

    bool leading_done = false;
    // Set after a surrogate unit: the next unit must also lie in the surrogate range, or the data
    // is not text.
    bool expect_low = false;
    uint32_t bits = 0;
    // First tag start seen while no table tag has matched; it is checked against the file's last
    // end tag after the loop.
    const uint8_t *root = nullptr;
    size_t root_len = 0;
    csv_lines csv;
    for (const uint8_t *p = buf; p < end; p += us) {
        uint32_t c = bt_unit_at(p, enc);
        if (!leading_done && c != '\t' && c != ' ' && c != '\n' && c != '\r' && c != '<' && c != '\f')
            leading_done = true;
        // The unit after a surrogate is only validated; it takes no part in the tag or CSV checks.
        if (expect_low) {
            expect_low = false;
            if (!is_surrogate(c)) {
                QAXD_LOG(QAXD_LOG_NOTICE, "check_text_file(%d,%d) found: 0x%02X@%ld/%d", enc, alt, c,
                         (long)(start + (p - buf)), size);
                return 0;
            }
            continue;
        }
        // Control characters other than TAB, LF, VT, FF and CR mark the data as not text. NUL is
        // allowed, so UTF-16 read as 8-bit can still pass.
        if ((c >= 1 && c <= 8) || (c >= 14 && c <= 31)) {
            QAXD_LOG(QAXD_LOG_NOTICE, "check_text_file(%d,%d) found: 0x%02x@%ld/%d", enc, alt, c,
                     (long)(start + (p - buf)), size);
            return 0;
        }
        switch (c) {
        case '<': {
            uint32_t b = match_tags(leading_done, buf, p, end, enc);
            // A retry in the sniffed UTF-16 encoding aligns on whole units. In LE the "<" byte
            // starts its unit at an even offset. In BE it is the second byte, at an odd offset, so
            // the unit starts at p - 1: "\0<" at offsets 4 and 5 is matched from offset 4.
            if (!b && alt != enc) {
                size_t at = (size_t)(p - buf);
                if (alt == BT_ENC_UTF16LE && at % 2 == 0)
                    b = match_tags(leading_done, buf, p, end, BT_ENC_UTF16LE);
                else if (alt == BT_ENC_UTF16BE && at % 2 == 1)
                    b = match_tags(leading_done, buf, p - 1, end, BT_ENC_UTF16BE);
            }
            bits |= b;
            // Only the first "<" followed by a letter or digit becomes the root candidate, and
            // only while no table tag has set a bit.
            if (bits == 0 && root_len == 0) {
                const uint8_t *q = p + us;
                if (q + us <= end && is_alnum(bt_byte_at(q, enc))) {
                    root = q;
                    root_len = std::min<size_t>(64, (size_t)(end - q));
                }
            }
            // After any "<", later tags are looked up in the general tag table.
            leading_done = true;
            break;
        }
        case '"':
            if (!csv.disabled)
                csv.in_quotes = !csv.in_quotes;
            break;
        case ',': csv.count(0); break;
        case ';': csv.count(1); break;
        case '\t': csv.count(2); break;
        case '\r':
            // CR LF counts as one line end; the LF is skipped only when it lies inside the window.
            if (p + 2 * us <= end && bt_unit_at(p + us, enc) == '\n')
                p += us;
            csv.end_line();
            break;
        case '\n': csv.end_line(); break;
        default:
            if (us == 2 && is_surrogate(c))
                expect_low = true;
            break;
        }
    }
    // A file without a known tag counts as XML when its first element's end tag closes the file.
    if (bits == 0 && root_len > 0 && check_root_tag(io, enc, root, root_len))
        bits = SCAN_TEXT_XML;
    // Tag bits take precedence over CSV. Every text result carries SCAN_TEXT, and 0 is kept only
    // for non-text.
    uint32_t result = bits ? (bits | SCAN_TEXT) : csv.is_csv() ? (SCAN_TEXT | SCAN_TEXT_CSV) : SCAN_TEXT;
    QAXD_LOG(QAXD_LOG_NOTICE, "check_text_file(%d,%d) done: %d", enc, alt, (int)result);
    return result;
}

// type and subtype are read as well as written: the rules below refine the engine's incoming
// classification. Null pointers fall back to locals holding the unknown type.
int sapscan_check_dtype(const ZEIOPlugIn *io, const char *ext, int32_t *type, int32_t *subtype)
{
    int32_t t_local = SAPSCAN_DT_UNKNOWN, s_local = -1;
    if (!type)
        type = &t_local;
    if (!subtype)
        subtype = &s_local;
    int32_t &t = *type, &s = *subtype;
    auto set = [&](int32_t nt, int32_t ns) {
        t = nt;
        s = ns;
    };
    const bool js_es = ext_is(ext, "js") || ext_is(ext, "es");
    // Types handled as plain text for the script and extension rules. HTML with subtype 1, which
    // tag detection sets, is excluded.
    auto text_pair = [&] {
        return t == SAPSCAN_DT_TEXT || (t == SAPSCAN_DT_HTML && s != 1) ||
               (t == SAPSCAN_DT_OWN && s == SAPSCAN_SUB_CSV);
    };

    // Each break leaves the content checks early; the extension rules after the loop still run.
    do {
        // Without a usable plug-in the log shows -1 for both values and only the extension rules
        // apply.
        if (!usable(io)) {
            QAXD_LOG(QAXD_LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d", -1, -1);
            break;
        }
        int pos = -1;
        int r = io->cf_Seek(io->context, 0, &pos, 0);
        if (r != 0 || pos != 0) {
            QAXD_LOG(QAXD_LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d", pos, r);
            break;
        }
        uint8_t head[128];
        memset(head, 0, sizeof(head));
        size_t got = 0;
        if (!read_upto(io, head, sizeof(head), &got, &r)) {
            QAXD_LOG(QAXD_LOG_ERR, "ioplugin->cf_Read() failed: %d", r);
            break;
        }

        QAXD_LOG(QAXD_LOG_NOTICE, "[SCAN] re-classify(%d,%d) doing: vsd_type(%d.%d)", (int)got, 0, t, s);
        const bt_str *e = nullptr;
        // Over the whole zeroed buffer: a short file is read as if padded with NUL bytes.
        bt_gstrs_match(&bt_gstrs_file_type_tags, head, sizeof(head), 1, &e);
        long start = 0;
        int enc = BT_ENC_8BIT, alt = BT_ENC_8BIT;
        int id = e ? e->id : 0;
        QAXD_LOG(QAXD_LOG_NOTICE, "[SCAN] re-classify(%d) done: vsd_type(%d.%d) matched =%d", (int)got, t, s, id);
        // The three signature formats are final and skip the text checks.
        if (id == BT_ID_FT_CAR) {
            set(SAPSCAN_DT_OWN, SAPSCAN_SUB_SAR);
            break;
        }
        if (id == BT_ID_FT_KEP) {
            set(SAPSCAN_DT_OWN, SAPSCAN_SUB_KEP);
            break;
        }
        if (id == BT_ID_FT_SIM) {
            set(SAPSCAN_DT_OWN, SAPSCAN_SUB_SIM);
            break;
        }
        // A byte-order mark fixes the encoding and the start offset past it. Without one, enc
        // stays 8-bit and the sniffed alt is used only for the UTF-16 tag retries.
        if (id == BT_ID_FT_UTF8_BOM) {
            start = 3;
        } else if (id == BT_ID_FT_UTF16LE_BOM) {
            start = 2;
            enc = alt = BT_ENC_UTF16LE;
        } else if (id == BT_ID_FT_UTF16BE_BOM) {
            start = 2;
            enc = alt = BT_ENC_UTF16BE;
        } else {
            alt = sniff_encoding(head, got, 1);
        }

        // Content classes.
        uint32_t b = 0;
        bool applied = false;
        // The text check runs for unknown, own and COM types. For TEXT and HTML it runs only when
        // the extension is neither js nor es.
        if (t == SAPSCAN_DT_UNKNOWN || t == SAPSCAN_DT_OWN || t == SAPSCAN_DT_UNKNOWN_UNKNOWN || t == SAPSCAN_DT_COM ||
            ((t == SAPSCAN_DT_TEXT || t == SAPSCAN_DT_HTML) && !js_es)) {
            QAXD_LOG(QAXD_LOG_NOTICE, "[SCAN] re-classify text file (encoding=%d) doing: vsd_type(%d.%d)", enc, t, s);
            b = check_text_file(io, start, enc, alt);
            applied = true;
            // XML-family bits are tested from the most specific to the least, so XHTML wins over a
            // plain XML bit.
            if (b & SCAN_TEXT_XHTML)
                set(SAPSCAN_DT_OWN, SAPSCAN_SUB_XHTML);
            else if (b & SCAN_TEXT_XSL)
                set(SAPSCAN_DT_OWN, SAPSCAN_SUB_XSL);
            else if (b & SCAN_TEXT_SVG)
                set(SAPSCAN_DT_OWN, SAPSCAN_SUB_SVG);
            else if (b & SCAN_TEXT_XML)
                set(SAPSCAN_DT_OWN, SAPSCAN_SUB_XML);
            else
                applied = false;
        }
        // b is also 0 when the check did not run. The NOT_TEXT rule cannot fire then, because the
        // types it needs always run the check unless the extension is js or es.
        if (!applied) {
            // HTA is tested before HTML, so a result with both bits becomes HTA.
            if (b & SCAN_TEXT_HTA) {
                set(SAPSCAN_DT_OWN, SAPSCAN_SUB_HTA);
            } else if (b & SCAN_TEXT_HTML) {
                set(SAPSCAN_DT_HTML, 1);
            } else if (b == 0) {
                if ((t == SAPSCAN_DT_TEXT || t == SAPSCAN_DT_HTML || (t == SAPSCAN_DT_OWN && s == SAPSCAN_SUB_CSV)) &&
                    !js_es)
                    set(SAPSCAN_DT_OWN, SAPSCAN_SUB_NOT_TEXT);
            } else if (!(t == SAPSCAN_DT_HTML && s == 1)) {
                if (b & SCAN_TEXT_CSV)
                    set(SAPSCAN_DT_OWN, SAPSCAN_SUB_CSV);
                else
                    set(SAPSCAN_DT_HTML, -1);
            }
        }
        QAXD_LOG(QAXD_LOG_NOTICE, "[SCAN] re-classify text file done: vsd_type(%d.%d)", t, s);

        // A COM type without a .com extension is treated as not text.
        if (t == SAPSCAN_DT_COM && !ext_is(ext, "com"))
            set(SAPSCAN_DT_OWN, SAPSCAN_SUB_NOT_TEXT);

        // Script language of text without a telling extension.
        if (text_pair() && !js_es) {
            // Scans up to SCAN_TEXT_WINDOW bytes from the file's start in enc for a script
            // language; JavaScript takes precedence over VBScript.
            int lang = scan_file(io, nullptr, SCAN_TEXT_WINDOW, enc, scan_script_language_buf);
            if (lang > 0 && (lang & SCAN_LANG_JAVASCRIPT))
                set(SAPSCAN_DT_OWN, SAPSCAN_SUB_JAVASCRIPT);
            else if (lang > 0 && (lang & SCAN_LANG_VBSCRIPT))
                set(SAPSCAN_DT_OWN, SAPSCAN_SUB_VBS);
        }
    } while (false);

    QAXD_LOG(QAXD_LOG_NOTICE, "check_dtype() done: dt_type(%d,%d)", t, s);
    // Without an extension the content result stands.
    if (!ext)
        return 0;
    // The js and es extensions override any text-like type.
    if (t == SAPSCAN_DT_TEXT || t == SAPSCAN_DT_HTML || (t == SAPSCAN_DT_OWN && s == SAPSCAN_SUB_CSV)) {
        if (ext_is(ext, "js"))
            set(SAPSCAN_DT_OWN, SAPSCAN_SUB_JAVASCRIPT);
        else if (ext_is(ext, "es"))
            set(SAPSCAN_DT_OWN, SAPSCAN_SUB_ECMASCRIPT);
    }
    if (text_pair()) {
        if (ext_is(ext, "alf"))
            set(SAPSCAN_DT_OWN, SAPSCAN_SUB_ALF);
        else if (ext_is(ext, "otf"))
            set(SAPSCAN_DT_OWN, SAPSCAN_SUB_OTF);
        else if (ext_is(ext, "sap") || ext_is(ext, "sapc"))
            set(SAPSCAN_DT_OWN, SAPSCAN_SUB_SAPSHORTCUT);
    }
    // A ZIP with the xap extension keeps its type and gets subtype 3.
    if (t == SAPSCAN_DT_ZIP && ext_is(ext, "xap"))
        s = 3;
    // Always 0; the result is carried in *type and *subtype.
    return 0;
}
