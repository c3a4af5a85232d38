// libFuzzer target over the payload language: the input, cut at its first two NUL bytes,
// becomes a rule's pattern, the exec code of rules, init code, a subroutine and a type,
// and a type's regular expression, each escaped into a fixed rule document that is then
// compiled with every step. Whatever compiles must write a file that the reader accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <openssl/bio.h>

#include "cfg_parse.h"
#include "kzx_format.h"

namespace {

FILE *g_null = nullptr;
FILE *g_out = nullptr;

// XML text of the bytes. Bytes XML cannot carry (controls other than tab and line
// ends) become the pattern language's hex pipes, so patterns still see them.
std::string Escape(const uint8_t *s, size_t n)
{
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        const uint8_t c = s[i];
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
            if (c < 0x20) {
                char hex[8];
                (void)snprintf(hex, sizeof hex, "|%02x|", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const uint32_t key[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    kzx_key_set(key);
    kzc_init_case_tables();
    g_null = fopen("/dev/null", "w");
    g_out = tmpfile();
    if (!g_null || !g_out)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    // pattern \0 code \0 regular expression
    const uint8_t *end = data + size;
    const auto *cut1 = static_cast<const uint8_t *>(memchr(data, 0, size));
    const uint8_t *code = cut1 ? cut1 + 1 : end;
    const auto *cut2 = static_cast<const uint8_t *>(memchr(code, 0, static_cast<size_t>(end - code)));
    const uint8_t *rx = cut2 ? cut2 + 1 : end;
    const std::string pat = Escape(data, static_cast<size_t>((cut1 ? cut1 : end) - data));
    const std::string text = Escape(code, static_cast<size_t>((cut2 ? cut2 : end) - code));
    const std::string regex = Escape(rx, static_cast<size_t>(end - rx));

    const std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<fset>\n"
                            "<conType ctype=\"1\" name=\"web\" port=\"80\" tcp=\"1\">\n"
                            "<event name=\"ev\"/><var name=\"web:g\" scope=\"global\"/>"
                            "<var name=\"web:c\" scope=\"connection\"/>\n"
                            "<type name=\"web:t\"><le/><regex pat=\"" +
                            regex + "\"/><int2 min=\"1\"/><exec>" + text +
                            "</exec><while><do/><if><byte/><then/><break/><else/><continue/></if></while></type>\n"
                            "<fwd>" +
                            text + "</fwd>\n<sub name=\"web:s\">" + text +
                            "</sub>\n</conType>\n"
                            "<filter id=\"7\" name=\"f\" ctype=\"1\"><var name=\"x\" scope=\"filter\"/>\n"
                            "<rule pat=\"" +
                            pat + "\" within=\"40\">" + text + "<if>" + text + "<then/>" + text +
                            "</if></rule>\n<uri pat=\"" + pat + "\">" + text + "</uri>\n<rule event=\"ev\">" + text +
                            "</rule>\n<init>" + text + "</init>\n</filter>\n</fset>\n";

    kzx_compile_options opt;
    opt.err = g_null;
    opt.out = g_null;
    opt.preload_dir = "/nonexistent/kzc-fuzz";
    kzx_compilation comp(opt);
    BIO *chain = BIO_new_mem_buf(doc.data(), static_cast<int>(doc.size()));
    int rc = comp.parse(chain);
    BIO_free(chain);
    if (rc != 0)
        return 0;
    rewind(g_out);
    if (ftruncate(fileno(g_out), 0) != 0 || kzx_write_filters(comp.config(), g_out) != 0)
        abort();
    long len = ftell(g_out);
    void *buf = aligned_alloc(8, (static_cast<size_t>(len) + 7) / 8 * 8);
    rewind(g_out);
    if (!buf || fread(buf, 1, static_cast<size_t>(len), g_out) != static_cast<size_t>(len) ||
        kzx_read_filters(static_cast<size_t>(len), buf) != 0)
        abort();
    free(buf);
    return 0;
}
