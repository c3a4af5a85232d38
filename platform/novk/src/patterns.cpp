// Pattern files, their versions and major types, and the Kavelin lists.
//
// A pattern file is text: "NOVK-PATTERN 1", "version MAJOR BUILD", one line per signature
// "sig NAME HEX [type=MAJOR] [level=N] [action=A1,A2] [noclean]", and a last line
// "end COUNT SHA256" whose digest covers every byte before it.
#include <dirent.h>
#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "novk_internal.h"

namespace novk {

namespace {

// The test file's bytes, kept scrambled so that no copy of them sits in the sources or in
// the library file.
const std::string &TestFileBytes()
{
    // Built once, on first use, by XORing each stored byte with 0x5a. A function-local static is
    // initialised once, even when several threads call this at the same time.
    static const std::string bytes = [] {
        static const uint8_t scrambled[] = {
            0x02, 0x6f, 0x15, 0x7b, 0x0a, 0x7f, 0x1a, 0x1b, 0x0a, 0x01, 0x6e, 0x06, 0x0a, 0x00, 0x02, 0x6f, 0x6e,
            0x72, 0x0a, 0x04, 0x73, 0x6d, 0x19, 0x19, 0x73, 0x6d, 0x27, 0x7e, 0x1f, 0x13, 0x19, 0x1b, 0x08, 0x77,
            0x09, 0x0e, 0x1b, 0x14, 0x1e, 0x1b, 0x08, 0x1e, 0x77, 0x1b, 0x14, 0x0e, 0x13, 0x0c, 0x13, 0x08, 0x0f,
            0x09, 0x77, 0x0e, 0x1f, 0x09, 0x0e, 0x77, 0x1c, 0x13, 0x16, 0x1f, 0x7b, 0x7e, 0x12, 0x71, 0x12, 0x70};
        std::string out;
        for (uint8_t b : scrambled)
            out += static_cast<char>(b ^ 0x5a);
        return out;
    }();
    return bytes;
}

// Major types reported by ZEPP_QUERY_MAJOR: the malware types whose names fit 18 bytes.
const char *const kMajorTypes[] = {"Joke",        "Trojan",         "Virus", "Test_Virus",     "Spyware",
                                   "Packer",      "Generic",        "Other", "Active Content", "Blocked File Type",
                                   "CVE Exploit", "Heuristic File", "CDF_",  "UDF_",           "Vexil",
                                   "Vexil Adc"};

// Turns hex text into bytes, two digits per byte, in either case: "4aF0" gives 0x4a 0xf0. An odd
// length or any non-hex digit answers false, and out may then hold the bytes decoded so far.
bool ParseHex(const std::string &hex, std::string *out)
{
    if (hex.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The high digit fills the upper four bits: '4','a' gives 4 << 4 | 10 = 0x4a.
        out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

// Answers the lowercase hex SHA-256 of data[0..size), always 64 characters.
std::string Sha256Hex(const char *data, size_t size)
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data, size, digest, &len, EVP_sha256(), nullptr);
    // snprintf ends each pair with a NUL, and the last pair's NUL lands in hex[64]. The returned
    // string takes only the 64 digits.
    char hex[65];
    for (size_t i = 0; i < 32; i++)
        (void)snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 64);
}

// Parses a pattern file; 0, or ZE_ERR_OPEN / ZE_ERR_BAD_PATTERN.
int ParsePatternFile(const std::string &path, long *major_build, std::vector<Signature> *sigs)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ZE_ERR_OPEN;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last line that starts with "end " closes the file. The header must match the first 15
    // bytes exactly, its newline included.
    size_t end_at = content.rfind("\nend ");
    if (content.compare(0, 15, "NOVK-PATTERN 1\n") != 0 || end_at == std::string::npos)
        return ZE_ERR_BAD_PATTERN;
    std::istringstream tail(content.substr(end_at + 1));
    std::string word, digest;
    size_t count = 0;
    // The digest covers bytes 0..end_at, so it includes the newline before "end". Count and digest
    // come from the end line, and anything after the digest is not read. A wrong digest rejects
    // the file before any line is parsed.
    if (!(tail >> word >> count >> digest) || digest != Sha256Hex(content.data(), end_at + 1))
        return ZE_ERR_BAD_PATTERN;
    // Only the body between the header and the end line is parsed, one line at a time. Blank lines
    // are skipped.
    std::istringstream lines(content.substr(15, end_at + 1 - 15));
    std::string line;
    // major stays -1 until a version line is seen, so a file without one is rejected at the end. A
    // later version line overrides an earlier one.
    long major = -1, build = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string verb;
        if (!(words >> verb))
            continue;
        if (verb == "version") {
            // build is at most 99 and minors are at most 999, so minor*100 + build stays under
            // 100000 and cannot mix with the major part of major*100000 + build.
            if (!(words >> major >> build) || major < 0 || build < 0 || build > 99)
                return ZE_ERR_BAD_PATTERN;
        } else if (verb == "sig") {
            Signature sig;
            // A signature without type= has the major type "Virus".
            sig.major = "Virus";
            std::string hex, option;
            // A signature is rejected when its hex is refused or when it has fewer than 4 bytes.
            if (!(words >> sig.name >> hex) || !ParseHex(hex, &sig.bytes) || sig.bytes.size() < 4)
                return ZE_ERR_BAD_PATTERN;
            while (words >> option) {
                if (option.compare(0, 5, "type=") == 0) {
                    sig.major = option.substr(5);
                } else if (option.compare(0, 6, "level=") == 0) {
                    // level= goes through atoi, so a non-number gives 0, not an error.
                    sig.level = atoi(option.c_str() + 6);
                } else if (option.compare(0, 7, "action=") == 0) {
                    unsigned a1, a2;
                    // Both numbers are required, as in "action=3,5". Each is cut to 16 bits, so
                    // 65537 becomes 1.
                    if (sscanf(option.c_str() + 7, "%u,%u", &a1, &a2) != 2)
                        return ZE_ERR_BAD_PATTERN;
                    sig.action1 = static_cast<uint16_t>(a1);
                    sig.action2 = static_cast<uint16_t>(a2);
                } else if (option == "noclean") {
                    sig.cleanable = false;
                } else {
                    return ZE_ERR_BAD_PATTERN;
                }
            }
            sigs->push_back(std::move(sig));
        } else {
            return ZE_ERR_BAD_PATTERN;
        }
    }
    // The count on the end line must equal the number of sig lines. Because the whole of
    // sigs->size() is compared, sigs must start empty. On any failure, sigs may already hold part
    // of the file's signatures.
    if (major < 0 || sigs->size() != count)
        return ZE_ERR_BAD_PATTERN;
    *major_build = major * 100000 + build;
    return 0;
}

// The newest "prefix" + three digits in path: its minor, or -1.
int NewestMinor(const std::string &path, const std::string &prefix)
{
    // Answers -1 both when the directory cannot be opened and when no name matches.
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return -1;
    int best = -1;
    while (struct dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        // Only names made of the prefix and exactly three digits count. With prefix "p.", "p.123"
        // and "p.045" count, while "p.1234" and "p.12a" do not; the largest minor, 123, wins.
        if (strncmp(name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const char *digits = name + prefix.size();
        if (strlen(digits) != 3 || !isdigit((unsigned char)digits[0]) || !isdigit((unsigned char)digits[1]) ||
            !isdigit((unsigned char)digits[2]))
            continue;
        // atoi reads exactly three digits here, so leading zeros do no harm: "045" is 45.
        best = std::max(best, atoi(digits));
    }
    closedir(dir);
    return best;
}

// Minors from NewestMinor are 0..999, so the result is always three digits and names the same file
// again: 45 gives "045".
std::string MinorName(int minor)
{
    char digits[16];
    (void)snprintf(digits, sizeof digits, "%03d", minor);
    return digits;
}

} // namespace

// This is the byte sequence that the built-in marker signature matches in BuildPatternSet. It is
// built at run time from two literals and kept for the life of the process.
const std::string &MarkerPrefix()
{
    static const std::string prefix = std::string("NOVK-") + "STANDIN:";
    return prefix;
}

// Every set starts with the two built-ins, the test-file signature and then the marker. After them
// come the given signatures, but only those of kind Signature, so built-ins carried over from an
// older set are not doubled.
std::shared_ptr<PatternSet> BuildPatternSet(std::vector<PatternFile> files, std::vector<Signature> sigs)
{
    auto set = std::make_shared<PatternSet>();
    set->files = std::move(files);
    Signature test;
    test.name = "Test_Virus";
    test.major = "Test_Virus";
    test.bytes = TestFileBytes();
    test.kind = SigKind::TestFile;
    Signature marker;
    marker.name = "NOVK_Marker";
    marker.bytes = MarkerPrefix();
    marker.kind = SigKind::Marker;
    set->sigs.reserve(sigs.size() + kBuiltinSigs);
    set->sigs.push_back(std::move(test));
    set->sigs.push_back(std::move(marker));
    for (auto &s : sigs)
        if (s.kind == SigKind::Signature)
            set->sigs.push_back(std::move(s));
    std::vector<std::string> bytes;
    bytes.reserve(set->sigs.size());
    // Each signature is registered under its name and under its first 23 characters, so a name cut
    // to 23 characters still resolves to it.
    for (uint32_t i = 0; i < set->sigs.size(); i++) {
        bytes.push_back(set->sigs[i].bytes);
        set->by_name.emplace(set->sigs[i].name, i);
        set->by_name.emplace(set->sigs[i].name.substr(0, 23), i);
    }
    // The automaton is built from the bytes in sigs order, so a pattern number i it reports refers
    // to sigs[i].
    set->automaton.Build(bytes);
    return set;
}

// Binary search over entries, which ZELoadKavelinList keeps sorted by SHA-1 in memcmp order.
// Answers a pointer into the list for the matching entry, or nullptr.
const ZE_KAVELIN_ENTRY *KavelinList::Find(const uint8_t sha1[20]) const
{
    auto it = std::lower_bound(entries.begin(), entries.end(), sha1, [](const ZE_KAVELIN_ENTRY &e, const uint8_t *key) {
        return memcmp(e.sha1, key, 20) < 0;
    });
    return it != entries.end() && memcmp(it->sha1, sha1, 20) == 0 ? &*it : nullptr;
}

} // namespace novk

using namespace novk;

extern "C" {

// Stores the directory that ZEReadVirusPattern reads from. A null or empty path gives
// ZE_ERR_PARAM, and the call is journaled either way.
int ZESetPatternPath(ZEHANDLE handle, const char *path)
{
    NOVK_FORCED("ZESetPatternPath");
    Instance *in = ToInstance(handle);
    int rc = !in || !path || !*path ? ZE_ERR_PARAM : 0;
    if (rc == 0)
        in->Mutable().pattern_path = path;
    Journal("ZESetPatternPath", JsonStr("path", path), rc);
    return rc;
}

// Finds the newest prefix-plus-three-digit file in path; no instance is needed. info is zeroed and
// filled only when such a file exists: name gets the prefix plus the digits and number gets the
// minor. With validate, status gets ParsePatternFile's result (0, ZE_ERR_OPEN or
// ZE_ERR_BAD_PATTERN), while the call itself still answers 0.
int ZEGetLastPattern(const char *path, const char *prefix, ZE_PATTERN_INFO *info, int validate)
{
    NOVK_FORCED("ZEGetLastPattern");
    if (!path || !prefix || !info)
        return ZE_ERR_PARAM;
    int minor = NewestMinor(path, prefix);
    int rc = ZE_ERR_NOT_FOUND;
    if (minor >= 0) {
        memset(info, 0, sizeof *info);
        (void)snprintf(info->name, sizeof info->name, "%s%s", prefix, MinorName(minor).c_str());
        info->number = minor;
        if (validate) {
            long major_build;
            std::vector<Signature> sigs;
            // The parsed signatures are thrown away; only the status is kept.
            info->status = ParsePatternFile(std::string(path) + "/" + info->name, &major_build, &sigs);
        }
        rc = 0;
    }
    Journal("ZEGetLastPattern", JsonStr("path", path) + JsonStr("prefix", prefix) + JsonNum("validate", validate), rc);
    return rc;
}

// On success this answers the newest minor itself (0..999), not 0. It writes only the three digits
// into name, without the prefix, unlike ZEGetLastPattern. name must hold ZE_MAX_PATTERN_NAME
// bytes.
int ZEFindNewestPattern(ZEHANDLE handle, const char *path, const char *prefix, char *name)
{
    NOVK_FORCED("ZEFindNewestPattern");
    if (!ToInstance(handle) || !path || !prefix || !name)
        return ZE_ERR_PARAM;
    int minor = NewestMinor(path, prefix);
    int rc = minor >= 0 ? minor : ZE_ERR_NOT_FOUND;
    if (minor >= 0)
        (void)snprintf(name, ZE_MAX_PATTERN_NAME, "%s", MinorName(minor).c_str());
    Journal("ZEFindNewestPattern", JsonStr("path", path) + JsonStr("prefix", prefix), rc);
    return rc;
}

int ZEReadVirusPattern(ZEHANDLE handle, ZEHANDLE parent, const char *prefix, ZE_PATTERN_READ *read)
{
    NOVK_FORCED("ZEReadVirusPattern");
    Instance *in = ToInstance(handle);
    if (!in)
        return ZE_ERR_PARAM;
    // With a parent, prefix and read are ignored. The child takes the parent's shared pointers for
    // the pattern set and the three Kavelin slots. A later reload on either instance swaps only
    // that instance's pointer, so the other keeps the old set.
    if (parent) {
        // Sharing: the child takes the parent's patterns and lists, nothing is copied.
        Instance *from = ToInstance(parent);
        if (!from)
            return ZE_ERR_PARAM;
        // A parent without patterns gives ZE_ERR_NO_PATTERN and leaves the child untouched.
        if (!from->patterns)
            return ZE_ERR_NO_PATTERN;
        if (in->patterns != from->patterns)
            in->patterns = from->patterns;
        for (int t = 0; t < 3; t++)
            if (in->kavelin[t] != from->kavelin[t])
                in->kavelin[t] = from->kavelin[t];
        return 0;
    }
    if (!prefix || !*prefix)
        return ZE_ERR_PARAM;
    const std::string &dir = in->settings->pattern_path;
    // Only the newest file for this prefix is read. When there is none the result is
    // ZE_ERR_NOT_FOUND.
    int minor = NewestMinor(dir, prefix);
    int rc = ZE_ERR_NOT_FOUND;
    if (minor >= 0) {
        std::vector<Signature> sigs;
        long major_build = 0;
        std::string file = prefix + MinorName(minor);
        // On a parse error the instance keeps its current set unchanged.
        rc = ParsePatternFile(dir + "/" + file, &major_build, &sigs);
        if (rc == 0) {
            // A new set: the earlier files' signatures, with a file of the same prefix replaced.
            std::vector<PatternFile> files;
            std::vector<Signature> all;
            if (in->patterns) {
                for (const auto &f : in->patterns->files)
                    if (f.prefix != prefix)
                        files.push_back(f);
                // Starting at kBuiltinSigs skips the built-ins at the front, which BuildPatternSet
                // adds again.
                for (uint32_t i = kBuiltinSigs; i < in->patterns->sigs.size(); i++)
                    all.push_back(in->patterns->sigs[i]);
            }
            PatternFile pf;
            pf.prefix = prefix;
            pf.name = file;
            pf.minor = minor;
            // The version packs major, minor and build together. For example, major_build 1200007
            // (major 12, build 7) with file minor 345 gives 1200000 + 34500 + 7 = 1234507.
            pf.version = (major_build / 100000) * 100000L + minor * 100L + major_build % 100000;
            files.push_back(pf);
            all.insert(all.end(), std::make_move_iterator(sigs.begin()), std::make_move_iterator(sigs.end()));
            // Only this instance's pointer changes; an instance that shares the old set through a
            // parent keeps it.
            in->patterns = BuildPatternSet(std::move(files), std::move(all));
            // read is optional and filled only on success. Its signature count leaves out the
            // built-ins.
            if (read) {
                read->files = static_cast<uint32_t>(in->patterns->files.size());
                read->signatures = static_cast<uint32_t>(in->patterns->sigs.size() - kBuiltinSigs);
                read->version = pf.version;
            }
        }
    }
    Journal("ZEReadVirusPattern", JsonStr("prefix", prefix) + JsonNum("minor", minor), rc);
    return rc;
}

int ZEGetPatternProperty(ZEHANDLE handle, uint32_t property, const char *name, void *value)
{
    NOVK_FORCED("ZEGetPatternProperty");
    Instance *in = ToInstance(handle);
    if (!in || !value)
        return ZE_ERR_PARAM;
    int rc = ZE_ERR_PARAM;
    // For ZEPP_QUERY_VERSION, name is a file prefix and value a long that receives that file's
    // packed version. The result is ZE_ERR_NOT_FOUND when no loaded file has that prefix.
    if (property == ZEPP_QUERY_VERSION) {
        rc = ZE_ERR_NOT_FOUND;
        if (name && in->patterns)
            for (const auto &f : in->patterns->files)
                if (f.prefix == name) {
                    *static_cast<long *>(value) = f.version;
                    rc = 0;
                }
    } else if (property == ZEPP_QUERY_MAJOR) {
        // ZEPP_QUERY_MAJOR works in two calls. With entries null it answers the table size, both
        // in count and as the result. Otherwise it fills up to count entries, numbered by table
        // index, and answers how many it wrote; a negative count writes none. Any other property
        // gives ZE_ERR_PARAM.
        auto *query = static_cast<ZE_MAJOR_TYPE_QUERY *>(value);
        const int count = static_cast<int>(sizeof kMajorTypes / sizeof kMajorTypes[0]);
        if (!query->entries) {
            query->count = count;
            rc = count;
        } else {
            int n = std::min(count, std::max(query->count, 0));
            for (int i = 0; i < n; i++) {
                // Zeroing first and copying at most size-1 bytes leaves each name NUL-terminated,
                // even when it is cut.
                memset(&query->entries[i], 0, sizeof(ZE_MAJOR_TYPE));
                query->entries[i].type = static_cast<uint32_t>(i);
                strncpy(query->entries[i].name, kMajorTypes[i], sizeof query->entries[i].name - 1);
            }
            rc = n;
        }
    }
    Journal("ZEGetPatternProperty", JsonNum("property", property) + JsonStr("name", name), rc);
    return rc;
}

// Loads one CDF or UDF SHA-1 list from block, which holds a ZE_KAVELIN_HEADER followed by count
// entries. Bytes beyond count entries are ignored.
int ZELoadKavelinList(ZEHANDLE handle, uint32_t size, const void *block)
{
    NOVK_FORCED("ZELoadKavelinList");
    Instance *in = ToInstance(handle);
    int rc = 0;
    ZE_KAVELIN_HEADER header;
    if (!in || !block || size < sizeof header) {
        rc = ZE_ERR_PARAM;
    } else {
        // The header is copied out because block has no alignment guarantee.
        memcpy(&header, block, sizeof header);
        // header_size must equal this build's header size. Dividing the spare bytes by the entry
        // size checks that count entries fit, without the overflow that count times the size could
        // cause.
        if (header.header_size != sizeof header ||
            (header.list_type != ZE_KAVELIN_CDF && header.list_type != ZE_KAVELIN_UDF) ||
            (size - sizeof header) / sizeof(ZE_KAVELIN_ENTRY) < header.count)
            rc = ZE_ERR_PARAM;
    }
    if (rc == 0) {
        auto list = std::make_shared<KavelinList>();
        list->type = header.list_type;
        list->entries.resize(header.count);
        memcpy(list->entries.data(), static_cast<const uint8_t *>(block) + sizeof header,
               header.count * sizeof(ZE_KAVELIN_ENTRY));
        // Entries with an all-zero SHA-1 are dropped. Each name's last byte is forced to NUL, and
        // the list is sorted for the binary search in KavelinList::Find.
        static const uint8_t zero[20] = {};
        list->entries.erase(std::remove_if(list->entries.begin(), list->entries.end(),
                                           [](const ZE_KAVELIN_ENTRY &e) { return memcmp(e.sha1, zero, 20) == 0; }),
                            list->entries.end());
        for (auto &e : list->entries)
            e.name[sizeof e.name - 1] = 0;
        std::sort(list->entries.begin(), list->entries.end(),
                  [](const ZE_KAVELIN_ENTRY &a, const ZE_KAVELIN_ENTRY &b) { return memcmp(a.sha1, b.sha1, 20) < 0; });
        // This replaces the instance's list of that type. An instance still sharing the old list
        // keeps it.
        in->kavelin[header.list_type] = std::move(list);
    }
    // header.list_type is read only when rc is 0, because header is filled only on that path.
    Journal("ZELoadKavelinList", JsonNum("size", size) + JsonNum("type", rc == 0 ? header.list_type : 0), rc);
    return rc;
}

// Only ZEVPN_QUERY_MAJOR is supported. name may be a signature's full name or its first 23
// characters. property gets the signature's two actions and its major type name, cut to fit and
// NUL-terminated.
int ZEGetVirusPropertyByName(ZEHANDLE handle, const char *name, uint32_t query, uint32_t reserved, void *property)
{
    (void)reserved;
    NOVK_FORCED("ZEGetVirusPropertyByName");
    Instance *in = ToInstance(handle);
    if (!in || !name || !property || query != ZEVPN_QUERY_MAJOR)
        return ZE_ERR_PARAM;
    int rc = ZE_ERR_NOT_FOUND;
    if (in->patterns) {
        auto it = in->patterns->by_name.find(name);
        if (it != in->patterns->by_name.end()) {
            const Signature &sig = in->patterns->sigs[it->second];
            auto *p = static_cast<ZE_VIRUS_PROPERTY *>(property);
            memset(p, 0, sizeof *p);
            p->vp_Action1 = sig.action1;
            p->vp_Action2 = sig.action2;
            strncpy(p->vp_MajorType, sig.major.c_str(), sizeof p->vp_MajorType - 1);
            rc = 0;
        }
    }
    Journal("ZEGetVirusPropertyByName", JsonStr("name", name), rc);
    return rc;
}

int ZEGetNumberOfVirus(ZEHANDLE handle)
{
    Instance *in = ToInstance(handle);
    if (!in)
        return ZE_ERR_PARAM;
    return in->patterns ? static_cast<int>(in->patterns->sigs.size() - 1) : 0;
}

} // extern "C"
