// Growable arrays, the string pool and the ordered maps of a compilation.
#include "kzx_containers.h"

#include <climits>
#include <cstdio>

void kzx_end(int status) { throw kzx_end_exception {status}; }

void *xrealloc(void *ptr, size_t size)
{
    // A zero size is raised to 1 because realloc(ptr, 0) may free the block and return null, which
    // would read here as a failure.
    void *p = realloc(ptr, size ? size : 1);
    if (!p) {
        (void)fputs("memory allocation failur\n", stderr);
        kzx_end(1);
    }
    return p;
}

[[noreturn]] static void allocation_failed()
{
    (void)fputs("memory allocation failur\n", stderr);
    kzx_end(1);
}

void grow(void **ptr, int *capacity, int count, size_t recsize)
{
    // Nothing happens while there is room. With a null pointer the array is treated as new,
    // whatever capacity says.
    if (*ptr && count < *capacity)
        return;
    int old = *ptr ? *capacity : 0;
    // Example: an array of 4 full records grows to 8, and bytes 4*recsize to 8*recsize are zeroed;
    // a new array gets 4.
    int cap = 4;
    if (*ptr && *capacity > 0) {
        // The doubling and the byte count are both checked for overflow before realloc, ending the
        // compilation instead of wrapping.
        if (*capacity > INT_MAX / 2)
            allocation_failed();
        cap = *capacity * 2;
    }
    if (static_cast<size_t>(cap) > SIZE_MAX / recsize)
        allocation_failed();
    char *p = static_cast<char *>(xrealloc(*ptr, static_cast<size_t>(cap) * recsize));
    memset(p + static_cast<size_t>(old) * recsize, 0, static_cast<size_t>(cap - old) * recsize);
    *ptr = p;
    *capacity = cap;
}

// ---- string pool ----

kzx_pool::kzx_pool()
{
    v = static_cast<char *>(xrealloc(nullptr, 64));
    cap = 64;
    // n starts at 1, so addstrn never returns offset 0 for an appended string.
    v[0] = 28;
    n = 1;
}

void kzx_pool::assign(const char *data, int size)
{
    // The copy is made before the old buffer is freed, so data may point into the current pool.
    char *p = static_cast<char *>(xrealloc(nullptr, size > 0 ? static_cast<size_t>(size) : 1));
    if (size > 0)
        memcpy(p, data, static_cast<size_t>(size));
    free(v);
    v = p;
    // A size of 0 or less leaves an empty pool with capacity 0, which addstrn grows to at least
    // 64.
    cap = n = size > 0 ? size : 0;
}

int addstrn(kzx_pool *pool, const char *text, size_t length)
{
    // The pool's size is a signed 32-bit word of the file.
    if (length > static_cast<size_t>(INT_MAX - pool->n))
        allocation_failed();
    int need = pool->n + static_cast<int>(length);
    if (need > pool->cap) {
        // Capacity doubles from at least 64 until the data fits, stopping at INT_MAX: with cap 64,
        // n 60 and length 10, need is 70 and cap becomes 128.
        int cap = pool->cap < 64 ? 64 : pool->cap;
        while (cap < need)
            cap = cap > INT_MAX / 2 ? INT_MAX : cap * 2;
        pool->v = static_cast<char *>(xrealloc(pool->v, static_cast<size_t>(cap)));
        pool->cap = cap;
    }
    // The returned offset stays valid when a later append moves the buffer; pointers into v do
    // not.
    int at = pool->n;
    if (length)
        memcpy(pool->v + at, text, length);
    pool->n = need;
    return at;
}

// strlen + 1 stores the NUL: "ab" takes 3 bytes.
int addstr_nt(kzx_pool *pool, const char *text) { return addstrn(pool, text, strlen(text) + 1); }

// ---- smap ----

namespace {

int smap_cmp(kzx_smap_node *a, kzx_smap_node *b) { return strcmp(a->key, b->key); }
// Comparisons rather than subtraction, so keys near INT_MIN and INT_MAX order correctly.
int imap_cmp(kzx_imap_node *a, kzx_imap_node *b) { return a->key < b->key ? -1 : a->key > b->key; }
// Orders by type, then by seq within a type.
int fltmap_cmp(kzx_fltmap_node *a, kzx_fltmap_node *b)
{
    if (a->type != b->type)
        return a->type < b->type ? -1 : 1;
    return a->seq < b->seq ? -1 : a->seq > b->seq;
}
// The tree's comparator receives only nodes, so each node carries its map in order to reach cmp
// and ctx.
int ctmap_cmp(kzx_ctmap_node *a, kzx_ctmap_node *b) { return a->owner->cmp(&a->group, &b->group, a->owner->ctx); }

} // namespace

// NOLINTBEGIN(bugprone-*,clang-analyzer-*): the tree macros' generated code.
RB_GENERATE_INTERNAL(kzx_smap_tree, kzx_smap_node, link, smap_cmp, static __attribute__((unused)))
RB_GENERATE_INTERNAL(kzx_imap_tree, kzx_imap_node, link, imap_cmp, static __attribute__((unused)))
RB_GENERATE_INTERNAL(kzx_fltmap_tree, kzx_fltmap_node, link, fltmap_cmp, static __attribute__((unused)))
RB_GENERATE_INTERNAL(kzx_ctmap_tree, kzx_ctmap_node, link, ctmap_cmp, static __attribute__((unused)))
// NOLINTEND(bugprone-*,clang-analyzer-*)

kzx_smap::~kzx_smap() { clear(); }

void kzx_smap::clear()
{
    kzx_smap_node *n;
    // Removing the minimum until the tree is empty frees every node and its key copy.
    while ((n = RB_MIN(kzx_smap_tree, &head)) != nullptr) {
        RB_REMOVE(kzx_smap_tree, &head, n);
        free(n->key);
        free(n);
    }
    count = 0;
}

int smap_add(kzx_smap *map, const char *key, int value)
{
    kzx_smap_node probe {};
    probe.key = const_cast<char *>(key);
    // A present key returns -1 and keeps its old value.
    if (RB_FIND(kzx_smap_tree, &map->head, &probe))
        return -1;
    auto *n = static_cast<kzx_smap_node *>(calloc(1, sizeof(kzx_smap_node)));
    // The key is copied, so the caller's string need not outlive the map.
    char *copy = strdup(key);
    if (!n || !copy) {
        free(n);
        free(copy);
        return -2;
    }
    n->key = copy;
    n->value = value;
    RB_INSERT(kzx_smap_tree, &map->head, n);
    map->count++; // NOLINT(clang-analyzer-unix.Malloc): the tree owns the node
    return 0;
}

int smap_find(const kzx_smap *map, const char *key)
{
    kzx_smap_node probe {};
    probe.key = const_cast<char *>(key);
    kzx_smap_node *n = RB_FIND(kzx_smap_tree, const_cast<kzx_smap_tree *>(&map->head), &probe);
    // -1 for an absent key; a stored value of -1 reads the same.
    return n ? n->value : -1;
}

int smap_del(kzx_smap *map, const char *key)
{
    kzx_smap_node probe {};
    probe.key = const_cast<char *>(key);
    kzx_smap_node *n = RB_FIND(kzx_smap_tree, &map->head, &probe);
    if (!n)
        return -1;
    RB_REMOVE(kzx_smap_tree, &map->head, n);
    free(n->key);
    free(n);
    map->count--;
    return 0;
}

const kzx_smap_node *smap_first(const kzx_smap *map)
{
    return RB_MIN(kzx_smap_tree, const_cast<kzx_smap_tree *>(&map->head));
}

const kzx_smap_node *smap_next(const kzx_smap_node *node)
{
    return kzx_smap_tree_RB_NEXT(const_cast<kzx_smap_node *>(node));
}

// ---- imap ----

kzx_imap::~kzx_imap() { clear(); }

void kzx_imap::clear()
{
    kzx_imap_node *n;
    while ((n = RB_MIN(kzx_imap_tree, &head)) != nullptr) {
        RB_REMOVE(kzx_imap_tree, &head, n);
        free(n);
    }
    count = 0;
}

int imap_add(kzx_imap *map, int key, int value)
{
    kzx_imap_node probe {};
    probe.key = key;
    if (RB_FIND(kzx_imap_tree, &map->head, &probe))
        return -1;
    auto *n = static_cast<kzx_imap_node *>(calloc(1, sizeof(kzx_imap_node)));
    // An allocation failure also returns -1, after a message, so callers cannot tell it from a
    // present key.
    if (!n) {
        (void)fputs("malloc error\n", stderr);
        return -1;
    }
    n->key = key;
    n->value = value;
    RB_INSERT(kzx_imap_tree, &map->head, n);
    map->count++; // NOLINT(clang-analyzer-unix.Malloc): the tree owns the node
    return 0;
}

int imap_find(const kzx_imap *map, int key)
{
    kzx_imap_node probe {};
    probe.key = key;
    kzx_imap_node *n = RB_FIND(kzx_imap_tree, const_cast<kzx_imap_tree *>(&map->head), &probe);
    return n ? n->value : -1;
}

// ---- fltmap ----

kzx_fltmap::~kzx_fltmap() { clear(); }

void kzx_fltmap::clear()
{
    kzx_fltmap_node *n;
    while ((n = RB_MIN(kzx_fltmap_tree, &head)) != nullptr) {
        RB_REMOVE(kzx_fltmap_tree, &head, n);
        free(n->name);
        free(n);
    }
    count = 0;
}

int fltmap_add(kzx_fltmap *map, int type, int seq, const char *name)
{
    kzx_fltmap_node probe {};
    probe.type = type;
    probe.seq = seq;
    if (RB_FIND(kzx_fltmap_tree, &map->head, &probe))
        return -1;
    auto *n = static_cast<kzx_fltmap_node *>(calloc(1, sizeof(kzx_fltmap_node)));
    char *copy = strdup(name);
    if (!n || !copy) {
        free(n);
        free(copy);
        return -2;
    }
    n->type = type;
    n->seq = seq;
    n->name = copy;
    RB_INSERT(kzx_fltmap_tree, &map->head, n);
    map->count++; // NOLINT(clang-analyzer-unix.Malloc): the tree owns the node
    return 0;
}

const char *fltmap_find(const kzx_fltmap *map, int type, int seq)
{
    kzx_fltmap_node probe {};
    probe.type = type;
    probe.seq = seq;
    kzx_fltmap_node *n = RB_FIND(kzx_fltmap_tree, const_cast<kzx_fltmap_tree *>(&map->head), &probe);
    return n ? n->name : nullptr;
}

int fltmap_del(kzx_fltmap *map, int type, int seq)
{
    kzx_fltmap_node probe {};
    probe.type = type;
    probe.seq = seq;
    kzx_fltmap_node *n = RB_FIND(kzx_fltmap_tree, &map->head, &probe);
    if (!n)
        return -1;
    RB_REMOVE(kzx_fltmap_tree, &map->head, n);
    free(n->name);
    free(n);
    map->count--;
    return 0;
}

// ---- ctmap ----

kzx_ctmap::~kzx_ctmap() { clear(); }

// Groups returned by ctmap_add point into nodes, so they are invalid after clear.
void kzx_ctmap::clear()
{
    kzx_ctmap_node *n;
    while ((n = RB_MIN(kzx_ctmap_tree, &head)) != nullptr) {
        RB_REMOVE(kzx_ctmap_tree, &head, n);
        free(n);
    }
    count = 0;
}

const kzx_ctgroup *ctmap_add(kzx_ctmap *map, const kzx_ctgroup *group)
{
    auto *n = static_cast<kzx_ctmap_node *>(calloc(1, sizeof(kzx_ctmap_node)));
    if (!n)
        return nullptr;
    n->group = *group;
    // owner is set before insertion because ctmap_cmp reads the new node's owner; map->cmp must
    // already be set.
    n->owner = map;
    // RB_INSERT returns the equal node already present instead of inserting. The new node is then
    // freed and the existing group is returned, without changing count.
    kzx_ctmap_node *present = RB_INSERT(kzx_ctmap_tree, &map->head, n);
    if (present) {
        free(n);
        return &present->group;
    }
    map->count++;
    return &n->group;
}
