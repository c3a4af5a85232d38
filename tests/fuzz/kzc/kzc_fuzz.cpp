// libFuzzer target over the compiler: raw rule documents through one compilation each
// (parsefilters with every step). Whatever compiles must write a file that the reader
// accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <openssl/bio.h>

#include "cfg_parse.h"
#include "kzx_format.h"

namespace {

FILE *g_null = nullptr;
FILE *g_out = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const uint32_t key[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    kzx_key_set(key);
    kzc_init_case_tables();
    g_null = fopen("/dev/null", "w");
    g_out = tmpfile();
    if (!g_null || !g_out)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    kzx_compile_options opt;
    opt.err = g_null;
    opt.out = g_null;
    opt.preload_dir = "/nonexistent/kzc-fuzz";
    kzx_compilation comp(opt);
    BIO *chain = BIO_new_mem_buf(data, static_cast<int>(size));
    int rc = comp.parse(chain);
    BIO_free(chain);
    if (rc != 0)
        return 0;
    // A configuration that compiled is written and read back.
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
    return 0;
}
