// kzx_write_filters: the compiled filter file, record by record, through one output
// routine that hashes the plaintext and scrambles what follows record 1.
#include "kzx_format.h"

#include <cstring>
#include <vector>

#include <openssl/evp.h>

namespace {

// Output state threaded through every write. tag numbers the marks in write order from 1, which
// must match the tags the reader expects. The 64 KiB buffer holds copies to scramble, since
// callers' data is const.
struct Writer {
    FILE *fp = nullptr;
    EVP_MD_CTX *sha = nullptr;
    bool hashing = false;
    bool scrambling = false;
    // The scrambler is set up on the first scrambled byte rather than when scrambling is turned
    // on.
    bool reset_pending = true;
    bool failed = false;
    kzx_scrambler sc {};
    uint32_t key[9] {};
    uint32_t tag = 1;
    uint64_t pos = 0; // relative to the start of the file
    std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
};

// Every byte of the file passes here: hashed while hashing is on, scrambled while
// scrambling is on, and a short write marks the whole file as failed.
void obfwrite(Writer &w, const void *data, size_t size, size_t n)
{
    // The plaintext is hashed before scrambling, which matches the reader, which hashes after
    // unscrambling.
    size_t total = size * n;
    const auto *p = static_cast<const uint8_t *>(data);
    if (w.hashing && total && EVP_DigestUpdate(w.sha, p, total) != 1)
        w.failed = true;
    size_t written = 0;
    if (!w.scrambling) {
        written = total ? fwrite(p, 1, total, w.fp) : 0;
    } else {
        if (w.reset_pending) {
            kzx_scrambler_init(&w.sc, w.key);
            w.reset_pending = false;
        }
        while (written < total) {
            // The data is scrambled in chunks of at most 65536 bytes through the scratch buffer.
            // The running scrambler state carries across chunks and calls.
            size_t chunk = total - written < w.buf.size() ? total - written : w.buf.size();
            memcpy(w.buf.data(), p + written, chunk);
            kzx_scramble(&w.sc, w.buf.data(), chunk);
            size_t put = fwrite(w.buf.data(), 1, chunk, w.fp);
            written += put;
            // A short write stops the loop; only what fwrite took is counted.
            if (put != chunk)
                break;
        }
    }
    // pos counts bytes from where kzx_write_filters began. The pad calls align to 8 from that
    // point, not from the stream's own offset.
    w.pos += written;
    if (written != total) {
        if (kzx_debug)
            (void)fprintf(stderr, "obfwrite %ld*%ld bytes, but only %ld was written\n", static_cast<long>(size),
                          static_cast<long>(n), static_cast<long>(written));
        w.failed = true;
    }
}

void pad(Writer &w)
{
    static const uint8_t zeros[8] = {0};
    // Pads with zeros to the next multiple of 8: at pos 4388, four zero bytes bring it to 4392.
    if (w.pos % 8)
        obfwrite(w, zeros, 1, 8 - w.pos % 8);
}

void mark(Writer &w)
{
    // Each mark takes the next tag, so every vecwrite or hand-written pad and mark below uses up
    // one number.
    kzx_mark m {KZX_MAGIC, w.tag++};
    obfwrite(w, &m, sizeof m, 1);
}

// n records (data may be null only when n is 0), pad, mark with the next tag.
void vecwrite(Writer &w, const void *data, size_t size, uint64_t n)
{
    // A null array with a non-zero count fails the file, but the pad and mark are still written so
    // later tags stay in step.
    if (n && !data)
        w.failed = true;
    else if (n)
        obfwrite(w, data, size, n);
    pad(w);
    mark(w);
}

// n zero records (global variable cells, side tables).
void zerowrite(Writer &w, size_t size, uint64_t n)
{
    static const uint8_t zeros[4096] = {0};
    uint64_t total = static_cast<uint64_t>(size) * n;
    // Stops as soon as the file has failed, leaving the rest unwritten.
    while (total && !w.failed) {
        size_t chunk = total < sizeof zeros ? static_cast<size_t>(total) : sizeof zeros;
        obfwrite(w, zeros, 1, chunk);
        total -= chunk;
    }
}

// The filter-set block as it goes into the file: pointers and reserved words zero.
kzx_fset clean_fset(const kzx_fset &in)
{
    // The counts and tables stored inline are kept, the magic is set, and every pointer and
    // reserved word is zeroed for the file copy. The caller's block is not touched.
    kzx_fset f;
    memcpy(&f, &in, sizeof f);
    f.magic = KZX_MAGIC;
    for (kzx_tagauto &t : f.tag) {
        t.dense = t.owindex = t.owlist = t.fail = t.firstrule = t.counters = nullptr;
        t.rules = nullptr;
        t.side = nullptr;
        t.reserved0 = t.reserved1 = 0;
    }
    f.type_first_filter = f.type_filter_count = f.type_conn_vars = f.globals = nullptr;
    f.ctrules = nullptr;
    f.dynports = nullptr;
    f.filters = nullptr;
    f.pool = nullptr;
    f.optsets = nullptr;
    f.urioptions = nullptr;
    f.events = nullptr;
    f.eventrules = nullptr;
    f.lex = nullptr;
    f.ops = nullptr;
    f.bytesets = nullptr;
    f.regexes = nullptr;
    f.literals = nullptr;
    f.contexts = nullptr;
    f.firstbyte_a = f.firstbyte_b = nullptr;
    f.reserved0 = f.reserved1 = f.reserved2 = f.reserved4 = f.reserved5 = 0;
    f.reserved3 = 0;
    memset(f.reserved6, 0, sizeof f.reserved6);
    f.reserved7 = f.reserved8 = f.reserved9 = f.reserved10 = f.reserved11 = f.reserved12 = f.reserved13 = 0;
    f.reserved14 = 0;
    return f;
}

// Applies the reader's range checks on these counts ahead of writing, and also requires both micro
// tables to be present.
bool counts_valid(const kzx_config &c, const kzx_fset &f)
{
    return c.nmicro >= 1 && c.nmicro <= KZX_MAX_MICRO && f.ntags >= 0 && f.ntags <= KZX_NTAGS &&
           f.ntypes <= KZX_MAX_APPTYPES && f.poolsize >= 0 && f.noptsets >= 0 &&
           (f.optbytes == KZX_OPTION_BYTES || (f.optbytes == 0 && !f.urioptions)) && c.micro_a && c.micro_b;
}

} // namespace

extern "C" int kzx_write_filters(const kzx_config *config, FILE *stream)
{
    if (!config || !stream || !config->fset || !config->netcfg) {
        (void)fprintf(stderr, "kzx_write_filters: incomplete configuration\n");
        return -1;
    }
    const kzx_fset &fs = *config->fset;
    const kzx_netcfg &net = *config->netcfg;
    if (!counts_valid(*config, fs)) {
        (void)fprintf(stderr, "kzx_write_filters: configuration counts outside the format\n");
        return -1;
    }
    Writer w;
    w.fp = stream;
    // The header says kzx_key_get has already printed a message on failure.
    if (kzx_key_get(w.key) != 0)
        return -1;
    // The header is rewritten at this offset at the end. A negative ftell is taken as 0; on a
    // stream that cannot seek, the final fseek fails and the result is -1.
    long base = ftell(stream);
    if (base < 0)
        base = 0;

    // 1. SHA-1 set-up; a failure fails the file, since no reader could accept it.
    w.sha = EVP_MD_CTX_new();
    if (!w.sha || EVP_DigestInit_ex(w.sha, EVP_sha1(), nullptr) != 1) {
        if (kzx_debug)
            (void)fputs("failed to initialize sha\n", stderr);
        EVP_MD_CTX_free(w.sha);
        return -1;
    }

    // 2. Record 1 as written: header filled, pointers and reserved words zero.
    kzx_config head;
    // Record 1 as stored: this build's revision and version, a zero hash while the digest runs,
    // and no pointers.
    memcpy(&head, config, sizeof head);
    head.header.revision = KZX_REVISION;
    head.header.reserved0 = 0;
    head.header.version[0] = KZX_VERSION_MAJOR;
    head.header.version[1] = KZX_VERSION_MINOR;
    head.header.version[2] = KZX_VERSION_PATCH;
    head.header.version[3] = KZX_VERSION_BUILD;
    head.header.reserved1 = 0;
    memset(head.header.hash, 0, sizeof head.header.hash);
    head.micro_a = head.micro_b = nullptr;
    head.logpolicies = nullptr;
    head.netcfg = nullptr;
    head.fset = nullptr;
    head.reserved0 = head.reserved1 = 0;
    memset(head.reserved2, 0, sizeof head.reserved2);

    // 3. Hashed, not scrambled.
    w.hashing = true;
    // Tag 1: 4344 bytes, needing no pad, then its mark, all plain and hashed.
    vecwrite(w, &head, sizeof head, 1);

    // 4. Everything after record 1's mark is scrambled.
    w.scrambling = true;
    // Scrambling starts with the first byte of record 2.
    w.reset_pending = true;
    vecwrite(w, config->micro_a, sizeof(kzx_microtable), config->nmicro);
    vecwrite(w, config->micro_b, sizeof(kzx_microtable), config->nmicro);
    vecwrite(w, config->logpolicies, sizeof(kzx_logpolicy), config->nlogpolicies);
    // Records 5 and 6 are written without hashing, matching the reader.
    w.hashing = false;
    kzx_fset fclean = clean_fset(fs);
    vecwrite(w, &fclean, sizeof fclean, 1);
    kzx_netcfg nclean;
    memset(&nclean, 0, sizeof nclean);
    // Only the seven counts go into record 6; the reader rebuilds the pointers.
    for (int e = 0; e < KZX_NET_NENTRIES; e++)
        nclean.entry[e].count = net.entry[e].count;
    vecwrite(w, &nclean, sizeof nclean, 1);
    w.hashing = true;
    vecwrite(w, fs.type_first_filter, 4, fs.ntypes);
    vecwrite(w, fs.type_filter_count, 4, fs.ntypes);
    vecwrite(w, fs.type_conn_vars, 4, fs.ntypes);
    // Record 10 is written as fs.nglobals zero cells whatever fs.globals holds. zerowrite has no
    // mark, so the pad and mark follow by hand.
    zerowrite(w, 4, fs.nglobals); // global variable cells start zero
    pad(w);
    mark(w);
    vecwrite(w, fs.ctrules, sizeof(kzx_ctrule), fs.nctrules);
    vecwrite(w, fs.dynports, sizeof(kzx_dynport), fs.ndynports);
    static const size_t netsize[KZX_NET_NENTRIES] = {sizeof(kzx_ifconfig), sizeof(kzx_pfrule),    sizeof(kzx_schedule),
                                                     sizeof(kzx_mac),      sizeof(kzx_portrange), sizeof(kzx_iprange),
                                                     sizeof(kzx_iprange)};
    for (int e = 0; e < KZX_NET_NENTRIES; e++)
        vecwrite(w, net.entry[e].ptr, netsize[e], net.entry[e].count);
    vecwrite(w, fs.contexts, sizeof(kzx_context), fs.ncontexts);
    // Records 21 and 22: a null map is written as 8192 zero bytes, and the size is already a
    // multiple of 8, so pad adds nothing.
    for (kzx_bytemap *map : {fs.firstbyte_a, fs.firstbyte_b}) {
        if (map)
            obfwrite(w, map, sizeof(kzx_bytemap), 1);
        else
            zerowrite(w, sizeof(kzx_bytemap), 1);
        pad(w);
        mark(w);
    }

    // 5. Mini magic, string pool, option-set index, URI options.
    uint32_t magic = KZX_MAGIC;
    // The mini magic is four unmarked bytes, scrambled and hashed. The pool follows it with no pad
    // between, as the reader expects.
    obfwrite(w, &magic, 4, 1);
    if (fs.poolsize > 0) {
        if (fs.pool)
            obfwrite(w, fs.pool, 1, static_cast<size_t>(fs.poolsize));
        else
            w.failed = true;
    }
    pad(w);
    // Two words per option set, with no pad before the option block, which the pad below takes
    // from 122 to 128 bytes.
    if (fs.noptsets > 0) {
        if (fs.optsets)
            obfwrite(w, fs.optsets, 8, static_cast<size_t>(fs.noptsets));
        else
            w.failed = true;
    }
    if (fs.optbytes) {
        if (fs.urioptions)
            obfwrite(w, fs.urioptions, 1, fs.optbytes);
        else
            w.failed = true;
    }
    pad(w);

    // 6. Records 23 to 30.
    vecwrite(w, fs.events, 4, fs.nevents);
    vecwrite(w, fs.eventrules, sizeof(kzx_eventrule), fs.neventrules);
    vecwrite(w, fs.ops, sizeof(kzx_subop), fs.nops);
    vecwrite(w, fs.lex, sizeof(kzx_symbol), fs.nlex);
    vecwrite(w, fs.bytesets, sizeof(kzx_byteset), fs.nbytesets);
    vecwrite(w, fs.regexes, sizeof(kzx_bpreg), fs.nregexes);
    vecwrite(w, fs.literals, sizeof(kzx_hpstring), fs.nliterals);
    vecwrite(w, fs.filters, sizeof(kzx_fltdef), fs.nfilters);

    // 7. The automaton tables of every tag that has states, back to back.
    for (int t = 0; t < fs.ntags; t++) {
        const kzx_tagauto &ta = fs.tag[t];
        if (ta.nstates == 0)
            continue;
        kzx_tagsizes sz;
        kzx_tag_table_sizes(&ta, &sz);
        const void *tables[8] = {ta.dense,     ta.owindex, ta.owlist, ta.fail,
                                 ta.firstrule, ta.rules,   nullptr,   ta.counters};
        for (int i = 0; i < 8; i++) {
            if (i == 6)
                zerowrite(w, 1, sz.bytes[i]);
            else if (sz.bytes[i] && !tables[i])
                w.failed = true;
            else if (sz.bytes[i])
                obfwrite(w, tables[i], 1, static_cast<size_t>(sz.bytes[i]));
        }
    }

    // 8. The trailing magic, plain and unhashed.
    w.hashing = false;
    w.scrambling = false;
    obfwrite(w, &magic, 4, 1);

    // 9. The hash into the header, rewritten in place.
    unsigned int mdlen = 0;
    uint8_t md[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(w.sha, md, &mdlen) != 1 || mdlen != 20) {
        if (kzx_debug)
            (void)fputs("failed to finalize sha\n", stderr);
        w.failed = true;
    } else {
        memcpy(head.header.hash, md, 20);
        if (kzx_debug)
            (void)fprintf(stderr, "hash: %02x%02x%02x%02x\n", md[0], md[1], md[2], md[3]);
        // Only the 48-byte header at base is rewritten, now holding the hash. The stream is then
        // returned to its end.
        if (fseek(stream, base, SEEK_SET) != 0 || fwrite(&head.header, sizeof head.header, 1, stream) != 1 ||
            fseek(stream, 0, SEEK_END) != 0)
            w.failed = true;
    }
    EVP_MD_CTX_free(w.sha);
    if (fflush(stream) != 0)
        w.failed = true;
    // -1 covers any failure: a short write, a null table, a digest error or a failed seek or
    // flush, even when most of the file was written.
    return w.failed ? -1 : 0;
}
