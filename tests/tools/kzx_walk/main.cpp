// kzx_walk [--count] FILE TAG TEXT: reads a compiled filter file (the scrambler key from
// $KZ_ROOT/opt/kz_agent/kzx.key), checks the automaton tables of the pattern tag and
// walks them over the bytes of the file TEXT. Prints one line per reported rule slot:
// end offset, slot, the rule's code index and pattern length; with --count only the
// number of reported slots. Exit status 0, or 1 with a message on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kzx_walk.h"

namespace {

bool read_all(const char *path, std::string &out)
{
    FILE *fp = fopen(path, "rb");
    if (!fp)
        return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    bool ok = !ferror(fp);
    (void)fclose(fp);
    return ok;
}

int usage()
{
    (void)fputs("usage: kzx_walk [--count] FILE TAG TEXT\n", stderr);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    int a = 1;
    bool count_only = false;
    if (a < argc && strcmp(argv[a], "--count") == 0) {
        count_only = true;
        a++;
    }
    if (argc - a != 3)
        return usage();
    char *end = nullptr;
    long tag = strtol(argv[a + 1], &end, 10);
    if (!*argv[a + 1] || *end || tag < 0 || tag >= KZX_NTAGS)
        return usage();
    std::string file, text;
    if (!read_all(argv[a], file) || !read_all(argv[a + 2], text)) {
        (void)fprintf(stderr, "kzx_walk: cannot read %s or %s\n", argv[a], argv[a + 2]);
        return 1;
    }
    void *buf = aligned_alloc(8, (file.size() + 8) / 8 * 8);
    if (!buf)
        return 1;
    memcpy(buf, file.data(), file.size());
    int rc = kzx_read_filters(file.size(), buf);
    if (rc != 0) {
        (void)fprintf(stderr, "kzx_walk: %s is not a valid compiled filter file (%d)\n", argv[a], rc);
        free(buf);
        return 1;
    }
    const kzx_fset *fs = static_cast<kzx_config *>(buf)->fset;
    if (tag >= fs->ntags || !fs->tag[tag].nstates) {
        (void)fprintf(stderr, "kzx_walk: tag %ld has no automaton\n", tag);
        free(buf);
        return 1;
    }
    const kzx_tagauto *ta = &fs->tag[tag];
    std::string problem = kzx_walk_validate(ta);
    if (!problem.empty()) {
        (void)fprintf(stderr, "kzx_walk: tag %ld: %s\n", tag, problem.c_str());
        free(buf);
        return 1;
    }
    unsigned long long n = 0;
    kzx_walk(ta, 0, reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0, [&](uint64_t at, uint32_t slot) {
        n++;
        if (!count_only)
            (void)printf("%llu\t%u\t%u\t%u\n", static_cast<unsigned long long>(at), slot, ta->rules[slot].code,
                         ta->rules[slot].len);
    });
    if (count_only)
        (void)printf("%llu\n", n);
    free(buf);
    return 0;
}
