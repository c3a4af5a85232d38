/*
 * Builds small compiled configurations by hand for the format tests and writes them with
 * kzx_write_filters. BuildTestConfig fills a TestConfig's vectors for a named case, with fixed
 * values or seeded pseudo-random bytes, and then calls link. link stores the vectors' data
 * pointers and counts in config, fset and net, so the TestConfig must outlive every use of config
 * and its vectors must not grow after link. AlignedBuf gives a reader a writable heap copy of a
 * file. Unscrambled and Rescrambled transform the file's body after the header and mark, leaving
 * the final 4 bytes untouched.
 */
#include "kzx_testcfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Deterministic non-zero filler.
void fill(void *p, size_t n, uint32_t seed)
{
    auto *b = static_cast<uint8_t *>(p);
    // The seed is mixed by one multiplication, and then each step of a linear congruential
    // sequence yields bits 16 to 23 as one byte. The same seed always gives the same bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
}

template <class T>
void filled(std::vector<T> &v, size_t n, uint32_t seed)
{
    // Elements are overwritten as raw bytes, so their fields hold arbitrary values rather than
    // meaningful ones.
    v.resize(n);
    if (n)
        fill(v.data(), n * sizeof(T), seed);
}

template <class T>
T *ptr(std::vector<T> &v)
{
    // An empty vector maps to null, so a count of 0 always pairs with a null pointer.
    return v.empty() ? nullptr : v.data();
}

// One tag's tables with the given shape.
void make_tag(TestConfig &c, int t, uint32_t ndense, uint32_t states, uint32_t owentries, uint32_t slots,
              uint32_t counters)
{
    // All state counts are set equal and the one-way and matching starts both equal ndense.
    // kzx_tag_table_sizes then gives each of the eight tables' byte sizes, and each vector holds
    // that size divided by 4 as words.
    kzx_tagauto &ta = c.fset.tag[t];
    ta.ndense = ndense;
    ta.total_states = states;
    ta.nstates = states;
    ta.nowlist = owentries;
    ta.list_slots = slots;
    ta.extra_slots = 1;
    ta.ncounters_m1 = counters;
    ta.ncounters = counters;
    ta.first_oneway = ndense;
    ta.first_matching = ndense;
    kzx_tagsizes sz;
    kzx_tag_table_sizes(&ta, &sz);
    c.tagtables[t].resize(8);
    for (int i = 0; i < 8; i++) {
        c.tagtables[t][i].resize(sz.bytes[i] / 4);
        if (i != 6) // the side table is written as zeros
            fill(c.tagtables[t][i].data(), sz.bytes[i], 1000 + 10 * t + i);
    }
}

} // namespace

void TestConfig::link()
{
    config.nsettings = KZX_NSETTINGS;
    config.nmicro = static_cast<uint32_t>(micro_a.size());
    config.micro_a = ptr(micro_a);
    config.micro_b = ptr(micro_b);
    config.logpolicies = ptr(logpolicies);
    config.nlogpolicies = static_cast<uint32_t>(logpolicies.size());
    config.netcfg = &net;
    config.fset = &fset;
    // The type count comes from first_filter alone. Every case here gives first_filter,
    // filter_count and conn_vars the same length.
    fset.ntypes = static_cast<uint32_t>(first_filter.size());
    fset.type_first_filter = ptr(first_filter);
    fset.type_filter_count = ptr(filter_count);
    fset.type_conn_vars = ptr(conn_vars);
    fset.nglobals = static_cast<uint32_t>(globals.size());
    fset.globals = ptr(globals);
    fset.nctrules = static_cast<uint32_t>(ctrules.size());
    fset.ctrules = ptr(ctrules);
    fset.ndynports = static_cast<uint32_t>(dynports.size());
    fset.dynports = ptr(dynports);
    fset.nfilters = static_cast<uint32_t>(filters.size());
    fset.filters = ptr(filters);
    // BuildTestConfig always puts at least one byte in the pool, so this is non-null after a
    // build.
    fset.pool = pool.empty() ? nullptr : &pool[0];
    fset.poolsize = static_cast<int32_t>(pool.size());
    // optsets holds two words per set, so {1, 0} is one set.
    fset.noptsets = static_cast<int16_t>(optsets.size() / 2);
    fset.optsets = ptr(optsets);
    fset.optbytes = KZX_OPTION_BYTES;
    fset.urioptions = &uri;
    fset.events = ptr(events);
    fset.nevents = static_cast<uint32_t>(events.size());
    fset.eventrules = ptr(eventrules);
    fset.neventrules = static_cast<uint32_t>(eventrules.size());
    fset.ops = ptr(ops);
    fset.nops = static_cast<uint32_t>(ops.size());
    fset.lex = ptr(lex);
    fset.nlex = static_cast<uint32_t>(lex.size());
    fset.bytesets = ptr(bytesets);
    fset.nbytesets = static_cast<uint32_t>(bytesets.size());
    fset.regexes = ptr(regexes);
    fset.nregexes = static_cast<uint32_t>(regexes.size());
    fset.literals = ptr(literals);
    fset.nliterals = static_cast<uint32_t>(literals.size());
    fset.contexts = ptr(contexts);
    fset.ncontexts = static_cast<uint32_t>(contexts.size());
    // The maps are raw byte vectors that BuildTestConfig sizes to one kzx_bytemap each.
    fset.firstbyte_a = reinterpret_cast<kzx_bytemap *>(map_a.data());
    fset.firstbyte_b = reinterpret_cast<kzx_bytemap *>(map_b.data());
    void *netptr[KZX_NET_NENTRIES] = {ptr(ifconfig), ptr(pfrules), ptr(schedules), ptr(macs),
                                      ptr(ports),    ptr(ranges),  ptr(singles)};
    size_t netcount[KZX_NET_NENTRIES] = {ifconfig.size(), pfrules.size(), schedules.size(), macs.size(),
                                         ports.size(),    ranges.size(),  singles.size()};
    for (int e = 0; e < KZX_NET_NENTRIES; e++) {
        net.entry[e].ptr = netptr[e];
        net.entry[e].count = static_cast<uint32_t>(netcount[e]);
    }
    for (int t = 0; t < KZX_NTAGS; t++) {
        kzx_tagauto &ta = fset.tag[t];
        // A tag without eight tables keeps fset's value-initialized fields, which is how tag 1 of
        // "tags" ends up with none.
        if (tagtables[t].size() != 8)
            continue;
        auto w = [&](int i) { return tagtables[t][i].empty() ? nullptr : tagtables[t][i].data(); };
        ta.dense = w(0);
        ta.owindex = w(1);
        ta.owlist = w(2);
        ta.fail = w(3);
        ta.firstrule = w(4);
        ta.rules = reinterpret_cast<kzx_rule *>(w(5));
        ta.side = reinterpret_cast<uint8_t *>(w(6));
        ta.counters = w(7);
    }
}

bool BuildTestConfig(const std::string &name, TestConfig &c, int mb)
{
    // What every configuration has: one micro entry each, the pool's first byte, one
    // option set, the URI option block and the two single-byte maps.
    c.micro_a.assign(1, kzx_microtable {});
    c.micro_b.assign(1, kzx_microtable {});
    c.map_a.assign(sizeof(kzx_bytemap), 0);
    c.map_b.assign(sizeof(kzx_bytemap), 0);
    c.pool.assign(1, '\x1c');
    c.optsets = {1, 0};
    // The 151 settings get distinct non-zero values: 1, 8, 15 and so on.
    for (uint32_t s = 0; s < 151; s++)
        c.config.settings[s] = s * 7 + 1;
    c.fset.filters = nullptr;
    if (name == "empty") {
        // nothing more
    } else if (name == "macs") {
        c.micro_a.assign(3, kzx_microtable {});
        c.micro_b.assign(3, kzx_microtable {});
        // Only micro_index 1 and 4 refer to the second and third entries; every other index stays
        // 0.
        c.config.micro_index[1] = 1;
        c.config.micro_index[4] = 2;
        filled(c.macs, 3, 16); // 30 bytes: pad before the mark
        filled(c.ports, 5, 17);
    } else if (name == "dynports") {
        c.dynports = {{101, 65537}, {102, 65538}, {103, 65539}};
        c.first_filter = {0, 1};
        c.filter_count = {0, 0};
        c.conn_vars = {0, 0};
        filled(c.ctrules, 4, 11);
    } else if (name == "preload") {
        // What an earlier compilation leaves for the next one to seed from: plain code,
        // a type definition's lexer, one application type with one port rule.
        c.ops = {{1, 0, 0, 0, 0}, {21, 1, 0, 5, 0}, {2, 1, 0, 7, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}};
        // The explicit length keeps the trailing NUL, which the const char* constructor would
        // drop.
        c.pool += std::string("http:type\0", 10);
        c.lex = {{55, 1}, {2, 0}, {55, 0}};
        c.regexes.assign(1, kzx_bpreg {});
        c.literals.assign(1, kzx_hpstring {});
        c.bytesets.assign(1, kzx_byteset {});
        c.bytesets[0].member[uint8_t {'a'}] = 1;
        c.first_filter = {1, 1};
        c.filter_count = {0, 0};
        c.conn_vars = {0, 2};
        kzx_ctrule r {};
        r.lo = r.hi = 80;
        r.ifmask = 0xffffffffu;
        r.flags = 4 | 2;
        r.type = 1;
        c.ctrules = {r};
        c.fset.type_first_rule[1] = 0;
    } else if (name == "tags") {
        c.fset.ntags = 3;
        // Tag 0 has 2 dense states of 5, 3 list words, 2 slots and 1 counter. Tag 2 has 1 dense
        // state of 9, 7, 4 and 3.
        make_tag(c, 0, 2, 5, 3, 2, 1);
        // tag 1: below the count, but no states: nothing is written for it
        make_tag(c, 2, 1, 9, 7, 4, 3);
        filled(c.ops, 9, 25);
        c.pool += std::string("abc\0GET \0", 9);
    } else if (name == "full" || name == "big") {
        fill(c.micro_a.data(), sizeof(kzx_microtable), 2);
        fill(c.micro_b.data(), sizeof(kzx_microtable), 3);
        filled(c.logpolicies, 2, 4);
        filled(c.first_filter, 3, 7);
        filled(c.filter_count, 3, 8);
        filled(c.conn_vars, 3, 9);
        c.globals.assign(4, 0);
        filled(c.ctrules, 5, 11);
        c.dynports = {{7, 65537}};
        filled(c.ifconfig, 4, 13);
        filled(c.pfrules, 3, 14);
        filled(c.schedules, 2, 15);
        filled(c.macs, 5, 16);
        filled(c.ports, 7, 17);
        filled(c.ranges, 2, 18);
        filled(c.singles, 3, 19);
        filled(c.contexts, 3, 20);
        fill(c.map_a.data(), sizeof(kzx_bytemap), 21);
        fill(c.map_b.data(), sizeof(kzx_bytemap), 22);
        // The literal is split because a hex escape swallows following hex digits: "\x03abc" would
        // be one escape. The 17 bytes are "name\0" (5), "pattern\0" (8), 0x03 (1) and "abc" (3).
        c.pool += std::string("name\0pattern\0\x03"
                              "abc",
                              17);
        filled(c.events, 2, 23);
        filled(c.eventrules, 3, 24);
        // "big" sizes the instructions to mb MiB divided by the record size, so the default 50
        // gives 50 MiB of records. "full" uses 11.
        size_t nops = name == "big" ? static_cast<size_t>(mb) * 1024 * 1024 / sizeof(kzx_subop) : 11;
        filled(c.ops, nops, 25);
        filled(c.lex, 6, 26);
        filled(c.bytesets, 2, 27);
        filled(c.regexes, 1, 28);
        filled(c.literals, 2, 29);
        filled(c.filters, 4, 30);
        fill(&c.uri, sizeof c.uri, 31);
        // The reserved fields are zeroed again after the random fill.
        c.uri.reserved0 = 0;
        c.uri.reserved1 = c.uri.reserved2 = 0;
        c.fset.ntags = 2;
        make_tag(c, 1, 3, 12, 6, 5, 2);
        c.fset.debugflags = 5;
        // logband[0] is 0 and bands 1 to 8 are 3.
        for (int b = 0; b < 9; b++)
            c.fset.logband[b] = b ? 3 : 0;
    } else {
        return false;
    }
    c.link();
    return true;
}

int WriteConfigFile(const kzx_config &config, const std::string &path)
{
    // A failed open returns -2. A failed close turns any result, including success, into -1.
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp)
        return -2;
    int rc = kzx_write_filters(&config, fp);
    if (fclose(fp) != 0)
        rc = -1;
    return rc;
}

AlignedBuf::AlignedBuf(const std::string &bytes) : AlignedBuf(bytes.data(), bytes.size()) {}

AlignedBuf::AlignedBuf(const void *p, size_t n) : size(n)
{
    // Exactly n bytes (glibc's malloc aligns to 16), so a read past the end is caught by
    // the address sanitizer.
    data = static_cast<uint8_t *>(malloc(n ? n : 1));
    if (n)
        memcpy(data, p, n);
}

AlignedBuf::~AlignedBuf() { free(data); }

std::string Unscrambled(const std::string &file, const uint32_t key[9])
{
    std::string out = file;
    // Only bytes after the fixed config record and the mark are changed, and the final 4 bytes are
    // left out. A file no longer than the header comes back unchanged.
    const size_t start = sizeof(kzx_config) + sizeof(kzx_mark);
    if (out.size() > start) {
        kzx_scrambler sc;
        kzx_scrambler_init(&sc, key);
        kzx_unscramble(&sc, reinterpret_cast<uint8_t *>(&out[start]), out.size() - start - 4);
    }
    return out;
}

std::string Rescrambled(const std::string &plain, const uint32_t key[9])
{
    // Uses the same range as Unscrambled, but scrambles instead of unscrambling.
    std::string out = plain;
    const size_t start = sizeof(kzx_config) + sizeof(kzx_mark);
    if (out.size() > start) {
        kzx_scrambler sc;
        kzx_scrambler_init(&sc, key);
        kzx_scramble(&sc, reinterpret_cast<uint8_t *>(&out[start]), out.size() - start - 4);
    }
    return out;
}
