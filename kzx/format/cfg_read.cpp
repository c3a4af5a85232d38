// kzx_read_filters: verifies a compiled filter file in memory and turns the buffer into
// the data structure in place (pointer fix-up, no allocation). Every count is checked
// against the format and every extent against the buffer before it is used.
#include "kzx_format.h"

#include <cstring>

#include <openssl/evp.h>

namespace {

// Cursor over the buffer shared by record, block and hash. After ok turns false, every later
// record or block call returns null without reading, so a chain of calls can be checked once at
// the end.
struct Reader {
    uint8_t *base = nullptr;
    uint64_t size = 0; // bytes the records may occupy
    uint64_t pos = 0;
    EVP_MD_CTX *sha = nullptr;
    // While false, records are checked and advanced over but left out of the digest; this is used
    // for records 5 and 6.
    bool hashing = true;
    bool ok = true;
};

// A failed digest update makes the whole read fail. The result is ok after the update.
bool hash(Reader &r, uint64_t from, uint64_t len)
{
    if (r.hashing && len && EVP_DigestUpdate(r.sha, r.base + from, len) != 1)
        r.ok = false;
    return r.ok;
}

// Rounds up to the next multiple of 8: 13 becomes 16 and 16 stays 16.
uint64_t padded(uint64_t at) { return (at + 7) & ~static_cast<uint64_t>(7); }

// n records of size bytes at the current position, zeroed pad, then the mark of tag.
// Returns their address, or null when they do not fit or the mark is wrong.
void *record(Reader &r, uint64_t size, uint64_t n, uint32_t tag, bool vec)
{
    if (!r.ok)
        return nullptr;
    uint64_t start = r.pos;
    // size is at most 16416 and n a 32-bit count: no product can wrap.
    uint64_t end = start + size * n;
    uint64_t markat = padded(end);
    // The tests run in this order so r.size - markat is only computed once markat is known to be
    // at most r.size. For example, with pos 4352, size 12 and n 3, end is 4388 and markat is 4392,
    // so r.size must be at least 4400.
    if (end > r.size || markat > r.size || r.size - markat < sizeof(kzx_mark)) {
        r.ok = false;
        return nullptr;
    }
    if (kzx_debug) {
        if (vec)
            (void)fprintf(stderr, "vecread @%lx sz %d n=%d tag %d\n", static_cast<unsigned long>(start),
                          static_cast<int>(size), static_cast<int>(n), static_cast<int>(tag));
        else
            (void)fprintf(stderr, "ptrread @%lx sz %d tag %d\n", static_cast<unsigned long>(start),
                          static_cast<int>(size), static_cast<int>(tag));
        if (markat != end)
            (void)fprintf(stderr, "pad @%lx pad=%d\n", static_cast<unsigned long>(end), static_cast<int>(markat - end));
    }
    kzx_mark m;
    memcpy(&m, r.base + markat, sizeof m);
    if (kzx_debug)
        (void)fprintf(stderr, "check @%lx magic=%x tag=%d\n", static_cast<unsigned long>(markat), m.magic,
                      static_cast<int>(m.tag));
    // Both the magic and the expected tag number must match. A record of the right size but in the
    // wrong place fails here.
    if (m.magic != KZX_MAGIC || m.tag != tag) {
        if (kzx_debug)
            (void)fprintf(stderr, "structure integrity check failed at tag %d\n", static_cast<int>(tag));
        r.ok = false;
        return nullptr;
    }
    // The records, their pad and the mark all enter the digest. The pad bytes are not tested
    // against zero here.
    hash(r, start, markat + sizeof m - start);
    r.pos = markat + sizeof m;
    return r.ok ? r.base + start : nullptr;
}

// Unmarked bytes followed by zero pad (string pool, option blocks).
void *block(Reader &r, uint64_t len, bool with_pad)
{
    if (!r.ok)
        return nullptr;
    uint64_t start = r.pos;
    uint64_t end = start + len;
    uint64_t stop = with_pad ? padded(end) : end;
    if (end > r.size || stop > r.size) {
        r.ok = false;
        return nullptr;
    }
    hash(r, start, stop - start);
    r.pos = stop;
    return r.ok ? r.base + start : nullptr;
}

// A plain cast that keeps a null from record or block as null.
template <class T>
T *as(void *p)
{
    return static_cast<T *>(p);
}

} // namespace

extern "C" int kzx_read_filters_gen(size_t size, void *buffer, int mini)
{
    auto *buf = static_cast<uint8_t *>(buffer);
    // The buffer must be aligned to 8, since pointer fields are rebuilt to point into it and
    // records are read in place.
    if (!buf || reinterpret_cast<uintptr_t>(buf) % 8 != 0)
        return KZX_READ_BAD;
    // 1. The trailing magic of a full file, before anything is touched.
    uint32_t trailing = 0;
    // A full image must end in the magic before anything is changed. A mini image is checked for
    // its final magic by kzx_read_filters_mini after unscrambling.
    if (!mini) {
        if (size < 4)
            return KZX_READ_NOMAGIC;
        memcpy(&trailing, buf + size - 4, 4);
        if (trailing != KZX_MAGIC)
            return KZX_READ_NOMAGIC;
    }
    // There must be at least room for record 1 and its mark.
    if (size < sizeof(kzx_config) + sizeof(kzx_mark))
        return KZX_READ_BAD;
    // The key is fetched before the buffer is changed, so a missing key leaves the image as it
    // was.
    uint32_t key[9];
    if (kzx_key_get(key) != 0)
        return KZX_READ_BAD;

    Reader r;
    r.base = buf;
    // The records of a full file end where the trailing magic begins.
    r.size = mini ? size : size - 4;
    auto *cfg = reinterpret_cast<kzx_config *>(buf);

    // 2. The hash is computed with its own field zero.
    uint8_t saved[20];
    // The stored hash is put back only if digest set-up fails. On later failures the field is left
    // zero, and a completed digest is written over it at the end.
    memcpy(saved, cfg->header.hash, sizeof saved);
    memset(cfg->header.hash, 0, sizeof saved);
    r.sha = EVP_MD_CTX_new();
    if (!r.sha || EVP_DigestInit_ex(r.sha, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(r.sha);
        memcpy(cfg->header.hash, saved, sizeof saved);
        return KZX_READ_BAD;
    }

    // 3. Record 1.
    if (!record(r, sizeof(kzx_config), 1, 1, false)) {
        EVP_MD_CTX_free(r.sha);
        return KZX_READ_BAD;
    }

    // 4. Everything after it is plaintext from here on.
    kzx_scrambler sc;
    kzx_scrambler_init(&sc, key);
    // One scrambler state runs from here to the end of the buffer, so every later record is read
    // as plaintext. In a mini image this also makes the last four bytes the plain mini magic.
    kzx_unscramble(&sc, buf + r.pos, size - r.pos);

    // 5. Records 2 to 22, each count taken from a record read before it.
    do {
        // nmicro comes from record 1 and must be 1 to KZX_MAX_MICRO, which with 16416-byte tables
        // keeps size * n far from wrapping.
        if (cfg->nmicro < 1 || cfg->nmicro > KZX_MAX_MICRO) {
            r.ok = false;
            break;
        }
        cfg->micro_a = as<kzx_microtable>(record(r, sizeof(kzx_microtable), cfg->nmicro, 2, true));
        cfg->micro_b = as<kzx_microtable>(record(r, sizeof(kzx_microtable), cfg->nmicro, 3, true));
        cfg->logpolicies = as<kzx_logpolicy>(record(r, sizeof(kzx_logpolicy), cfg->nlogpolicies, 4, true));
        // Records 5 and 6 are checked but not hashed, matching the writer, which also writes them
        // with hashing off.
        r.hashing = false;
        auto *fs = as<kzx_fset>(record(r, sizeof(kzx_fset), 1, 5, false));
        auto *net = as<kzx_netcfg>(record(r, sizeof(kzx_netcfg), 1, 6, false));
        r.hashing = true;
        // fs and net are only dereferenced once both records have passed their bounds and mark
        // checks.
        if (!r.ok)
            break;
        cfg->fset = fs;
        cfg->netcfg = net;
        // ntags bounds the automaton loop over fs->tag and ntypes bounds records 7 to 9. The other
        // counts below are limited only by the buffer checks in record.
        if (fs->ntags < 0 || fs->ntags > KZX_NTAGS || fs->ntypes > KZX_MAX_APPTYPES) {
            r.ok = false;
            break;
        }
        fs->type_first_filter = as<uint32_t>(record(r, 4, fs->ntypes, 7, true));
        fs->type_filter_count = as<uint32_t>(record(r, 4, fs->ntypes, 8, true));
        fs->type_conn_vars = as<uint32_t>(record(r, 4, fs->ntypes, 9, true));
        fs->globals = as<uint32_t>(record(r, 4, fs->nglobals, 10, true));
        fs->ctrules = as<kzx_ctrule>(record(r, sizeof(kzx_ctrule), fs->nctrules, 11, true));
        fs->dynports = as<kzx_dynport>(record(r, sizeof(kzx_dynport), fs->ndynports, 12, true));
        static const uint64_t netsize[KZX_NET_NENTRIES] = {
            sizeof(kzx_ifconfig),  sizeof(kzx_pfrule),  sizeof(kzx_schedule), sizeof(kzx_mac),
            sizeof(kzx_portrange), sizeof(kzx_iprange), sizeof(kzx_iprange)};
        for (uint32_t e = 0; e < KZX_NET_NENTRIES; e++) {
            // The seven network records take tags 13 to 19, in kzx_netentry order, each with the
            // size from netsize and the count stored in record 6.
            net->entry[e].ptr = record(r, netsize[e], net->entry[e].count, 13 + e, true);
            net->entry[e].reserved = 0;
        }
        fs->contexts = as<kzx_context>(record(r, sizeof(kzx_context), fs->ncontexts, 20, true));
        fs->firstbyte_a = as<kzx_bytemap>(record(r, sizeof(kzx_bytemap), 1, 21, false));
        fs->firstbyte_b = as<kzx_bytemap>(record(r, sizeof(kzx_bytemap), 1, 22, false));
        fs->reserved3 = 0;
        if (!r.ok)
            break;

        // A mini image stops after record 22. Every later pointer is set to null and every count,
        // including ntags, to zero, so nothing points past the buffer; mini_len is not set.
        if (mini) {
            // 6. A mini image ends here; what lies behind it is not there.
            fs->noptsets = 0;
            fs->optsets = nullptr;
            fs->urioptions = nullptr;
            fs->pool = nullptr;
            fs->poolsize = 0;
            fs->events = nullptr;
            fs->nevents = 0;
            fs->eventrules = nullptr;
            fs->neventrules = 0;
            fs->ops = nullptr;
            fs->nops = 0;
            fs->lex = nullptr;
            fs->nlex = 0;
            fs->bytesets = nullptr;
            fs->nbytesets = 0;
            fs->regexes = nullptr;
            fs->nregexes = 0;
            fs->literals = nullptr;
            fs->nliterals = 0;
            fs->filters = nullptr;
            fs->nfilters = 0;
            fs->ntags = 0;
            EVP_MD_CTX_free(r.sha);
            return KZX_READ_OK;
        }

        // 7. Mini magic, string pool, option-set index, URI options, records 23 to 30.
        if (!block(r, 4, false))
            break;
        cfg->mini_len = static_cast<uint32_t>(r.pos);
        // The reader requires optbytes to be exactly KZX_OPTION_BYTES (122).
        if (fs->poolsize < 0 || fs->noptsets < 0 || fs->optbytes != KZX_OPTION_BYTES) {
            r.ok = false;
            break;
        }
        // The pool is padded, the 8-byte option-set entries keep alignment without pad, and the
        // 122 option bytes are padded to 128.
        fs->pool = as<char>(block(r, static_cast<uint64_t>(fs->poolsize), true));
        fs->optsets = as<uint32_t>(block(r, static_cast<uint64_t>(fs->noptsets) * 8, false));
        fs->urioptions = as<kzx_urioptions>(block(r, fs->optbytes, true));
        fs->events = as<uint32_t>(record(r, 4, fs->nevents, 23, true));
        fs->eventrules = as<kzx_eventrule>(record(r, sizeof(kzx_eventrule), fs->neventrules, 24, true));
        fs->ops = as<kzx_subop>(record(r, sizeof(kzx_subop), fs->nops, 25, true));
        fs->lex = as<kzx_symbol>(record(r, sizeof(kzx_symbol), fs->nlex, 26, true));
        fs->bytesets = as<kzx_byteset>(record(r, sizeof(kzx_byteset), fs->nbytesets, 27, true));
        fs->regexes = as<kzx_bpreg>(record(r, sizeof(kzx_bpreg), fs->nregexes, 28, true));
        fs->literals = as<kzx_hpstring>(record(r, sizeof(kzx_hpstring), fs->nliterals, 29, true));
        fs->filters = as<kzx_fltdef>(record(r, sizeof(kzx_fltdef), fs->nfilters, 30, true));
        if (!r.ok)
            break;

        // 8. Automaton tables, back to back, for every tag that has states.
        for (int t = 0; t < fs->ntags && r.ok; t++) {
            kzx_tagauto &ta = fs->tag[t];
            if (ta.nstates == 0)
                continue;
            kzx_tagsizes sz;
            kzx_tag_table_sizes(&ta, &sz);
            // The cursor is never past r.size at this point, so the remaining-room test cannot
            // wrap.
            if (sz.total > r.size - r.pos) {
                r.ok = false;
                break;
            }
            // The eight tables lie back to back with no marks or pad between them, at the offsets
            // given by kzx_tag_table_sizes. The writer uses the same sizes, and this is the only
            // thing that keeps the two in step.
            uint8_t *p = buf + r.pos;
            ta.dense = reinterpret_cast<uint32_t *>(p);
            p += sz.bytes[0];
            ta.owindex = reinterpret_cast<uint32_t *>(p);
            p += sz.bytes[1];
            ta.owlist = reinterpret_cast<uint32_t *>(p);
            p += sz.bytes[2];
            ta.fail = reinterpret_cast<uint32_t *>(p);
            p += sz.bytes[3];
            ta.firstrule = reinterpret_cast<uint32_t *>(p);
            p += sz.bytes[4];
            ta.rules = reinterpret_cast<kzx_rule *>(p);
            p += sz.bytes[5];
            ta.side = p;
            p += sz.bytes[6];
            ta.counters = reinterpret_cast<uint32_t *>(p);
            // The tables are hashed like the records, and the next tag's tables start right after
            // them.
            hash(r, r.pos, sz.total);
            r.pos += sz.total;
        }
    } while (false);

    // 9. The hash of the plaintext must be the one in the header.
    bool good = r.ok;
    if (good) {
        uint8_t md[EVP_MAX_MD_SIZE];
        unsigned int mdlen = 0;
        good = EVP_DigestFinal_ex(r.sha, md, &mdlen) == 1 && mdlen == 20;
        if (good) {
            // The computed digest goes into the header before the compare, so on success the field
            // holds the same bytes it had on entry.
            memcpy(cfg->header.hash, md, 20);
            if (memcmp(md, saved, 20) != 0) {
                if (kzx_debug)
                    (void)fputs("HASH check failed", stderr);
                good = false;
            }
        }
    }
    EVP_MD_CTX_free(r.sha);
    return good ? KZX_READ_OK : KZX_READ_BAD;
}

extern "C" int kzx_read_filters(size_t size, void *buffer) { return kzx_read_filters_gen(size, buffer, 0); }

extern "C" int kzx_read_filters_mini(size_t size, void *buffer)
{
    int rc = kzx_read_filters_gen(size, buffer, 1);
    if (rc != KZX_READ_OK)
        return rc;
    uint32_t last;
    memcpy(&last, static_cast<uint8_t *>(buffer) + size - 4, 4);
    // The mini wrapper requires the last four bytes, now unscrambled, to be the magic; otherwise
    // it returns KZX_READ_NOMAGIC.
    return last == KZX_MAGIC ? KZX_READ_OK : KZX_READ_NOMAGIC;
}
