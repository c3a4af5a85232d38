// libFuzzer target over the configuration store's readers and path operations. The first
// byte picks one:
//   0: the loader (text): what it accepts prints, loads again to the same text, and its
//      binary form decodes and encodes to the same bytes;
//   1: the binary decoder: what it accepts prints, the printed text loads, and encoding
//      it gives the root record it was decoded from;
//   2: path texts: evaluation, path making and every path operation on a fixed document
//      (the input is split at newlines into the paths and values used); whatever they do,
//      the document still prints to a text the loader reads back.
// Any broken round trip aborts, so the fuzzer reports it like a crash.
#include "pakso.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

const char kFixed[] = "<?xml version=\"1.0\"?>\n<!-- fixed -->\n<cfg a=\"1\">"
                      "<module name=\"scan\" size=\"12\"><param value=\"v\" option=\"o\"/><param/></module>"
                      "<module name=\"ods\"><!-- c -->text<b x=\"1\"><c/></b></module>"
                      "<list><item id=\"1\">one</item><item id=\"2\"/></list></cfg>";

void path_case(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    if (in.find('\0') != std::string::npos) {
        return;
    }
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        size_t nl = in.find('\n', at);
        parts.push_back(in.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos || parts.size() == 4) {
            break;
        }
        at = nl + 1;
    }
    parts.resize(4);
    const char *p = parts[0].c_str();
    const char *v = parts[1].c_str();
    const char *q = parts[2].c_str();
    pakso_handle *h = pakso_open(nullptr, 2);
    check(pakso_load(h, kFixed) == 0);
    pakso_reg_hook(
        h, [](pakso_handle *, unsigned long, const char *path, const char *) { check(path && strlen(path) < 1024); });
    // The evaluator on its own, on a copy it may cut.
    std::string copy = parts[0];
    char *rest = nullptr;
    IXML_NodeList *list = ixmlNode_parsePath_PK(&h->document->n, &copy[0], &rest);
    check(rest != nullptr && rest >= copy.data() && rest <= copy.data() + copy.size());
    std::string mk = parts[2];
    IXML_Element *last = nullptr;
    IXML_Element *chain = ixmlNode_pathMakeNode_PK(h->document, list, &mk[0], &last);
    ixmlNode_free_PK(reinterpret_cast<IXML_Node *>(chain));
    ixmlNodeList_free(list);
    const char *out = nullptr;
    pakso_cnt(h, p);
    pakso_get(h, &out, 0, p);
    if (out) {
        check(strlen(out) < (1u << 20));
    }
    pakso_mkpath(h, q);
    pakso_set(h, v, p);
    pakso_add(h, q, v, p);
    pakso_set_param_value(h, p, q, v, nullptr);
    pakso_add_param_list_value(h, p, q, v, v, 1);
    pakso_path_get(h, &out, 0, 1, q);
    check(out == nullptr);
    pakso_handle *other = pakso_open(nullptr, 2);
    check(pakso_load(other, kFixed) == 0);
    pakso_get_content(h, other, p);
    pakso_add_content(other, h, 0, q);
    pakso_set_content(other, h, parts[3].size() % 2, q);
    pakso_migrate_content(other, h, static_cast<int>(parts[3].size() % 4), p);
    pakso_del(h, p);
    for (pakso_handle *s : {h, other}) {
        std::string printed = print(s);
        check(pakso_load(s, printed.c_str()) == 0);
        check(print(s) == printed);
    }
    pakso_close(other);
    pakso_close(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    switch (data[0] % 3) {
    case 0: text_case(data + 1, size - 1); break;
    case 1: binary_case(data + 1, size - 1); break;
    default: path_case(data + 1, size - 1); break;
    }
    return 0;
}
