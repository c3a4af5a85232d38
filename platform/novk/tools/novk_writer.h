// Writers of the engine stand-in's input files, for tests, benchmarks and the demo:
// pattern files ("prefix" + three-digit minor) and Kavelin list files.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace novk_writer {

struct Sig {
    std::string name;
    std::string bytes; // matched as they are (at least 4)
    std::string type = "Virus";
    int level = 0;
    int action1 = 3, action2 = 2;
    bool cleanable = true;
};

// The text of a pattern file of version major.minor.build (the minor is in the file name).
std::string PatternText(long major, int build, const std::vector<Sig> &sigs);
// Writes dir/prefix + "%03d" minor; false on failure.
bool WritePattern(const std::string &dir, const std::string &prefix, int minor, long major, int build,
                  const std::vector<Sig> &sigs);

// One record of a KavelinListCDF.dat / KavelinListUDF.dat file (64 bytes on disk).
struct KavelinRecord {
    uint32_t filter_crc = 0;
    uint32_t action = 0;
    uint8_t sha1[20] = {};
    std::string name; // at most 16 characters are kept
};

// The file's bytes: a u32 count followed by the records. count < 0: the real number.
std::string KavelinText(const std::vector<KavelinRecord> &records, long count = -1);
bool WriteKavelin(const std::string &path, const std::vector<KavelinRecord> &records, long count = -1);

// SHA-1 of bytes, for Kavelin records.
void Sha1(const std::string &bytes, uint8_t out[20]);

} // namespace novk_writer
