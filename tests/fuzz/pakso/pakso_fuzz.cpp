// libFuzzer target over the configuration store's readers. The first byte picks one:
//   0: the loader (text): what it accepts prints, loads again to the same text, and its
//      binary form decodes and encodes to the same bytes;
//   1: the binary decoder: what it accepts prints, the printed text loads, and encoding
//      it gives the root record it was decoded from.
// Any broken round trip aborts, so the fuzzer reports it like a crash.
#include "pakso.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

std::string print(pakso_handle *h)
{
    char *p = pakso_print(h);
    check(p != nullptr);
    std::string s = p;
    free(p);
    return s;
}

void text_case(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos) {
        return; // the loader reads C strings
    }
    IXML_Document *doc = nullptr;
    if (text.empty() || ixmlParseBufferEx_PK(text.c_str(), &doc) != 0) {
        return;
    }
    char *printed = ixmlPrintNode_PK(&doc->n);
    check(printed != nullptr);
    IXML_Document *again = nullptr;
    check(ixmlParseBufferEx_PK(printed, &again) == 0 || *printed == '\0');
    if (again) {
        char *printed2 = ixmlPrintNode_PK(&again->n);
        check(strcmp(printed, printed2) == 0);
        free(printed2);
        ixmlNode_free_PK(&again->n);
    }
    bool root_first = doc->n.firstChild && doc->n.firstChild->nodeType == eELEMENT_NODE;
    ixmlNode_free_PK(&doc->n);
    if (root_first) {
        pakso_handle *h = pakso_open(nullptr, 2);
        check(pakso_load(h, printed) == 0);
        char *buf = nullptr;
        uint32_t len = 0;
        check(pakso_xml_to_buf(h, &buf, &len) == 0);
        check(pakso_buf_to_xml(h, buf, static_cast<int>(len)) == 0);
        char *buf2 = nullptr;
        uint32_t len2 = 0;
        check(pakso_xml_to_buf(h, &buf2, &len2) == 0);
        check(len == len2 && memcmp(buf, buf2, len) == 0);
        free(buf);
        free(buf2);
        pakso_close(h);
    }
    free(printed);
}

void binary_case(const uint8_t *data, size_t size)
{
    pakso_handle *h = pakso_open(nullptr, 2);
    if (pakso_buf_to_xml(h, data, static_cast<int>(size)) == 0) {
        std::string printed = print(h);
        check(pakso_load(h, printed.c_str()) == 0);
        check(print(h) == printed);
        char *buf = nullptr;
        uint32_t len = 0;
        check(pakso_xml_to_buf(h, &buf, &len) == 0);
        // The decoder takes the root record and nothing else of the input.
        check(len <= size && memcmp(buf, data, len) == 0);
        check(((static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                static_cast<uint32_t>(data[2]) << 8 | data[3]) +
               4) == len);
        free(buf);
    }
    pakso_close(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    switch (data[0] % 2) {
    case 0: text_case(data + 1, size - 1); break;
    default: binary_case(data + 1, size - 1); break;
    }
    return 0;
}
