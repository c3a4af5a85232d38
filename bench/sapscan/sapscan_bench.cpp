// Throughput of the scanner's text toolkit beside plain baselines measured in
// the same run: the group matcher against testing every keyword, the
// single-keyword search against memmem, and each decoder against a plain
// table-driven decoder. Figures are bytes of input per second.
#include <benchmark/benchmark.h>
#include <string.h>
#include <strings.h>

#include <random>
#include <string>
#include <vector>

#include "bt_decode.h"
#include "bt_tables.h"
#include "bt_text.h"

namespace {

const size_t kSize = 1 << 20;

// Namespace-scope const object whose constructor runs during static initialization, before
// BENCHMARK_MAIN starts any benchmark, so the decode and table setup happens once and never inside
// a timed loop.
struct tables_up {
    tables_up()
    {
        bt_decode_init();
        bt_tables_init();
    }
};
const tables_up tables;

// HTML-like text: tags with attributes, some of them event handlers.
const std::string &html_text()
{
    // Built once on the first call and returned by reference afterwards; the fixed seed makes the
    // text identical in every run, so figures from separate runs compare.
    static std::string s = [] {
        std::mt19937 rng(1);
        const char *words[] = {"<div class=\"a\">",
                               "text and more text ",
                               "<a href=\"x\" onmouseover=\"f()\">",
                               "<p>",
                               "lorem ipsum ",
                               "<img src=\"i.png\" onerror=x>",
                               "</div>\n",
                               "oncology online ",
                               "<span style=\"color:red\">"};
        std::string t;
        // Whole words are appended until the length reaches at least kSize, then resize cuts the
        // last word's overflow, so the text is exactly 1,048,576 bytes and may end inside a tag.
        while (t.size() < kSize)
            t += words[rng() % 9];
        t.resize(kSize);
        return t;
    }();
    return s;
}

// Follows each byte with a zero byte, so the output is twice as long; for ASCII input this is
// UTF-16LE, e.g. "<a" becomes "<", 0, "a", 0.
std::string to_utf16le(const std::string &s)
{
    std::string o;
    for (char c : s) {
        o += c;
        o += '\0';
    }
    return o;
}

// Views the string's bytes as uint8_t without copying; the pointer stays valid only while the
// string lives unchanged.
const uint8_t *P(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// ---------------------------------------------------------------------------
// Group matcher: at every position, the longest event-handler name.

void BM_gstrs_event_names(benchmark::State &st)
{
    const std::string &t = html_text();
    // Entry 0 of the table is used here on byte text and entry 1 on UTF-16 text.
    const bt_gstrs &g = bt_gstrs_html_event_tags[0];
    for (auto _ : st) {
        size_t hits = 0;
        for (size_t i = 0; i < t.size(); i++) {
            const bt_str *e = nullptr;
            // Tried at every byte offset with the bytes left after it; a position counts only when
            // the call returns 0 and sets e.
            if (bt_gstrs_match(&g, P(t) + i, t.size() - i, 1, &e) == 0 && e)
                hits++;
        }
        // Passing the count out keeps the compiler from dropping the whole scan.
        benchmark::DoNotOptimize(hits);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_gstrs_event_names);

void BM_gstrs_event_names_utf16(benchmark::State &st)
{
    // Converted once on the first run; t.size() is 2,097,152, so the byte rate counts both bytes
    // of each code unit.
    static const std::string t = to_utf16le(html_text());
    const bt_gstrs &g = bt_gstrs_html_event_tags[1];
    for (auto _ : st) {
        size_t hits = 0;
        // Stepping by 2 keeps every attempt on the start of a code unit.
        for (size_t i = 0; i < t.size(); i += 2) {
            const bt_str *e = nullptr;
            if (bt_gstrs_match(&g, P(t) + i, t.size() - i, 1, &e) == 0 && e)
                hits++;
        }
        benchmark::DoNotOptimize(hits);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_gstrs_event_names_utf16);

// Baseline: every keyword compared at every position, longest kept.
void BM_baseline_each_keyword(benchmark::State &st)
{
    const std::string &t = html_text();
    // The keywords are copied once, outside the timed loop, so only the comparisons are measured.
    std::vector<std::string> keys;
    for (size_t k = 0; k < BT_N_HTML_EVENT_TAGS; k++)
        keys.emplace_back((const char *)utf8_html_event_tags[k].text, utf8_html_event_tags[k].len);
    for (auto _ : st) {
        size_t hits = 0;
        for (size_t i = 0; i < t.size(); i++) {
            size_t best = 0;
            for (const auto &k : keys)
                if (k.size() <= t.size() - i && k.size() > best && strncasecmp(t.data() + i, k.data(), k.size()) == 0)
                    best = k.size();
            // Counts positions with any match, the same figure the group matcher counts.
            hits += best != 0;
        }
        benchmark::DoNotOptimize(hits);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_baseline_each_keyword);

// ---------------------------------------------------------------------------
// Single keyword search: the needle near the end of 1 MiB of HTML.

const std::string &search_text()
{
    // The generated words never contain "</script", so the only occurrence starts at offset
    // 1,048,576 and each search has to cover the whole HTML text.
    static std::string s = html_text() + "</script>";
    return s;
}

void BM_str_search_exact(benchmark::State &st)
{
    bt_str s;
    // Needle of 8 bytes with flag 0; it is released by bt_str_fini after the loop, once timing is
    // done.
    bt_str_init(&s, (const uint8_t *)"</script", 8, 0);
    const std::string &t = search_text();
    for (auto _ : st) {
        int full;
        // Only the returned value is kept; the full output is ignored.
        benchmark::DoNotOptimize(bt_str_search(&s, P(t), t.size(), 0, &full));
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
    bt_str_fini(&s);
}
BENCHMARK(BM_str_search_exact);

void BM_str_search_nocase(benchmark::State &st)
{
    const std::string &t = search_text();
    for (auto _ : st) {
        int full;
        // Table entry 0 over byte text here; entry 1 with flag 1 is used over the UTF-16 copy
        // below.
        benchmark::DoNotOptimize(bt_str_search(&bt_str_html_style_end[0], P(t), t.size(), 0, &full));
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_str_search_nocase);

void BM_str_search_nocase_utf16(benchmark::State &st)
{
    static const std::string t = to_utf16le(search_text());
    for (auto _ : st) {
        int full;
        benchmark::DoNotOptimize(bt_str_search(&bt_str_html_style_end[1], P(t), t.size(), 1, &full));
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_str_search_nocase_utf16);

void BM_baseline_memmem(benchmark::State &st)
{
    const std::string &t = search_text();
    // memmem returns at the first occurrence, which here lies at the very end, so it reads the
    // full input too.
    for (auto _ : st)
        benchmark::DoNotOptimize(memmem(t.data(), t.size(), "</script", 8));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_baseline_memmem);

// ---------------------------------------------------------------------------
// Decoders beside plain table-driven ones.

const std::string &base64_text()
{
    static std::string s = [] {
        std::mt19937 rng(2);
        static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string t;
        // Characters are drawn from the 64-symbol alphabet with no padding or line breaks;
        // 1,048,576 is a multiple of 4, so the baseline decodes every byte.
        t.reserve(kSize);
        while (t.size() < kSize)
            t += a[rng() % 64];
        return t;
    }();
    return s;
}

const std::string &url_text()
{
    static std::string s = [] {
        std::mt19937 rng(3);
        std::string t;
        while (t.size() < kSize)
            t += rng() % 3 ? "path/seg" : "%3C%2Fa%20";
        // 1,048,576 % 10 is 6, so the text is trimmed to 1,048,570 bytes.
        t.resize(kSize - kSize % 10);
        return t;
    }();
    return s;
}

const std::string &html_ref_text()
{
    static std::string s = [] {
        std::mt19937 rng(4);
        const char *w[] = {"plain text ", "&lt;", "&gt;", "&amp;", "&#60;", "&#x3c;", "more words "};
        std::string t;
        // Not resized afterwards, so the text can run past kSize by up to one word; throughput
        // uses the actual size.
        while (t.size() < kSize)
            t += w[rng() % 7];
        return t;
    }();
    return s;
}

const std::string &utf7_text()
{
    static std::string s = [] {
        std::mt19937 rng(5);
        std::string t;
        while (t.size() < kSize)
            t += rng() % 2 ? "plain text " : "+AGEAYgBjAGQ-";
        return t;
    }();
    return s;
}

template <typename F>
void run_decoder(benchmark::State &st, const std::string &in, F f)
{
    // Allocated once outside the timed loop with room for three output bytes per input byte plus
    // 16.
    std::vector<uint8_t> out(in.size() * 3 + 16);
    for (auto _ : st) {
        // Reset every iteration so each call sees the full capacity, since the decoder overwrites
        // it with the bytes written.
        size_t ol = out.size();
        benchmark::DoNotOptimize(f(P(in), in.size(), out.data(), &ol));
        // Keeps the writes into the buffer from being optimized away.
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)in.size());
}

void BM_base64_decode(benchmark::State &st)
{
    run_decoder(st, base64_text(), [](const uint8_t *in, size_t n, uint8_t *out, size_t *ol) {
        // Flag 0 and BT_DECODE_FINAL are passed on every call, so each iteration decodes the whole
        // input as one final piece.
        return bt_base64_decode(in, n, out, ol, 0, BT_DECODE_FINAL);
    });
}
BENCHMARK(BM_base64_decode);

void BM_baseline_base64_table(benchmark::State &st)
{
    // Static so the capture-free lambda can read it; -1 marks bytes outside the alphabet.
    static int8_t v[256];
    memset(v, -1, sizeof(v));
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++)
        v[(uint8_t)a[i]] = (int8_t)i;
    run_decoder(st, base64_text(), [](const uint8_t *in, size_t n, uint8_t *out, size_t *ol) {
        size_t o = 0, i = 0;
        // Only whole groups of four characters are decoded; 1 to 3 trailing characters stay unread
        // and the return value says how many were consumed.
        for (; i + 4 <= n; i += 4) {
            // Four 6-bit values make 24 bits, e.g. values 19, 22, 5, 46 give 19<<18 | 22<<12 |
            // 5<<6 | 46 = 0x4D616E, written as 0x4D, 0x61, 0x6E.
            uint32_t x = (uint32_t)v[in[i]] << 18 | (uint32_t)v[in[i + 1]] << 12 | (uint32_t)v[in[i + 2]] << 6 |
                         (uint32_t)v[in[i + 3]];
            out[o++] = (uint8_t)(x >> 16);
            out[o++] = (uint8_t)(x >> 8);
            out[o++] = (uint8_t)x;
        }
        *ol = o;
        return i;
    });
}
BENCHMARK(BM_baseline_base64_table);

void BM_url_decode(benchmark::State &st)
{
    run_decoder(st, url_text(),
                [](const uint8_t *in, size_t n, uint8_t *out, size_t *ol) { return bt_url_decode(in, n, out, ol, 0); });
}
BENCHMARK(BM_url_decode);

void BM_url_decode_utf16(benchmark::State &st)
{
    static const std::string t = to_utf16le(url_text());
    run_decoder(st, t,
                [](const uint8_t *in, size_t n, uint8_t *out, size_t *ol) { return bt_url_decode(in, n, out, ol, 1); });
}
BENCHMARK(BM_url_decode_utf16);

void BM_baseline_url_table(benchmark::State &st)
{
    static int8_t hex[256];
    memset(hex, -1, sizeof(hex));
    for (int c = 0; c < 10; c++)
        hex['0' + c] = (int8_t)c;
    for (int c = 0; c < 6; c++)
        hex['a' + c] = hex['A' + c] = (int8_t)(10 + c);
    run_decoder(st, url_text(), [](const uint8_t *in, size_t n, uint8_t *out, size_t *ol) {
        size_t o = 0, i = 0;
        while (i < n) {
            // Both following bytes must be hex digits, e.g. "%3C" gives 3<<4 | 12 = 60 and
            // advances three bytes.
            if (in[i] == '%' && i + 2 < n && hex[in[i + 1]] >= 0 && hex[in[i + 2]] >= 0) {
                out[o++] = (uint8_t)(hex[in[i + 1]] << 4 | hex[in[i + 2]]);
                i += 3;
            } else {
                // Any other byte, including a "%" not followed by two hex digits, is copied as is.
                out[o++] = in[i++];
            }
        }
        *ol = o;
        return i;
    });
}
BENCHMARK(BM_baseline_url_table);

void BM_html_decode(benchmark::State &st)
{
    run_decoder(st, html_ref_text(), [](const uint8_t *in, size_t n, uint8_t *out, size_t *ol) {
        return bt_html_decode(in, n, out, ol, 0, BT_DECODE_FINAL);
    });
}
BENCHMARK(BM_html_decode);

void BM_html_decode_utf16(benchmark::State &st)
{
    static const std::string t = to_utf16le(html_ref_text());
    run_decoder(st, t, [](const uint8_t *in, size_t n, uint8_t *out, size_t *ol) {
        return bt_html_decode(in, n, out, ol, 1, BT_DECODE_FINAL);
    });
}
BENCHMARK(BM_html_decode_utf16);

// Baseline: a table of the names, tried one after the other at each "&".
void BM_baseline_html_table(benchmark::State &st)
{
    // Five named references, tried in this order at each "&"; the first that matches wins.
    static const struct {
        const char *name;
        size_t len;
        char c;
    } names[] = {{"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}};
    run_decoder(st, html_ref_text(), [](const uint8_t *in, size_t n, uint8_t *out, size_t *ol) {
        size_t o = 0, i = 0;
        while (i < n) {
            if (in[i] != '&') {
                out[o++] = in[i++];
                continue;
            }
            bool done = false;
            for (const auto &nm : names)
                if (n - i >= nm.len && memcmp(in + i, nm.name, nm.len) == 0) {
                    out[o++] = (uint8_t)nm.c;
                    i += nm.len;
                    done = true;
                    break;
                }
            // Numeric form only when no name matched; only a lowercase "x" selects hex.
            if (!done && i + 2 < n && in[i + 1] == '#') {
                bool hx = in[i + 2] == 'x';
                size_t j = i + (hx ? 3 : 2);
                uint32_t v = 0;
                while (j < n && (hx ? isxdigit(in[j]) : isdigit(in[j])))
                    v = v * (hx ? 16 : 10) + (uint32_t)(isdigit(in[j]) ? in[j] - '0' : (in[j] | 0x20) - 'a' + 10), j++;
                // A closing ";" is consumed when present.
                if (j < n && in[j] == ';')
                    j++;
                out[o++] = (uint8_t)v;
                i = j;
                done = true;
            }
            // An "&" starting no known reference is copied and scanning resumes at the next byte.
            if (!done)
                out[o++] = in[i++];
        }
        *ol = o;
        return i;
    });
}
BENCHMARK(BM_baseline_html_table);

void BM_utf7_decode(benchmark::State &st)
{
    run_decoder(st, utf7_text(), [](const uint8_t *in, size_t n, uint8_t *out, size_t *ol) {
        // A fresh state each call, so no run carries over between iterations.
        unsigned state = BT_DECODE_FINAL;
        return bt_utf7_decode(in, n, out, ol, 0, &state);
    });
}
BENCHMARK(BM_utf7_decode);

// Baseline: a base64 table and a plain loop writing each unit as UTF-8.
void BM_baseline_utf7_table(benchmark::State &st)
{
    static int8_t v[256];
    memset(v, -1, sizeof(v));
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++)
        v[(uint8_t)a[i]] = (int8_t)i;
    run_decoder(st, utf7_text(), [](const uint8_t *in, size_t n, uint8_t *out, size_t *ol) {
        size_t o = 0, i = 0;
        while (i < n) {
            if (in[i] != '+') {
                out[o++] = in[i++];
                continue;
            }
            // Skips "+", then takes 6 bits per base64 character; once 16 bits are gathered one
            // unit is emitted, so three characters give one unit with 2 bits carried.
            i++;
            uint32_t acc = 0;
            int bits = 0;
            while (i < n && v[in[i]] >= 0) {
                acc = acc << 6 | (uint32_t)v[in[i++]];
                bits += 6;
                if (bits >= 16) {
                    uint32_t u = (acc >> (bits - 16)) & 0xFFFF;
                    bits -= 16;
                    // One UTF-8 byte below 0x80, two below 0x800, three otherwise; e.g. 0xE9
                    // becomes 0xC3, 0xA9.
                    if (u < 0x80) {
                        out[o++] = (uint8_t)u;
                    } else if (u < 0x800) {
                        out[o++] = (uint8_t)(0xC0 | u >> 6);
                        out[o++] = (uint8_t)(0x80 | (u & 0x3F));
                    } else {
                        out[o++] = (uint8_t)(0xE0 | u >> 12);
                        out[o++] = (uint8_t)(0x80 | ((u >> 6) & 0x3F));
                        out[o++] = (uint8_t)(0x80 | (u & 0x3F));
                    }
                }
            }
            // A "-" ending the run is consumed; leftover bits under 16 are dropped.
            if (i < n && in[i] == '-')
                i++;
        }
        *ol = o;
        return i;
    });
}
BENCHMARK(BM_baseline_utf7_table);

} // namespace

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
