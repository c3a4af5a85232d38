// The compiled filter file: writer, in-place reader and the independent checker.
#include <cjson/cJSON.h>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include "kz_test_env.h"
#include "kzx_format.h"
#include "kzx_testcfg.h"
#include "kzx_testutil.h"

namespace {

struct Json {
    explicit Json(const std::string &text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    cJSON *root;
    cJSON *at(const char *name) const { return cJSON_GetObjectItemCaseSensitive(root, name); }
};

double num(const cJSON *obj, const char *name)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return v ? v->valuedouble : -1;
}

class KzxFormat : public ::testing::Test {
protected:
    // Key and directory are fetched once per test: `key` feeds Unscrambled and Rescrambled in the
    // tamper tests, and each test writes its files under its own fresh temporary directory.
    void SetUp() override
    {
        KzxTestRoot();
        KzxDevKey(key);
        dir = KzxTempDir("kzxfmt");
    }
    // Writes a named case and returns the file's bytes.
    std::string Write(const std::string &name, const std::string &file)
    {
        // EXPECT rather than ASSERT, so a failed build or write is recorded and the test goes on
        // with whatever bytes are on disk; reading the file back means later comparisons see
        // exactly what the writer produced.
        TestConfig c;
        EXPECT_TRUE(BuildTestConfig(name, c));
        EXPECT_EQ(0, WriteConfigFile(c.config, dir + "/" + file));
        return KzReadFile(dir + "/" + file);
    }
    // Nine 32-bit words, the same count that kzx_key_parse fills from a key line.
    uint32_t key[9];
    std::string dir;
};

// Offsets of the records a good read finds, as (offset, length) of hashed items.
struct Item {
    // Label printed when a tampered byte of this item is not caught.
    const char *what;
    size_t off, len;
};

// Reads the file in place, then turns each pointer the read resolved back into an offset from the
// buffer start, so the same offsets can be patched in the unscrambled copy. The two leading items
// sit at fixed offsets: settings at 56 for 4096 bytes ends at 4152, where the 132-byte micro index
// begins.
std::vector<Item> HashedItems(const std::string &file)
{
    AlignedBuf b(file);
    // The read rewrites the buffer in place, so every pointer in cfg points into b.data; that is
    // why off() subtracts b.data, and b must live until the last add.
    EXPECT_EQ(0, kzx_read_filters(b.size, b.data));
    auto *cfg = reinterpret_cast<kzx_config *>(b.data);
    const kzx_fset *fs = cfg->fset;
    auto off = [&](const void *p) { return static_cast<size_t>(static_cast<const uint8_t *>(p) - b.data); };
    std::vector<Item> items = {{"settings", 56, 4096}, {"micro index", 4152, 132}};
    // Sections that are absent (null pointer) or empty (zero length) are skipped, so only bytes
    // that really exist are tampered with later.
    auto add = [&](const char *what, const void *p, size_t n) {
        if (p && n)
            items.push_back({what, off(p), n});
    };
    add("micro A", cfg->micro_a, cfg->nmicro * sizeof(kzx_microtable));
    add("micro B", cfg->micro_b, cfg->nmicro * sizeof(kzx_microtable));
    add("log policies", cfg->logpolicies, cfg->nlogpolicies * sizeof(kzx_logpolicy));
    add("record 7", fs->type_first_filter, fs->ntypes * 4);
    add("record 9", fs->type_conn_vars, fs->ntypes * 4);
    add("globals", fs->globals, fs->nglobals * 4);
    add("ctrules", fs->ctrules, fs->nctrules * sizeof(kzx_ctrule));
    add("dynports", fs->dynports, fs->ndynports * sizeof(kzx_dynport));
    for (int e = 0; e < KZX_NET_NENTRIES; e++)
        add("network record", cfg->netcfg->entry[e].ptr, cfg->netcfg->entry[e].count * 4);
    add("contexts", fs->contexts, fs->ncontexts * sizeof(kzx_context));
    add("map A", fs->firstbyte_a, sizeof(kzx_bytemap));
    add("map B", fs->firstbyte_b, sizeof(kzx_bytemap));
    // The mini magic is the last 4 bytes of the mini prefix, which ends at mini_len.
    add("mini magic", b.data + cfg->mini_len - 4, 4);
    add("pool", fs->pool, static_cast<size_t>(fs->poolsize));
    add("option sets", fs->optsets, static_cast<size_t>(fs->noptsets) * 8);
    add("uri options", fs->urioptions, KZX_OPTION_BYTES);
    add("events", fs->events, fs->nevents * 4);
    add("event rules", fs->eventrules, fs->neventrules * 32);
    add("instructions", fs->ops, fs->nops * sizeof(kzx_subop));
    add("lexer", fs->lex, fs->nlex * 8);
    add("byte sets", fs->bytesets, fs->nbytesets * 256);
    add("regexes", fs->regexes, fs->nregexes * sizeof(kzx_bpreg));
    add("literals", fs->literals, fs->nliterals * sizeof(kzx_hpstring));
    add("filters", fs->filters, fs->nfilters * sizeof(kzx_fltdef));
    // Only tags with states contribute. Their tables start at dense when present, otherwise at
    // owindex, and kzx_tag_table_sizes gives the total span.
    for (int t = 0; t < fs->ntags; t++)
        if (fs->tag[t].nstates) {
            kzx_tagsizes sz;
            kzx_tag_table_sizes(&fs->tag[t], &sz);
            add("tag tables", fs->tag[t].dense ? static_cast<const void *>(fs->tag[t].dense) : fs->tag[t].owindex,
                sz.total);
        }
    return items;
}

// Where a good read finds record 5.
size_t FsetOffset(const std::string &file)
{
    // A fresh copy is read so the offset can be applied to an unscrambled string that never went
    // through the reader.
    AlignedBuf b(file);
    EXPECT_EQ(0, kzx_read_filters(b.size, b.data));
    return static_cast<size_t>(reinterpret_cast<uint8_t *>(reinterpret_cast<kzx_config *>(b.data)->fset) - b.data);
}

class KzxFormatCase : public KzxFormat, public ::testing::WithParamInterface<const char *> {};

// Checks that the written bytes are the same across writes and processes, that every resolved
// pointer lands inside the buffer, and that the checker's layout report matches, with per-case
// checks for macs, tags and dynports.
TEST_P(KzxFormatCase, ReadsBackWithHashPassesTheCheckerAndIsTheSameInAnotherProcess)
{
    const std::string name = GetParam();
    std::string bytes = Write(name, name + ".xwf");
    // Written again from the same configuration, and by another process from its own.
    EXPECT_EQ(bytes, Write(name, name + ".again.xwf"));
    ProcResult other = RunProc({KzToolPath("kzx_mkcfg"), name, dir + "/" + name + ".other.xwf"});
    ASSERT_EQ(0, other.status) << other.err;
    EXPECT_EQ(bytes, KzReadFile(dir + "/" + name + ".other.xwf"));

    AlignedBuf b(bytes);
    ASSERT_EQ(0, kzx_read_filters(b.size, b.data));
    auto *cfg = reinterpret_cast<kzx_config *>(b.data);
    // Null counts as inside so optional sections pass; the two required blocks are separately
    // asserted to be non-null.
    auto inside = [&](const void *p) {
        return p == nullptr || (p >= static_cast<void *>(b.data) && p < static_cast<void *>(b.data + b.size));
    };
    ASSERT_TRUE(inside(cfg->fset) && cfg->fset);
    ASSERT_TRUE(inside(cfg->netcfg) && cfg->netcfg);
    EXPECT_TRUE(inside(cfg->micro_a) && inside(cfg->micro_b) && inside(cfg->fset->pool) && inside(cfg->fset->ops));
    EXPECT_EQ(KZX_MAGIC, cfg->fset->magic);
    EXPECT_EQ(0x1c, cfg->fset->pool[0]);
    EXPECT_EQ(1, cfg->fset->noptsets);
    EXPECT_EQ(1u, cfg->fset->optsets[0]);
    EXPECT_EQ(0u, cfg->fset->optsets[1]);

    // The cases' automaton tables are filler: the layout is what is checked here.
    ProcResult chk = RunChecker(dir + "/" + name + ".xwf", {"--layout-only"});
    ASSERT_EQ(0, chk.status) << chk.out << chk.err;
    Json js(chk.out);
    ASSERT_TRUE(js.root) << chk.out;
    const cJSON *records = js.at("records");
    // The checker reports exactly 30 records, tagged 1 to 30 in file order.
    ASSERT_EQ(30, cJSON_GetArraySize(records));
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(i + 1, num(cJSON_GetArrayItem(records, i), "tag"));
    // The mini magic sits at mini_len - 4 and the trailing magic occupies the file's last 4 bytes.
    EXPECT_EQ(cfg->mini_len - 4, num(js.root, "mini_magic"));
    EXPECT_EQ(static_cast<double>(bytes.size() - 4), num(js.root, "trailing_magic"));

    if (name == "macs") {
        // Three 10-byte entries, then two pad bytes before the mark.
        const cJSON *r16 = cJSON_GetArrayItem(records, 15);
        EXPECT_EQ(3, num(r16, "count"));
        EXPECT_EQ(32, num(r16, "mark") - num(r16, "offset"));
        EXPECT_EQ(3u, cfg->netcfg->entry[KZX_NET_MACS].count);
        TestConfig c;
        BuildTestConfig("macs", c);
        // 30 bytes, the three 10-byte entries, compared against what the case builder produced.
        EXPECT_EQ(0, memcmp(cfg->netcfg->entry[KZX_NET_MACS].ptr, c.macs.data(), 30));
    }
    if (name == "tags") {
        // Tag 1 lies below the tag count but has no states: nothing is written for it.
        const cJSON *tags = js.at("tags");
        // Only tags 0 and 2 appear in the checker's list.
        ASSERT_EQ(2, cJSON_GetArraySize(tags));
        EXPECT_EQ(0, num(cJSON_GetArrayItem(tags, 0), "tag"));
        EXPECT_EQ(2, num(cJSON_GetArrayItem(tags, 1), "tag"));
        TestConfig c;
        BuildTestConfig("tags", c);
        const kzx_tagauto &t2 = cfg->fset->tag[2];
        // Tag 2's fail table (9 words) and counters (4 words) must equal builder tables 3 and 7.
        EXPECT_EQ(0, memcmp(t2.fail, c.tagtables[2][3].data(), 9 * 4));
        EXPECT_EQ(0, memcmp(t2.counters, c.tagtables[2][7].data(), 4 * 4));
        EXPECT_EQ(nullptr, cfg->fset->tag[1].dense);
        // Tag 2's tables end exactly 4 bytes before the end of the file, so they are the last data
        // before the trailing magic.
        EXPECT_EQ(static_cast<double>(bytes.size() - 4),
                  num(cJSON_GetArrayItem(tags, 1), "offset") + num(cJSON_GetArrayItem(tags, 1), "bytes"));
    }
    if (name == "dynports") {
        // The count is the number of pairs, 8 bytes each.
        const cJSON *r12 = cJSON_GetArrayItem(records, 11);
        EXPECT_EQ(3, num(r12, "count"));
        EXPECT_EQ(8, num(r12, "size"));
        ASSERT_EQ(3u, cfg->fset->ndynports);
        EXPECT_EQ(103u, cfg->fset->dynports[2].kzm_id);
        // 65539 needs more than 16 bits, so the port survives the round trip at full width.
        EXPECT_EQ(65539u, cfg->fset->dynports[2].port);
    }
}

// Each instance is named after its case string.
INSTANTIATE_TEST_SUITE_P(Cases, KzxFormatCase, ::testing::Values("empty", "macs", "tags", "dynports", "full"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// Pointers and reserved words of records 1, 5 and 6 never reach the file: the bytes do
// not depend on where the structures lie or what their reserved words hold.
TEST_F(KzxFormat, PointerAndReservedFieldsAreWrittenZero)
{
    std::string clean = Write("full", "clean.xwf");
    TestConfig c;
    BuildTestConfig("full", c);
    // Raw byte view of the caller's filter set; the listed offsets are overwritten with 0x5a, and
    // the file must still match the clean one byte for byte.
    auto *fs = reinterpret_cast<uint8_t *>(&c.fset);
    for (size_t off : {1804u, 1836u, 2888u, 2900u, 2980u, 3100u, 3148u})
        fs[off] = 0x5a;
    c.fset.tag[1].reserved0 = c.fset.tag[1].reserved1 = 0x77;
    // Tag 5 has no states, so this non-null dense pointer must be neither written nor followed.
    c.fset.tag[5].dense = reinterpret_cast<uint32_t *>(&c); // a tag without states
    c.net.entry[3].reserved = 0x1234;
    c.config.reserved0 = 9;
    memset(c.config.reserved2, 0xee, sizeof c.config.reserved2);
    c.config.header.reserved0 = 3;
    ASSERT_EQ(0, WriteConfigFile(c.config, dir + "/dirty.xwf"));
    EXPECT_EQ(clean, KzReadFile(dir + "/dirty.xwf"));
    // The owner's structures are left as they were.
    EXPECT_EQ(0x5a, fs[3148]);
    EXPECT_EQ(&c.fset, c.config.fset);

    // The file is decoded with the test key and the filter set is copied from the offset a good
    // read reports, so the fields can be inspected as stored, before any resolution.
    std::string plain = Unscrambled(clean, key);
    const size_t fset_at = FsetOffset(clean);
    kzx_fset f;
    memcpy(&f, plain.data() + fset_at, sizeof f);
    EXPECT_EQ(KZX_MAGIC, f.magic);
    EXPECT_EQ(nullptr, f.pool);
    EXPECT_EQ(nullptr, f.ops);
    EXPECT_EQ(nullptr, f.tag[1].fail);
    EXPECT_EQ(nullptr, f.firstbyte_b);
    kzx_netcfg n;
    // The network block starts 8 bytes past the end of the filter-set structure; only its counts
    // are stored, with pointers and reserved words zero.
    memcpy(&n, plain.data() + fset_at + sizeof(kzx_fset) + 8, sizeof n);
    for (const kzx_netslice &e : n.entry) {
        EXPECT_EQ(nullptr, e.ptr);
        EXPECT_EQ(0u, e.reserved);
    }
    // The full case has 5 MAC entries.
    EXPECT_EQ(5u, n.entry[KZX_NET_MACS].count);
}

TEST_F(KzxFormat, MissingTrailingMagicIsRefusedBeforeAnythingIsTouched)
{
    std::string bytes = Write("full", "f.xwf");
    // Flipping the lowest bit of the last byte breaks the trailing magic.
    bytes[bytes.size() - 1] ^= 1;
    AlignedBuf b(bytes);
    // -28 is kept apart from the -1 that later checks return, and the memcmp shows the read left
    // the buffer unchanged.
    EXPECT_EQ(-28, kzx_read_filters(b.size, b.data));
    EXPECT_EQ(0, memcmp(b.data, bytes.data(), bytes.size()));
    // The checker accepts the good file and rejects the damaged one with a named message.
    ProcResult chk = RunChecker(dir + "/f.xwf", {"--layout-only"});
    EXPECT_EQ(0, chk.status);
    KzWriteFile(dir + "/bad.xwf", bytes);
    chk = RunChecker(dir + "/bad.xwf");
    EXPECT_EQ(1, chk.status);
    EXPECT_NE(std::string::npos, chk.out.find("no trailing magic"));
}

// A changed byte of any hashed item fails the read; records 5 and 6 are not hashed.
TEST_F(KzxFormat, EveryHashedItemIsSealedAndRecordsFiveAndSixAreNot)
{
    std::string bytes = Write("full", "f.xwf");
    // Tampering is done on the decoded bytes and then re-encoded, so only the chosen byte differs
    // once decoded.
    std::string plain = Unscrambled(bytes, key);
    std::vector<Item> items = HashedItems(bytes);
    // More than 25 items guards against a table that is empty or was cut short.
    ASSERT_GT(items.size(), 25u);
    for (const Item &it : items) {
        // For each item, the first, middle and last bytes are tried; for a 132-byte item those are
        // off, off + 66 and off + 131.
        for (size_t at : {it.off, it.off + it.len / 2, it.off + it.len - 1}) {
            std::string p = plain;
            p[at] = static_cast<char>(p[at] ^ 0x10);
            std::string tampered = Rescrambled(p, key);
            AlignedBuf b(tampered);
            EXPECT_EQ(-1, kzx_read_filters(b.size, b.data)) << it.what << " at " << at;
        }
    }
    // Reserved words of the filter-set and network blocks: unhashed, the read passes.
    const size_t fset_at = FsetOffset(bytes);
    // Bytes in the filter-set and network blocks whose change the read ignores (result 0) but the
    // checker reports, naming the structure and offset.
    for (size_t at : {fset_at + 3148, fset_at + 2888, fset_at + 8 + 112 + 28, fset_at + 3152 + 8 + 12}) {
        std::string p = plain;
        p[at] = static_cast<char>(p[at] ^ 0x40);
        std::string tampered = Rescrambled(p, key);
        AlignedBuf b(tampered);
        EXPECT_EQ(0, kzx_read_filters(b.size, b.data)) << "offset " << at;
        // ... and the checker, which wants them zero, names the byte.
        KzWriteFile(dir + "/t.xwf", tampered);
        ProcResult chk = RunChecker(dir + "/t.xwf");
        EXPECT_EQ(1, chk.status);
        EXPECT_TRUE(chk.out.find("kzx_fset +") != std::string::npos ||
                    chk.out.find("kzx_netcfg +") != std::string::npos)
            << chk.out;
    }
    // The checker catches a hashed change too.
    std::string p = plain;
    // The checker recomputes the digest itself, so a change in the last hashed item is reported as
    // a SHA-1 mismatch.
    p[items.back().off] ^= 1;
    KzWriteFile(dir + "/h.xwf", Rescrambled(p, key));
    ProcResult chk = RunChecker(dir + "/h.xwf");
    EXPECT_EQ(1, chk.status);
    EXPECT_NE(std::string::npos, chk.out.find("SHA-1 mismatch")) << chk.out;
}

TEST_F(KzxFormat, MiniImageIsThePrefixUpToTheMiniMagic)
{
    std::string bytes = Write("full", "f.xwf");
    AlignedBuf full(bytes);
    ASSERT_EQ(0, kzx_read_filters(full.size, full.data));
    // mini_len comes from a full read; the mini image is exactly that many leading bytes of the
    // file.
    uint32_t mini_len = reinterpret_cast<kzx_config *>(full.data)->mini_len;
    std::string mini = bytes.substr(0, mini_len);
    KzWriteFile(dir + "/m.xwf", mini);

    AlignedBuf m(mini);
    // The mini read resolves the network block, contexts and the second byte map, but leaves tags,
    // pool, instructions, filters, option sets and URI options empty.
    ASSERT_EQ(0, kzx_read_filters_mini(m.size, m.data));
    auto *cfg = reinterpret_cast<kzx_config *>(m.data);
    const kzx_fset *fs = cfg->fset;
    EXPECT_EQ(5u, cfg->netcfg->entry[KZX_NET_MACS].count);
    EXPECT_NE(nullptr, fs->contexts);
    EXPECT_NE(nullptr, fs->firstbyte_b);
    EXPECT_EQ(0, fs->ntags);
    EXPECT_EQ(nullptr, fs->pool);
    EXPECT_EQ(0, fs->poolsize);
    EXPECT_EQ(nullptr, fs->ops);
    EXPECT_EQ(0u, fs->nops);
    EXPECT_EQ(0u, fs->nfilters);
    EXPECT_EQ(0, fs->noptsets);
    EXPECT_EQ(nullptr, fs->urioptions);

    AlignedBuf m2(mini);
    // The full reader refuses the mini image with the same -28 as a damaged trailing magic.
    EXPECT_EQ(-28, kzx_read_filters(m2.size, m2.data));
    ProcResult chk = RunChecker(dir + "/m.xwf", {"--mini", "--layout-only"});
    EXPECT_EQ(0, chk.status) << chk.out;
    // One byte more or less is not a mini image.
    AlignedBuf shorter(mini.substr(0, mini.size() - 1));
    // Dropping the last byte moves the end away from the mini magic, so the mini read fails.
    EXPECT_NE(0, kzx_read_filters_mini(shorter.size, shorter.data));
}

// Cut at every 8-byte boundary, with and without a trailing magic put back: never a
// success, never a byte read outside the exact-size buffer (the sanitizer build checks).
TEST_F(KzxFormat, TruncationAtEveryBoundaryFailsInsideTheBuffer)
{
    // Thousands of buffers of the file's size: keep the heap from shrinking after each.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    std::string bytes = Write("full", "f.xwf");
    AlignedBuf full(bytes);
    ASSERT_EQ(0, kzx_read_filters(full.size, full.data));
    const uint32_t mini_len = reinterpret_cast<kzx_config *>(full.data)->mini_len;
    const std::string magic("\xac\xed\xfe\xac", 4);
    // Cuts run 0, 8, 16 and so on below the file size. Each prefix is tried with the full reader,
    // with magic appended, and with the mini reader.
    for (size_t cut = 0; cut < bytes.size(); cut += 8) {
        std::string prefix = bytes.substr(0, cut);
        AlignedBuf a(prefix);
        int rc = kzx_read_filters(a.size, a.data);
        EXPECT_TRUE(rc == -28 || rc == -1) << cut;
        // Appending the magic gets the prefix past the end-of-file check, so the -1 must come from
        // the later checks.
        std::string patched = prefix + magic;
        AlignedBuf b(patched);
        EXPECT_EQ(-1, kzx_read_filters(b.size, b.data)) << cut;
        AlignedBuf c(prefix);
        rc = kzx_read_filters_mini(c.size, c.data);
        // Only a cut equal to mini_len may succeed as a mini image; every other prefix must fail.
        if (cut == mini_len)
            EXPECT_EQ(0, rc);
        else
            EXPECT_TRUE(rc == -28 || rc == -1) << cut;
    }
}

// Counts beyond the format or the buffer fail the read; none makes it read or write
// outside the buffer.
TEST_F(KzxFormat, DamagedCountsFailWithoutLeavingTheBuffer)
{
    std::string bytes = Write("full", "f.xwf");
    std::string plain = Unscrambled(bytes, key);
    const size_t fset_at = FsetOffset(bytes);
    // Same placement as in the zero-fields test: the network block follows the filter set after 8
    // bytes.
    const size_t net_at = fset_at + sizeof(kzx_fset) + 8;
    struct Damage {
        size_t off;
        int width;
        uint32_t value;
    };
    // 4152 is where the micro index starts, as in HashedItems.
    std::vector<Damage> cases = {{4152, 4, 0},          {4152, 4, 33},         {4152, 4, 0xffffffff}, {4152, 4, 2},
                                 {4312, 4, 0xffffffff}, {4312, 4, 0x7fffffff}, {4312, 4, 3}};
    const size_t fset_counts[] = {1800, 1832, 1848, 2896, 2912, 2992, 3016, 3032, 3048, 3064, 3080, 3096, 3112, 3116};
    for (size_t f : fset_counts)
        for (uint32_t v : {0xffffffffu, 0x80000000u, 0x00ffffffu})
            cases.push_back({fset_at + f, 4, v});
    for (uint32_t v : {17u, 0xffffffffu, 0x7fffffffu})
        cases.push_back({fset_at + 4, 4, v});
    for (uint32_t v : {257u, 256u})
        cases.push_back({fset_at + 1800, 4, v});
    for (uint32_t v : {0xffffffffu, 0x7fffffffu, 1000000u})
        cases.push_back({fset_at + 2936, 4, v});
    for (uint32_t v : {0xffffu, 0x8000u, 2u})
        cases.push_back({fset_at + 2976, 2, v});
    for (uint32_t v : {0u, 121u, 123u})
        cases.push_back({fset_at + 2992, 4, v});
    // Each network entry is 16 bytes, and its count word sits at +8.
    for (int e = 0; e < KZX_NET_NENTRIES; e++)
        for (uint32_t v : {0xffffffffu, 0x10000000u})
            cases.push_back({net_at + 16 * e + 8, 4, v});
    // Tag 1's automaton shape: every count that sizes a table.
    const size_t tag1 = fset_at + 8 + 112;
    for (size_t f : {24u, 40u, 80u, 84u, 88u, 96u, 108u})
        for (uint32_t v : {0xffffffffu, 0x40000000u})
            cases.push_back({tag1 + f, 4, v});
    for (const Damage &d : cases) {
        std::string p = plain;
        // Width 2 writes only the first two bytes of the value in memory order.
        memcpy(&p[d.off], &d.value, static_cast<size_t>(d.width));
        std::string tampered = d.off < 4352 ? p : Rescrambled(p, key);
        AlignedBuf b(tampered);
        EXPECT_EQ(-1, kzx_read_filters(b.size, b.data)) << "offset " << d.off << " value " << d.value;
    }
}

TEST_F(KzxFormat, MisalignedBufferIsRefused)
{
    std::string bytes = Write("empty", "e.xwf");
    std::vector<uint8_t> room(bytes.size() + 16);
    uint8_t *p = room.data();
    // The buffer has 16 spare bytes and at most 7 steps are taken, so the copy stays within it
    // while starting 4 bytes off an 8-byte boundary.
    while (reinterpret_cast<uintptr_t>(p) % 8 != 4)
        p++;
    memcpy(p, bytes.data(), bytes.size());
    EXPECT_EQ(-1, kzx_read_filters(bytes.size(), p));
}

TEST_F(KzxFormat, WriterReportsShortWritesAndAMissingDigest)
{
    TestConfig c;
    BuildTestConfig("full", c);
    // Writes to /dev/full fail for lack of space, so the writer must return -1 instead of
    // reporting success.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(nullptr, full);
    EXPECT_EQ(-1, kzx_write_filters(&c.config, full));
    (void)fclose(full);

    // Without a SHA-1 implementation no file could ever be read: the write fails.
    const std::string conf = dir + "/null-provider.cnf";
    // This OpenSSL configuration activates only the null provider, so the tool run with it has no
    // SHA-1 and must exit 1 with the writer's -1 in its error output.
    KzWriteFile(conf, "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                      "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n");
    ProcResult r = RunProc({KzToolPath("kzx_mkcfg"), "full", dir + "/nosha.xwf"}, {"OPENSSL_CONF=" + conf});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("kzx_write_filters failed (-1)"));
}

TEST_F(KzxFormat, KeyLineParsing)
{
    uint32_t k[9];
    // Nine 8-digit hex words, separated by a space or a comma, in either letter case, with a
    // trailing newline allowed.
    EXPECT_EQ(0,
              kzx_key_parse("00000001 00000002,00000003 0000000a 0000000B 0000000c 0000000d 0000000e ffffffff\n", k));
    EXPECT_EQ(0xbu, k[4]);
    EXPECT_EQ(0xffffffffu, k[8]);
    // Rejected inputs: two words only, a 7-digit word, a 9-digit word, a non-hex digit, and text
    // after the ninth word.
    EXPECT_EQ(-1, kzx_key_parse("00000001 00000002", k));
    EXPECT_EQ(-1, kzx_key_parse("0000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008 00000009", k));
    EXPECT_EQ(-1, kzx_key_parse("000000010 0000002 00000003 00000004 00000005 00000006 00000007 00000008 00000009", k));
    EXPECT_EQ(-1, kzx_key_parse("00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008 0000000g", k));
    EXPECT_EQ(-1,
              kzx_key_parse("00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008 00000009 x", k));
}

} // namespace
