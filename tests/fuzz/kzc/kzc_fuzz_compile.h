// What the compiler's fuzz targets share: one-time set-up, and a compilation of a rule
// document whose result, when it compiles, must be written and read back without error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <openssl/bio.h>

#include "cfg_driver.h"
#include "kzx_format.h"

namespace kzc_fuzz {

inline FILE *g_null = nullptr;
inline FILE *g_out = nullptr;

inline void Init()
{
    const uint32_t key[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    kzx_key_set(key);
    g_null = fopen("/dev/null", "w");
    g_out = tmpfile();
    if (!g_null || !g_out)
        abort();
}

inline void CompileAndReadBack(const void *doc, size_t size)
{
    kzx_compile_options opt;
    opt.err = g_null;
    opt.out = g_null;
    opt.preload_dir = "/nonexistent/kzc-fuzz";
    kzx_compilation comp(opt);
    BIO *chain = BIO_new_mem_buf(doc, static_cast<int>(size));
    int rc = comp.parse(chain);
    BIO_free(chain);
    if (rc != 0)
        return;
    rewind(g_out);
    if (ftruncate(fileno(g_out), 0) != 0 || kzx_write_filters(comp.config(), g_out) != 0)
        abort();
    long len = ftell(g_out);
    void *buf = aligned_alloc(8, (static_cast<size_t>(len) + 7) / 8 * 8);
    rewind(g_out);
    if (!buf || fread(buf, 1, static_cast<size_t>(len), g_out) != static_cast<size_t>(len) ||
        kzx_read_filters(static_cast<size_t>(len), buf) != 0)
        abort();
    free(buf);
}

} // namespace kzc_fuzz
