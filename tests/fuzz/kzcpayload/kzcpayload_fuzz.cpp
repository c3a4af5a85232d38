// libFuzzer target over the payload language: the input, cut at its first two NUL bytes,
// becomes a rule's pattern, the exec code of rules, init code, a subroutine and a type,
// and a type's regular expression, each escaped into a fixed rule document that is then
// compiled with every step. Whatever compiles must write a file that the reader accepts.
#include <cstdint>
#include <cstring>
#include <string>

#include "../kzc/kzc_fuzz_compile.h"

namespace {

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
    kzc_fuzz::Init();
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

    kzc_fuzz::CompileAndReadBack(doc.data(), doc.size());
    return 0;
}
