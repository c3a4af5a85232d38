/*
 * Builds and writes two input formats. The first is a text pattern file closed by a SHA-256
 * trailer over every line above it. The second is a binary list of 64-byte records behind a 4-byte
 * count. PatternText and KavelinText produce the bytes, and WritePattern and WriteKavelin choose
 * the path and hand the bytes to WriteFile. Sha1 computes digests for callers to place in records.
 */
#include "novk_writer.h"

#include <openssl/evp.h>
#include <string.h>

#include <fstream>

namespace novk_writer {

namespace {

// Lowercase, two characters per byte: bytes 0x0f 0xa0 give "0fa0".
std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream state after flush is false if the open or any write failed; the destructor closes
    // the file.
    return static_cast<bool>(out.flush());
}

} // namespace

std::string PatternText(long major, int build, const std::vector<Sig> &sigs)
{
    std::string text = "NOVK-PATTERN 1\nversion " + std::to_string(major) + " " + std::to_string(build) + "\n";
    for (const Sig &s : sigs) {
        text += "sig " + s.name + " " + Hex(s.bytes) + " type=" + s.type + " level=" + std::to_string(s.level) +
                " action=" + std::to_string(s.action1) + "," + std::to_string(s.action2);
        if (!s.cleanable)
            text += " noclean";
        text += "\n";
    }
    unsigned char digest[32];
    unsigned int len = 0;
    // The digest covers the header and every sig line but not the "end" line, which carries the
    // signature count and 64 hex characters.
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex(reinterpret_cast<char *>(digest), 32);
    return text + "end " + std::to_string(sigs.size()) + " " + Hex(hex) + "\n";
}

bool WritePattern(const std::string &dir, const std::string &prefix, int minor, long major, int build,
                  const std::vector<Sig> &sigs)
{
    char digits[16];
    (void)snprintf(digits, sizeof digits, "%03d", minor);
    return WriteFile(dir + "/" + prefix + digits, PatternText(major, build, sigs));
}

std::string KavelinText(const std::vector<KavelinRecord> &records, long count)
{
    // A negative count writes the real number. Any other count is written as given, truncated to
    // 32 bits, and the records are left unchanged.
    uint32_t n = count < 0 ? static_cast<uint32_t>(records.size()) : static_cast<uint32_t>(count);
    // The count and record fields are copied in host byte order.
    std::string out(reinterpret_cast<const char *>(&n), 4);
    for (const KavelinRecord &r : records) {
        // Layout: crc at 0, action at 8, sha1 at 24..43, name at 44..59; all other bytes stay
        // zero. A name of 16 or more characters fills its field with no NUL.
        char record[64] = {};
        memcpy(record, &r.filter_crc, 4);
        memcpy(record + 8, &r.action, 4);
        memcpy(record + 24, r.sha1, 20);
        strncpy(record + 44, r.name.c_str(), 16);
        out.append(record, sizeof record);
    }
    return out;
}

bool WriteKavelin(const std::string &path, const std::vector<KavelinRecord> &records, long count)
{
    return WriteFile(path, KavelinText(records, count));
}

void Sha1(const std::string &bytes, uint8_t out[20])
{
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha1(), nullptr);
}

} // namespace novk_writer
