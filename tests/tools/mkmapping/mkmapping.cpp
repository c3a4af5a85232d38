// mkmapping: writes an encrypted feature-set mapping file for tests, encrypted with the
// content manager exactly as the daemon reads it (KZ_ROOT selects the key).
//
//   mkmapping [-p PLATFORM] OUT SPEC...   SPEC = FEATURE:FILE:ID[:ARGS]; -p may be repeated
//                                         before specs to start the next platform element
//   mkmapping --print [-p ...] SPEC...    the plain XML on standard output
//   mkmapping --xml IN OUT                encrypt an XML file as it stands
//
// ARGS is the rest of the spec and may hold "," and ":". The platform defaults to 1.
#include "qaxd_content_mgr.h"
#include "qaxd_log.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One module entry taken from a SPEC. The feature, file and id come from the first three colon
// fields, and args holds everything after the third colon. All four stay unescaped until build_xml
// writes them.
struct Module {
    std::string feature, file, id, args;
};
// One Product element. Each spec's module is appended to the Platform pushed last, so a -p starts
// a new element that collects the specs after it.
struct Platform {
    int platform;
    std::vector<Module> modules;
};

// Escapes the four characters that would break a double-quoted XML attribute; for example "a<b"
// becomes "a&lt;b". The apostrophe passes through because every attribute written here is
// double-quoted.
std::string escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Builds the whole document in memory. Within one platform, Feature elements follow the order in
// which each feature first appears, and each gathers every module of that feature even when its
// specs were not adjacent. For example, A:x:1 B:y:2 A:z:3 gives Feature A with x and z, then
// Feature B with y.
std::string build_xml(const std::vector<Platform> &platforms)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FeatureSetMapping>\n";
    for (const auto &p : platforms) {
        xml += "  <Product platform=\"" + std::to_string(p.platform) + "\">\n";
        // Distinct feature names in first-seen order, found by a linear search for each module.
        std::vector<std::string> order;
        for (const auto &m : p.modules) {
            bool seen = false;
            for (const auto &f : order)
                seen = seen || f == m.feature;
            if (!seen)
                order.push_back(m.feature);
        }
        for (const auto &f : order) {
            xml += "    <Feature name=\"" + escape(f) + "\">\n";
            for (const auto &m : p.modules)
                if (m.feature == f)
                    xml += "      <Module name=\"" + escape(m.file) + "\" args=\"" + escape(m.args) + "\" id=\"" +
                           escape(m.id) + "\"/>\n";
            xml += "    </Feature>\n";
        }
        xml += "  </Product>\n";
    }
    xml += "</FeatureSetMapping>\n";
    return xml;
}

// Splits at the first three colons only. "F:lib.so:7:-a:b,c" gives feature "F", file "lib.so", id
// "7" and args "-a:b,c"; with no third colon, args is empty. It fails with fewer than two colons
// or with an empty feature or id. An empty file, as in "F::7", is accepted.
bool parse_spec(const std::string &spec, Module &m)
{
    size_t a = spec.find(':');
    // Keeps b at npos when there is no first colon, so one check covers both missing colons.
    size_t b = a == std::string::npos ? a : spec.find(':', a + 1);
    if (b == std::string::npos)
        return false;
    size_t c = spec.find(':', b + 1);
    m.feature = spec.substr(0, a);
    m.file = spec.substr(a + 1, b - a - 1);
    // When there is no third colon, the id runs to the end of the spec.
    m.id = spec.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    m.args = c == std::string::npos ? "" : spec.substr(c + 1);
    return !m.feature.empty() && !m.id.empty();
}

// Returns 2 for bad usage, which is distinct from the 1 returned when writing or encrypting fails.
int usage(const char *prog)
{
    fprintf(stderr,
            "usage: %s [-p PLATFORM] OUT FEATURE:FILE:ID[:ARGS]...\n"
            "       %s --print [-p PLATFORM] FEATURE:FILE:ID[:ARGS]...\n"
            "       %s --xml IN OUT\n",
            prog, prog, prog);
    return 2;
}

// EncryptFile works from paths, so the XML is first written to OUT.plain and encrypted from there.
// Encryption is skipped if the write or close failed. The plain file is removed in every case once
// it was created.
bool encrypt_buffer(const std::string &xml, const char *out_path)
{
    std::string tmp = std::string(out_path) + ".plain";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(xml.data(), 1, xml.size(), f) == xml.size();
    // fclose runs even after a short write so the handle is always closed; both results must be
    // good.
    ok = fclose(f) == 0 && ok;
    ok = ok && ContentMgr::GetInstance()->EncryptFile(tmp.c_str(), out_path);
    remove(tmp.c_str());
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    qaxd_log_mask = qaxd_log_mask_for_level(3);
    // --xml must be the first argument and takes exactly two paths; the input file is encrypted
    // without being parsed.
    if (argc >= 2 && strcmp(argv[1], "--xml") == 0) {
        if (argc != 4)
            return usage(argv[0]);
        if (!ContentMgr::GetInstance()->EncryptFile(argv[2], argv[3])) {
            fprintf(stderr, "%s: cannot encrypt %s into %s\n", argv[0], argv[2], argv[3]);
            return 1;
        }
        return 0;
    }
    // With --print no OUT is taken, so every argument other than -p is a spec.
    bool print = argc >= 2 && strcmp(argv[1], "--print") == 0;
    int i = print ? 2 : 1;
    std::vector<Platform> platforms;
    const char *out = nullptr;
    for (; i < argc; i++) {
        // A -p given as the last argument has no value and is handled like any other word, as OUT
        // or as a spec. atoi turns a non-numeric platform into 0.
        if (strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            platforms.push_back({atoi(argv[++i]), {}});
            continue;
        }
        // In write mode the first argument that is not -p becomes OUT, so -p options may come
        // before OUT as well.
        if (!print && !out) {
            out = argv[i];
            continue;
        }
        Module m;
        if (!parse_spec(argv[i], m)) {
            fprintf(stderr, "%s: bad module spec \"%s\"\n", argv[0], argv[i]);
            return 2;
        }
        // Specs before any -p go to an implicit platform 1. A -p followed by no specs still
        // produces an empty Product element.
        if (platforms.empty())
            platforms.push_back({1, {}});
        platforms.back().modules.push_back(m);
    }
    // Given OUT but no specs, the file still gets an empty FeatureSetMapping root.
    if (!print && !out)
        return usage(argv[0]);
    std::string xml = build_xml(platforms);
    if (print) {
        fputs(xml.c_str(), stdout);
        return 0;
    }
    if (!encrypt_buffer(xml, out)) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], out);
        return 1;
    }
    return 0;
}
