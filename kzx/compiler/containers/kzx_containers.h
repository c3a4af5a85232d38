// The filter compiler's containers: growable arrays of fixed-size records, the string
// pool and the four ordered maps (red-black trees of libbsd's tree.h). Everything lives
// for one compilation and is freed by its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <bsd/sys/tree.h>

#include "kzx_format.h"

// Every way a compilation ends early (the 11th error, "invalid rank", memory
// exhaustion, an internal panic) passes here: it throws kzx_end_exception with the exit
// status, which the compilation catches. A program turns it into its exit status; tests
// and fuzzing go on with the next document.
struct kzx_end_exception {
    int status;
};
[[noreturn]] void kzx_end(int status);

// realloc that never returns on failure: "memory allocation failur" on standard error,
// then the compilation ends with status 1.
void *xrealloc(void *ptr, size_t size);

// Makes room for one more record: capacity 4 for a new array, doubled when full; the
// new space is zeroed.
void grow(void **ptr, int *capacity, int count, size_t recsize);

// A growable array of records (grow() underneath), freed with its owner.
template <class T>
struct kzx_vec {
    T *v = nullptr;
    int cap = 0;
    int n = 0;

    kzx_vec() = default;
    kzx_vec(const kzx_vec &) = delete;
    kzx_vec &operator=(const kzx_vec &) = delete;
    ~kzx_vec() { free(v); }

    // Appends a zeroed record and returns it (valid until the next append).
    T *add()
    {
        reserve_one();
        return &v[n++];
    }
    // Room for the record at index n without counting it yet.
    T *next()
    {
        reserve_one();
        return &v[n];
    }
    void reserve_one()
    {
        void *p = v;
        grow(&p, &cap, n, sizeof(T));
        v = static_cast<T *>(p);
    }
    // Takes over a malloc'ed block of count records (preload seeding).
    void adopt(T *block, int count)
    {
        free(v);
        v = block;
        cap = n = count;
    }
    void clear()
    {
        free(v);
        v = nullptr;
        cap = n = 0;
    }
    T &operator[](int i) { return v[i]; }
    const T &operator[](int i) const { return v[i]; }
};

// The string pool: offset 0 never names a string (the pool starts with one byte 28).
struct kzx_pool {
    char *v = nullptr;
    int cap = 0;
    int n = 0;

    kzx_pool();
    kzx_pool(const kzx_pool &) = delete;
    kzx_pool &operator=(const kzx_pool &) = delete;
    ~kzx_pool() { free(v); }
    // Replaces the content (preload seeding).
    void assign(const char *data, int size);
};
// Appends length bytes; returns their offset.
int addstrn(kzx_pool *pool, const char *text, size_t length);
// Appends a text with its terminating NUL; returns its offset.
int addstr_nt(kzx_pool *pool, const char *text);

// Text (copied) to int: context names, dynamic ports, table-instruction names.
struct kzx_smap_node {
    RB_ENTRY(kzx_smap_node) link;
    char *key;
    int value;
};
RB_HEAD(kzx_smap_tree, kzx_smap_node);
struct kzx_smap {
    kzx_smap_tree head = RB_INITIALIZER(&head);
    kzx_smap() = default;
    kzx_smap(const kzx_smap &) = delete;
    kzx_smap &operator=(const kzx_smap &) = delete;
    ~kzx_smap();
    void clear();
    int size() const { return count; }
    // Calls f(key, value) in key order; f may not change the map.
    template <class F>
    void each(F f) const;
    int count = 0;
};
int smap_add(kzx_smap *map, const char *key, int value); // 0, -1 present, -2 memory
int smap_find(const kzx_smap *map, const char *key);     // value or -1
int smap_del(kzx_smap *map, const char *key);            // 0, or -1 when absent
// In-order walk for kzx_smap::each.
const kzx_smap_node *smap_first(const kzx_smap *map);
const kzx_smap_node *smap_next(const kzx_smap_node *node);

template <class F>
void kzx_smap::each(F f) const
{
    for (const kzx_smap_node *n = smap_first(this); n; n = smap_next(n))
        f(static_cast<const char *>(n->key), n->value);
}

// int to int: list, schedule, interface, context and application-type ids, ports, labels.
struct kzx_imap_node {
    RB_ENTRY(kzx_imap_node) link;
    int key;
    int value;
};
RB_HEAD(kzx_imap_tree, kzx_imap_node);
struct kzx_imap {
    kzx_imap_tree head = RB_INITIALIZER(&head);
    kzx_imap() = default;
    kzx_imap(const kzx_imap &) = delete;
    kzx_imap &operator=(const kzx_imap &) = delete;
    ~kzx_imap();
    void clear();
    int count = 0;
};
int imap_add(kzx_imap *map, int key, int value); // 0, or -1 (present; "malloc error" when out of memory)
int imap_find(const kzx_imap *map, int key);     // value or -1

// (application type, sequence) to filter name: names for the statistics file.
struct kzx_fltmap_node {
    RB_ENTRY(kzx_fltmap_node) link;
    int type;
    int seq;
    char *name;
};
RB_HEAD(kzx_fltmap_tree, kzx_fltmap_node);
struct kzx_fltmap {
    kzx_fltmap_tree head = RB_INITIALIZER(&head);
    kzx_fltmap() = default;
    kzx_fltmap(const kzx_fltmap &) = delete;
    kzx_fltmap &operator=(const kzx_fltmap &) = delete;
    ~kzx_fltmap();
    void clear();
    int count = 0;
};
int fltmap_add(kzx_fltmap *map, int type, int seq, const char *name); // 0, -1 present, -2 memory
const char *fltmap_find(const kzx_fltmap *map, int type, int seq);    // name or null
int fltmap_del(kzx_fltmap *map, int type, int seq);                   // 0, or -1 when absent

// Rule groups (first rule, count) of the application-type rule table, ordered by a
// comparison that looks into the table (the owner gives it and its context).
struct kzx_ctgroup {
    uint32_t first;
    uint32_t count;
};
typedef int (*kzx_ctgroup_cmp)(const kzx_ctgroup *a, const kzx_ctgroup *b, void *ctx);
struct kzx_ctmap;
struct kzx_ctmap_node {
    RB_ENTRY(kzx_ctmap_node) link;
    kzx_ctgroup group;
    kzx_ctmap *owner;
};
RB_HEAD(kzx_ctmap_tree, kzx_ctmap_node);
struct kzx_ctmap {
    kzx_ctmap_tree head = RB_INITIALIZER(&head);
    kzx_ctgroup_cmp cmp = nullptr;
    void *ctx = nullptr;
    kzx_ctmap() = default;
    kzx_ctmap(const kzx_ctmap &) = delete;
    kzx_ctmap &operator=(const kzx_ctmap &) = delete;
    ~kzx_ctmap();
    void clear();
    int count = 0;
};
// Inserts the group unless an equal one is present. Returns the group in the map: the
// one already present, or the new one; null when memory ran out.
const kzx_ctgroup *ctmap_add(kzx_ctmap *map, const kzx_ctgroup *group);
