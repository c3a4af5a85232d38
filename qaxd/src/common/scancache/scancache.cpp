/*
 * Keeps four caches of scan outcomes keyed by a SHA-256 hash of the file name, policy id, change
 * and modify times, size, optional extra bytes, the VM configuration digest and, if the policy
 * asks, the USN. Each cache threads its entries through two red-black trees: one ordered by key
 * for lookups and duplicate checks, one by priority H for choosing what to evict. Inserting into a
 * full cache evicts the entry with the lowest H and raises the floor L to that H; new and
 * refreshed entries get H = L + cost, so costly and recently used outcomes outlive cheap idle
 * ones. scancache_add and scancache_get take a VM configuration and its policy, hash outside the
 * lock, then insert or look up under the cache's lock. Counters go to a statistics block attached
 * by scancache_cfgstats.
 */
#include "scancache.h"
#include "qaxd_lock.h"
#include "qaxd_log.h"
#include "scancache_policy.h"
#include <atomic>
#include <bsd/sys/tree.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <string>
#include <sys/time.h>

namespace {

// The SHA-256 digest size; hash_key fails unless the digest is exactly this long.
#define SCANCACHE_KEY_LEN 32

// One cached outcome: one allocation with both tree links embedded, plus its blob.
// Laid out so that a walk of either tree touches one cache line per entry: the key with
// its links, then the priority with its links.
struct alignas(64) cachenode {
    unsigned char key[SCANCACHE_KEY_LEN];
    RB_ENTRY(cachenode) key_link;
    uint32_t H;   // priority: L + cost at insertion or last hit
    uint32_t seq; // breaks ties of H: older first
    RB_ENTRY(cachenode) prio_link;
    // Absolute seconds: clock_now plus the policy's expiry, saturated in add_under.
    uint32_t expiry; // absolute seconds; stale once now is later
    uint32_t cost;   // milliseconds, as given when added
    // Byte count of blob, which the node owns and node_free releases.
    uint32_t blob_len;
    void *blob;
};
static_assert(sizeof(cachenode) == 128, "two cache lines per entry");

// Orders by H, then seq, so two entries are equal only when both match; RB_INSERT refuses such an
// equal, which lookup_locked relies on to retry with a new seq.
int prio_cmp(const cachenode *a, const cachenode *b)
{
    if (a->H != b->H)
        return a->H < b->H ? -1 : 1;
    if (a->seq != b->seq)
        return a->seq < b->seq ? -1 : 1;
    return 0;
}

// Byte-wise order of the keys, eight bytes at a time (big-endian loads keep the order).
int key_cmp(const cachenode *a, const cachenode *b)
{
    for (size_t i = 0; i < SCANCACHE_KEY_LEN; i += 8) {
        uint64_t x, y;
        memcpy(&x, a->key + i, 8);
        memcpy(&y, b->key + i, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Without the swap a little-endian load makes byte 7 the most significant, and word order
        // would no longer follow byte order.
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
#endif
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// Two trees over the same nodes: keys for lookup and duplicate detection, prio for finding the
// eviction victim with RB_MIN.
RB_HEAD(prio_tree, cachenode);
RB_HEAD(key_tree, cachenode);
// Generates the tree operations with internal linkage; the unused attribute keeps operations that
// are never called from raising warnings.
RB_GENERATE_INTERNAL(prio_tree, cachenode, prio_link, prio_cmp, static __attribute__((unused)))
RB_GENERATE_INTERNAL(key_tree, cachenode, key_link, key_cmp, static __attribute__((unused)))

struct ScanCache {
    prio_tree prio; // first entry = eviction victim
    key_tree keys;
    uint32_t L = 0; // inflation: the priority of the last evicted entry
    // Nodes held in both trees; raised only after both insertions succeed, lowered by node_unlink.
    uint32_t count = 0;
    // Count at which insert_locked evicts one entry first; set by resize_locked, where 0 means the
    // default.
    uint32_t capacity = SCANCACHE_DEFAULT_CAPACITY;
    // Next number for an insertion or refresh; unsigned, so it wraps to 0 after 2^32 uses.
    uint32_t seq = 0;
    // Guards the trees, L, count, capacity, seq and the stats pointer of this cache.
    LockMutex lock;
    scancache_stats *stats = nullptr; // in the states file once attached

    ScanCache()
    {
        RB_INIT(&prio);
        RB_INIT(&keys);
    }
};

// The four caches exist from library load and are never destroyed: a late caller during
// process exit still finds them.
ScanCache *g_caches = new ScanCache[SCANCACHE_TYPE_COUNT];

// Type 1 keeps its own configurations but shares type 0's entries.
ScanCache *cache_of(scancache_type_t type)
{
    // Type 1 maps to type 0, so AM-S adds, lookups and flushes use AM's trees and lock;
    // scancache_cfgstats indexes g_caches directly instead.
    return &g_caches[type == SCANCACHE_TYPE_AM_S ? scancache_type_t(SCANCACHE_TYPE_AM) : type];
}

// Bumped only while a statistics block is attached; every use sits under the cache's lock.
#define STAT(c, field)                                                                                                 \
    do {                                                                                                               \
        if ((c)->stats)                                                                                                \
            (c)->stats->field++;                                                                                       \
    } while (0)

// Test time source; while it is null clock_now reads the wall clock. Acquire pairs with the
// release store in internal_scancache_set_clock_for_test.
std::atomic<scancache_clock_fn> g_clock {nullptr};

scancache_time_s clock_now()
{
    scancache_clock_fn fn = g_clock.load(std::memory_order_acquire);
    if (fn)
        return fn();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Seconds truncated to 32 bits, the width of expiry and of the stamps.
    return scancache_time_s {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec)};
}

// Saturating add: L 4294967000 plus cost 1000 gives UINT32_MAX instead of wrapping to a small H
// that would make the entry the next victim.
uint32_t add_sat(uint32_t a, uint64_t b)
{
    uint64_t sum = static_cast<uint64_t>(a) + b;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

void node_free(cachenode *node)
{
    if (!node)
        return;
    free(node->blob);
    free(node);
}

// Caller holds the cache's lock.
void node_unlink(ScanCache *c, cachenode *node)
{
    RB_REMOVE(prio_tree, &c->prio, node);
    RB_REMOVE(key_tree, &c->keys, node);
    c->count--;
}

// Two lowercase hex digits and a space per byte, for debug logs: bytes 0x0a 0xff give "0a ff ".
std::string hex_pairs(const void *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 3);
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xf];
        out += ' ';
    }
    return out;
}

// One digest context per thread, reused for every key.
struct DigestContext {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

const EVP_MD *sha256()
{
    // Fetched once on the first call, with thread-safe static initialisation; a NULL result stays
    // NULL and makes every hash_key fail.
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// The key of one file version under one policy and VM configuration.
bool hash_key(const char *name, const scancache_policy_s *policy, const scancache_vmconfig_s *config,
              const _qaxd_file_attr_basic *attr, const void *extra, uint32_t extra_len, unsigned char *out)
{
    // Without a policy the key uses policy id 0 and no USN.
    uint32_t policy_id = policy ? policy->policy_id : 0;
    bool use_usn = policy && (policy->flags & SCANCACHE_POLICY_USE_USN);
    // Copied into 64-bit locals so each field is hashed as eight native-order bytes.
    uint64_t ctime = attr->change_time, mtime = attr->modify_time, size = attr->size, usn = attr->usn;
    // The hex dumps are built only when debug logging is on.
    if (qaxd_log_enabled(QAXD_LOG_DEBUG)) {
        std::string digest = config ? hex_pairs(config->digest, sizeof(config->digest)) : "";
        std::string extra_hex = extra ? hex_pairs(extra, extra_len) : "";
        QAXD_LOG(QAXD_LOG_DEBUG,
                 "hashing key policy_id=%d use_usn=%d ctime=%lu mtime=%lu size=%lu usn=%d digest=%s extra=%s",
                 static_cast<int>(policy_id), use_usn ? 1 : 0, static_cast<unsigned long>(ctime),
                 static_cast<unsigned long>(mtime), static_cast<unsigned long>(size), static_cast<int>(usn),
                 digest.c_str(), extra_hex.c_str());
    }
    static thread_local DigestContext dc;
    const EVP_MD *md = sha256();
    // EVP_DigestInit_ex2 resets the reused context for each key.
    if (!dc.ctx || !md || EVP_DigestInit_ex2(dc.ctx, md, nullptr) != 1)
        return false;
    unsigned int len = 0;
    // The order and presence of the parts define the key: the name without its terminator, extra
    // only when non-empty, the configuration digest only with a configuration, the USN only when
    // the policy asks. Changing any of this makes existing entries miss.
    bool ok = EVP_DigestUpdate(dc.ctx, name, strlen(name)) == 1 &&
              EVP_DigestUpdate(dc.ctx, &policy_id, sizeof(policy_id)) == 1 &&
              EVP_DigestUpdate(dc.ctx, &ctime, sizeof(ctime)) == 1 &&
              EVP_DigestUpdate(dc.ctx, &mtime, sizeof(mtime)) == 1 &&
              EVP_DigestUpdate(dc.ctx, &size, sizeof(size)) == 1 &&
              (extra_len == 0 || EVP_DigestUpdate(dc.ctx, extra, extra_len) == 1) &&
              (!config || EVP_DigestUpdate(dc.ctx, config->digest, sizeof(config->digest)) == 1) &&
              (!use_usn || EVP_DigestUpdate(dc.ctx, &usn, sizeof(usn)) == 1) &&
              EVP_DigestFinal_ex(dc.ctx, out, &len) == 1 && len == SCANCACHE_KEY_LEN;
    if (ok && qaxd_log_enabled(QAXD_LOG_DEBUG)) {
        std::string key = hex_pairs(out, SCANCACHE_KEY_LEN);
        QAXD_LOG(QAXD_LOG_DEBUG, "hashkey -> %s", key.c_str());
    }
    return ok;
}

// Insertion, cache lock held. Takes ownership of node.
void insert_locked(ScanCache *c, cachenode *node, uint32_t cost, uint32_t now)
{
    node->cost = cost;
    // Every insertion attempt uses up a sequence number, even one refused as a duplicate.
    node->seq = c->seq++;
    STAT(c, add);

    // A duplicate is refused before anything is evicted for it: making room first would
    // throw out a good entry for nothing.
    if (RB_FIND(key_tree, &c->keys, node)) {
        QAXD_LOG(QAXD_LOG_DEBUG, "entry seq=%d already in cache, kept the older one", static_cast<int>(node->seq));
        STAT(c, collision);
        node_free(node);
        return;
    }

    // When the cache is full, exactly one entry is evicted: the lowest H, the oldest on ties. L
    // rises to its H so later entries start above it. A victim with H 250 makes L 250, and a new
    // entry of cost 40 then gets H 290.
    if (c->count >= c->capacity) {
        cachenode *victim = RB_MIN(prio_tree, &c->prio);
        if (!victim) {
            node_free(node);
            return;
        }
        c->L = victim->H;
        uint32_t victim_seq = victim->seq;
        node_unlink(c, victim);
        node_free(victim);
        QAXD_LOG(QAXD_LOG_DEBUG, "evict entry seq=%d N->%d L->%d", static_cast<int>(victim_seq),
                 static_cast<int>(c->count), static_cast<int>(c->L));
        STAT(c, evict);
    }

    // Computed after any eviction, so it uses the raised L.
    node->H = add_sat(c->L, cost);
    // A non-NULL return means an entry with the same H and seq exists, which can happen once seq
    // has wrapped; the node is dropped and counted as a collision.
    if (RB_INSERT(prio_tree, &c->prio, node)) {
        STAT(c, collision);
        node_free(node);
        return;
    }
    // Undoes the priority insertion so that no tree keeps a node that is about to be freed.
    if (RB_INSERT(key_tree, &c->keys, node)) {
        RB_REMOVE(prio_tree, &c->prio, node);
        STAT(c, collision);
        node_free(node);
        return;
    }
    c->count++;
    if (c->stats)
        c->stats->size = c->count;
    QAXD_LOG(QAXD_LOG_DEBUG, "added entry seq=%d cost=%d expire=%d(%ld) H=%d N->%d, L=%d", static_cast<int>(node->seq),
             static_cast<int>(node->cost), static_cast<int>(node->expiry),
             static_cast<long>(node->expiry) - static_cast<long>(now), static_cast<int>(node->H),
             static_cast<int>(c->count), static_cast<int>(c->L));
}

// Lookup, cache lock held: the live entry of key (refreshed), or NULL.
cachenode *lookup_locked(ScanCache *c, const unsigned char *key, uint32_t now)
{
    // Counted for every lookup, whether it hits, misses or finds an expired entry.
    STAT(c, query);
    // Only the probe's key is set; key_cmp reads nothing else.
    cachenode probe;
    memcpy(probe.key, key, SCANCACHE_KEY_LEN);
    cachenode *node = RB_FIND(key_tree, &c->keys, &probe);
    if (!node) {
        STAT(c, miss);
        QAXD_LOG(QAXD_LOG_DEBUG, "not found in cache");
        return nullptr;
    }
    // Strictly earlier: an entry with expiry 100 still hits at now 100 and is removed at 101.
    if (node->expiry < now) {
        node_unlink(c, node);
        node_free(node);
        STAT(c, expire);
        if (c->stats)
            c->stats->size = c->count;
        QAXD_LOG(QAXD_LOG_DEBUG, "remove expired entry from cache");
        return nullptr;
    }
    // Remaining life in milliseconds, the unit of cost. With expiry 100, now 98 and cost 5000,
    // remaining is 2000, so H becomes L + 2000 rather than L + 5000 and an entry about to expire
    // does not rank above longer-lived ones.
    uint64_t remaining = static_cast<uint64_t>(node->expiry - now) * 1000u;
    uint32_t refresh = node->cost;
    if (remaining < refresh) {
        refresh = static_cast<uint32_t>(remaining);
        QAXD_LOG(QAXD_LOG_DEBUG, "truncate cost to remaining expiry %d ms", static_cast<int>(refresh));
    }
    uint32_t H = add_sat(c->L, refresh);
    QAXD_LOG(QAXD_LOG_DEBUG, "refresh entry H -> L(%d) + cost %d = %d", static_cast<int>(c->L),
             static_cast<int>(refresh), static_cast<int>(H));
    // Removed before H and seq change, since the tree's order depends on them.
    RB_REMOVE(prio_tree, &c->prio, node);
    node->H = H;
    // The sequence counter only repeats after it wraps; take the next free one then.
    do
        node->seq = c->seq++;
    while (RB_INSERT(prio_tree, &c->prio, node));
    // Counted only for a live entry; a hit the policy then excludes still counts here.
    STAT(c, hit);
    return node;
}

// Evicts lowest-priority entries until count fits the new capacity. Unlike insert_locked it leaves
// L unchanged and counts no evictions: 1000 entries resized to 600 free 400.
void resize_locked(ScanCache *c, uint32_t capacity)
{
    if (capacity == 0)
        capacity = SCANCACHE_DEFAULT_CAPACITY;
    while (c->count > capacity) {
        cachenode *victim = RB_MIN(prio_tree, &c->prio);
        if (!victim)
            break;
        node_unlink(c, victim);
        node_free(victim);
    }
    c->capacity = capacity;
    if (c->stats) {
        c->stats->max = capacity;
        c->stats->size = c->count;
    }
}

// Empties both trees by walking the priority tree; L and seq are kept, so priorities continue from
// where they were.
void flush_locked(ScanCache *c)
{
    while (cachenode *node = RB_MIN(prio_tree, &c->prio)) {
        node_unlink(c, node);
        node_free(node);
    }
    c->count = 0;
    if (c->stats)
        c->stats->size = 0;
}

void resize(scancache_type_t type, uint32_t capacity)
{
    ScanCache *c = cache_of(type);
    ScopeLock guard(&c->lock);
    resize_locked(c, capacity);
}

// Substitutes a printable text for NULL in log arguments.
const char *safe(const char *s) { return s ? s : "(null)"; }

// Second half of scancache_add, with the configuration and policy held. Takes blob.
void add_under(const scancache_vmconfig_s *config, const scancache_policy_s *policy, const char *uuid,
               scancache_type_t type, const char *name, uint32_t cost, const _qaxd_file_attr_basic *attr,
               const void *extra, uint32_t extra_len, void *blob, uint32_t blob_len)
{
    // Names the policy rejects are never stored; the blob is still freed here, because this
    // function owns it.
    if (!scancache_policy_match(policy, name)) {
        QAXD_LOG(QAXD_LOG_INFO, "scancache policy match(%s) -> false not adding", name);
        free(blob);
        return;
    }
    // aligned_alloc honours alignas(64); the size of 128 is a multiple of 64, as aligned_alloc
    // requires.
    auto *node = static_cast<cachenode *>(aligned_alloc(alignof(cachenode), sizeof(cachenode)));
    if (node)
        memset(static_cast<void *>(node), 0, sizeof(*node));
    if (!node) {
        QAXD_LOG(QAXD_LOG_ERR, "alloc node failed");
        free(blob);
        return;
    }
    scancache_time_s now = clock_now();
    // Saturates rather than wrapping, so a long policy expiry cannot produce an entry that is
    // already stale.
    node->expiry = add_sat(now.sec, policy->expiry);
    node->blob = blob;
    node->blob_len = blob_len;
    // The key is computed without the lock; only the tree work below needs it.
    if (!hash_key(name, policy, config, attr, extra, extra_len, node->key)) {
        QAXD_LOG(QAXD_LOG_ERR, "hash node failed");
        node_free(node);
        return;
    }
    ScanCache *c = cache_of(type);
    {
        ScopeLock guard(&c->lock);
        // insert_locked takes the node and may free it as a duplicate, so the node is not read
        // afterwards.
        insert_locked(c, node, cost, now.sec);
    }
    QAXD_LOG(QAXD_LOG_INFO, "added uuid=%s fn=%s to cache=%d policy=%d cost=%d file-size=%u extra-sz=%d blob %p #%d",
             safe(uuid), name, static_cast<int>(type), static_cast<int>(config->policy_id), static_cast<int>(cost),
             static_cast<unsigned>(attr->size), static_cast<int>(extra_len), blob, static_cast<int>(blob_len));
}

} // namespace

extern "C" {

// Owns blob on every path: it is freed on refusal or passed to the node. The configuration and
// policy references taken here are released after add_under.
void scancache_add(const char *uuid, scancache_type_t type, const char *name, uint32_t cost,
                   const _qaxd_file_attr_basic *attr, const void *extra, uint32_t extra_len, void *blob,
                   uint32_t blob_len)
{
    if (type >= SCANCACHE_TYPE_COUNT) {
        free(blob);
        return;
    }
    // A non-zero length needs its pointer; a NULL blob with length 0 is accepted.
    if (!name || !attr || (!extra && extra_len) || (!blob && blob_len)) {
        QAXD_LOG(QAXD_LOG_ERR, "scancache_add refused: name=%s attr=%p extra=%p/%u blob=%p/%u", safe(name),
                 static_cast<const void *>(attr), extra, extra_len, blob, blob_len);
        free(blob);
        return;
    }
    // No configuration for this VM and type means nothing is cached.
    scancache_vmconfig_s *config = scancache_vm_cfg_get(uuid, type);
    if (!config) {
        free(blob);
        return;
    }
    scancache_policy_s *policy = scancache_policy_get(config->tenant_id, config->policy_id);
    if (!policy) {
        free(blob);
        scancache_vm_cfg_put(config);
        return;
    }
    add_under(config, policy, uuid, type, name, cost, attr, extra, extra_len, blob, blob_len);
    scancache_policy_put(policy);
    scancache_vm_cfg_put(config);
}

// Returns 1 on a hit, with a fresh malloc copy in *blob_out that the caller frees. Otherwise it
// returns 0, and because the outputs are cleared first, every failing path leaves them NULL and 0.
int scancache_get(const char *uuid, scancache_type_t type, const char *name, const _qaxd_file_attr_basic *attr,
                  const void *extra, uint32_t extra_len, void **blob_out, uint32_t *len_out)
{
    if (blob_out)
        *blob_out = nullptr;
    if (len_out)
        *len_out = 0;
    QAXD_LOG(QAXD_LOG_INFO, "scancache_get uuid=%s type=%d fn=%s", safe(uuid), static_cast<int>(type), safe(name));
    if (type >= SCANCACHE_TYPE_COUNT)
        return 0;
    if (!name || !attr || (!extra && extra_len)) {
        QAXD_LOG(QAXD_LOG_ERR, "scancache_get refused: name=%s attr=%p extra=%p/%u", safe(name),
                 static_cast<const void *>(attr), extra, extra_len);
        return 0;
    }
    scancache_vmconfig_s *config = scancache_vm_cfg_get(uuid, type);
    scancache_policy_s *policy = nullptr;
    if (config) {
        policy = scancache_policy_get(config->tenant_id, config->policy_id);
        QAXD_LOG(QAXD_LOG_DEBUG, "scancache_get get config policy->%d", static_cast<int>(config->policy_id));
    }
    ScanCache *c = cache_of(type);
    int status = 0;
    if (!policy) {
        // Entries are only ever added under a policy, and none can approve a hit here.
        {
            ScopeLock guard(&c->lock);
            STAT(c, query);
            STAT(c, miss);
        }
        QAXD_LOG(QAXD_LOG_DEBUG, "scancache fn=%s no policy applies, not in cache", name);
    } else {
        // Matching needs no cache lock; the entry itself does not change the answer.
        bool allowed = scancache_policy_match(policy, name);
        unsigned char key[SCANCACHE_KEY_LEN];
        // A failed hash gives 0 without touching any counter.
        if (hash_key(name, policy, config, attr, extra, extra_len, key)) {
            uint32_t now = clock_now().sec;
            bool found, copy_failed = false;
            void *copy = nullptr;
            uint32_t copy_len = 0;
            {
                ScopeLock guard(&c->lock);
                // A hit refreshes the entry's priority even when the policy then excludes the
                // name.
                cachenode *node = lookup_locked(c, key, now);
                found = node != nullptr;
                // The caller gets its own copy, taken while the entry cannot go away.
                if (node && allowed) {
                    // The length is reported even when blob_out is NULL, so a caller can ask only
                    // for the size.
                    copy_len = node->blob_len;
                    // An entry without blob data hits with a NULL copy and copy_len from the node.
                    if (blob_out && node->blob && node->blob_len) {
                        copy = malloc(node->blob_len);
                        if (copy)
                            memcpy(copy, node->blob, node->blob_len);
                        else
                            copy_failed = true;
                    }
                }
            }
            // Misses are checked first, then policy exclusion, then a failed copy; only the last
            // branch reports a hit.
            if (!found) {
                QAXD_LOG(QAXD_LOG_DEBUG, "scancache fn=%s not in cache", name);
            } else if (!allowed) {
                QAXD_LOG(QAXD_LOG_INFO, "fn=%s scancache hit but excluded by policy", name);
            } else if (copy_failed) {
                QAXD_LOG(QAXD_LOG_ERR, "scancache fn=%s hit but the blob copy failed", name);
            } else {
                if (blob_out)
                    *blob_out = copy;
                if (len_out)
                    *len_out = copy_len;
                QAXD_LOG(QAXD_LOG_DEBUG, "scancache fn=%s hit in cache", name);
                status = 1;
            }
        }
    }
    scancache_policy_put(policy);
    scancache_vm_cfg_put(config);
    QAXD_LOG(QAXD_LOG_DEBUG, "scancache fn=%s cache status -> %d", name, status);
    return status;
}

// Flushing type 1 also empties type 0, since cache_of maps both to one cache.
void scancache_flush(scancache_type_t type)
{
    if (type >= SCANCACHE_TYPE_COUNT)
        return;
    ScanCache *c = cache_of(type);
    ScopeLock guard(&c->lock);
    flush_locked(c);
}

void scancache_flush_all(void)
{
    for (scancache_type_t t = 0; t < SCANCACHE_TYPE_COUNT; t++)
        scancache_flush(t);
}

// Only three types are resized; type 1 follows type 0 through cache_of. A capacity of 0 means the
// default.
void scancache_cfg(const scancache_config_s *config)
{
    if (!config)
        return;
    QAXD_LOG(QAXD_LOG_NOTICE, "resizing caches to im=%d am=%d am-rt=%d", static_cast<int>(config->im),
             static_cast<int>(config->am), static_cast<int>(config->am_rt));
    resize(SCANCACHE_TYPE_IM, config->im);
    resize(SCANCACHE_TYPE_AM, config->am);
    resize(SCANCACHE_TYPE_AM_RT, config->am_rt);
}

void scancache_cfgstats(scancache_type_t type, scancache_stats *stats)
{
    if (type >= SCANCACHE_TYPE_COUNT)
        return;
    // Each type, type 1 included, owns its block; type 1's only shows its capacity.
    ScanCache *c = &g_caches[type];
    ScopeLock guard(&c->lock);
    // Set under the lock so STAT never sees a half-changed pointer; NULL detaches the block.
    c->stats = stats;
    if (stats)
        stats->max = c->capacity;
}

// Microseconds go in the high 32 bits and seconds in the low 32, the layout scancache_cost
// unpacks: 7 s and 250000 us give (250000 << 32) | 7.
uint64_t scancache_stamp(void)
{
    scancache_time_s now = clock_now();
    return (static_cast<uint64_t>(now.usec) << 32) | now.sec;
}

// Milliseconds from start to end, 0 if end is earlier, capped at UINT32_MAX. From 10 s 900000 us
// to 12 s 100000 us, the seconds borrow from 2 to 1 and usec becomes 200000, giving 1200 ms.
uint32_t scancache_cost(uint64_t start, uint64_t end)
{
    uint32_t s_sec = static_cast<uint32_t>(start), s_usec = static_cast<uint32_t>(start >> 32);
    uint32_t e_sec = static_cast<uint32_t>(end), e_usec = static_cast<uint32_t>(end >> 32);
    if (e_sec < s_sec || (e_sec == s_sec && e_usec < s_usec))
        return 0;
    uint64_t sec = e_sec - s_sec;
    uint64_t usec;
    if (e_usec < s_usec) {
        sec -= 1;
        usec = static_cast<uint64_t>(e_usec) + 1000000u - s_usec;
    } else {
        usec = e_usec - s_usec;
    }
    uint64_t ms = sec * 1000u + usec / 1000u;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

const char *scancache_type_name(scancache_type_t type)
{
    static const char *const names[SCANCACHE_TYPE_COUNT] = {"AM", "AM-S", "AM-RT", "IM"};
    // Names in the order of the type values; any out-of-range type gives "?".
    return type < SCANCACHE_TYPE_COUNT ? names[type] : "?";
}

// Every later clock_now uses this source; NULL returns to gettimeofday.
void internal_scancache_set_clock_for_test(scancache_clock_fn clock)
{
    g_clock.store(clock, std::memory_order_release);
}

// Puts each of the four slots back to its load-time state, type 1's included, and detaches all
// statistics.
void internal_scancache_reset_for_test(void)
{
    for (scancache_type_t t = 0; t < SCANCACHE_TYPE_COUNT; t++) {
        ScanCache *c = &g_caches[t];
        ScopeLock guard(&c->lock);
        flush_locked(c);
        c->L = 0;
        c->seq = 0;
        c->capacity = SCANCACHE_DEFAULT_CAPACITY;
        c->stats = nullptr;
    }
}

} // extern "C"
