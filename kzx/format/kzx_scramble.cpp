// The running-key scrambler of the compiled filter file and the table sizes of a tag.
#include "kzx_format.h"

#include <cstring>

extern "C" {

int kzx_debug = 0;

void kzx_scrambler_init(kzx_scrambler *s, const uint32_t key[9])
{
    memcpy(s->key, key, sizeof s->key);
    s->k = 0;
    s->i = 0;
}

// Per byte p: k += key[i]; out = p ^ (k mod 256); k += p; i = (i + 1) mod 9.
void kzx_scramble(kzx_scrambler *s, uint8_t *data, size_t n)
{
    uint32_t k = s->k, i = s->i;
    for (size_t j = 0; j < n; j++) {
        k += s->key[i];
        uint8_t p = data[j];
        data[j] = static_cast<uint8_t>(p ^ (k & 0xff));
        k += p;
        if (++i == 9)
            i = 0;
    }
    s->k = k;
    s->i = i;
}

void kzx_unscramble(kzx_scrambler *s, uint8_t *data, size_t n)
{
    uint32_t k = s->k, i = s->i;
    size_t j = 0;
    // Up to the key's first word, then whole rounds of nine with the key in registers.
    for (; j < n && i != 0; j++) {
        k += s->key[i];
        uint8_t p = static_cast<uint8_t>(data[j] ^ (k & 0xff));
        data[j] = p;
        k += p;
        if (++i == 9)
            i = 0;
    }
    const uint32_t k0 = s->key[0], k1 = s->key[1], k2 = s->key[2], k3 = s->key[3], k4 = s->key[4], k5 = s->key[5],
                   k6 = s->key[6], k7 = s->key[7], k8 = s->key[8];
#define KZX_STEP(off, kw)                                                                                              \
    do {                                                                                                               \
        k += (kw);                                                                                                     \
        uint8_t p = static_cast<uint8_t>(d[off] ^ (k & 0xff));                                                         \
        d[off] = p;                                                                                                    \
        k += p;                                                                                                        \
    } while (0)
    for (; j + 9 <= n; j += 9) {
        uint8_t *d = data + j;
        KZX_STEP(0, k0);
        KZX_STEP(1, k1);
        KZX_STEP(2, k2);
        KZX_STEP(3, k3);
        KZX_STEP(4, k4);
        KZX_STEP(5, k5);
        KZX_STEP(6, k6);
        KZX_STEP(7, k7);
        KZX_STEP(8, k8);
    }
#undef KZX_STEP
    for (; j < n; j++) {
        k += s->key[i];
        uint8_t p = static_cast<uint8_t>(data[j] ^ (k & 0xff));
        data[j] = p;
        k += p;
        if (++i == 9)
            i = 0;
    }
    s->k = k;
    s->i = i;
}

// Dense rows, one-way index, one-way list, fail table, first-rule table, rule table,
// side table, counter table; 64-bit arithmetic so no count can wrap.
void kzx_tag_table_sizes(const kzx_tagauto *t, kzx_tagsizes *out)
{
    uint64_t slots = static_cast<uint64_t>(t->list_slots) + t->extra_slots + 1;
    out->bytes[0] = static_cast<uint64_t>(t->ndense) * 1024;
    out->bytes[1] = static_cast<uint64_t>(t->total_states) * 4;
    out->bytes[2] = static_cast<uint64_t>(t->nowlist) * 4;
    out->bytes[3] = static_cast<uint64_t>(t->nstates) * 4;
    out->bytes[4] = static_cast<uint64_t>(t->nstates) * 4;
    out->bytes[5] = slots * 32;
    out->bytes[6] = slots * 16;
    out->bytes[7] = (static_cast<uint64_t>(t->ncounters_m1) + 1) * 4;
    out->total = 0;
    for (uint64_t b : out->bytes)
        out->total += b;
}

} // extern "C"
