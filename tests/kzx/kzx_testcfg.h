// Compiled configurations built by hand for the format tests, and helpers over files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzx_format.h"

// A configuration with all its records, owned here. Cases: "empty" (nothing but the
// fixed records), "macs" (an odd count of 10-byte MAC entries), "tags" (three pattern
// tags, the middle one without automaton tables), "dynports" (three dynamic-port pairs),
// "full" (every record non-empty), "big" (about `mb` megabytes of instructions).
struct TestConfig {
    kzx_config config {};
    kzx_fset fset {};
    kzx_netcfg net {};
    std::vector<kzx_microtable> micro_a, micro_b;
    std::vector<kzx_logpolicy> logpolicies;
    std::vector<uint32_t> first_filter, filter_count, conn_vars, globals;
    std::vector<kzx_ctrule> ctrules;
    std::vector<kzx_dynport> dynports;
    std::vector<kzx_ifconfig> ifconfig;
    std::vector<kzx_pfrule> pfrules;
    std::vector<kzx_schedule> schedules;
    std::vector<kzx_mac> macs;
    std::vector<kzx_portrange> ports;
    std::vector<kzx_iprange> ranges, singles;
    std::vector<kzx_context> contexts;
    std::vector<uint8_t> map_a, map_b; // 8192 bytes each
    std::string pool;
    std::vector<uint32_t> optsets;
    kzx_urioptions uri {};
    std::vector<uint32_t> events;
    std::vector<kzx_eventrule> eventrules;
    std::vector<kzx_subop> ops;
    std::vector<kzx_symbol> lex;
    std::vector<kzx_byteset> bytesets;
    std::vector<kzx_bpreg> regexes;
    std::vector<kzx_hpstring> literals;
    std::vector<kzx_fltdef> filters;
    std::vector<std::vector<uint32_t>> tagtables[KZX_NTAGS]; // dense..counters, rules as words

    // Points every pointer and count of config, fset and net at the vectors.
    void link();
};

// Builds a named case; false for an unknown name.
bool BuildTestConfig(const std::string &name, TestConfig &out, int mb = 50);

// Writes the configuration with kzx_write_filters into a file: its result.
int WriteConfigFile(const kzx_config &config, const std::string &path);

// An 8-aligned writable copy of bytes (the reader works in place).
struct AlignedBuf {
    explicit AlignedBuf(const std::string &bytes);
    AlignedBuf(const void *data, size_t size);
    ~AlignedBuf();
    AlignedBuf(const AlignedBuf &) = delete;
    AlignedBuf &operator=(const AlignedBuf &) = delete;
    uint8_t *data = nullptr;
    size_t size = 0;
};

// The plaintext of a whole file (everything after record 1's mark unscrambled) and back.
std::string Unscrambled(const std::string &file, const uint32_t key[9]);
std::string Rescrambled(const std::string &plain, const uint32_t key[9]);
