// kzx_mkcfg CASE OUT [MB]: writes one of the format tests' configurations (the same
// builder the tests use), so another process can be shown to write the same bytes.
#include <cstdio>
#include <cstdlib>

#include "kzx_testcfg.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        (void)fprintf(stderr, "usage: %s CASE OUT [MB]\n", argv[0]);
        return 2;
    }
    TestConfig c;
    if (!BuildTestConfig(argv[1], c, argc > 3 ? atoi(argv[3]) : 50)) {
        (void)fprintf(stderr, "%s: unknown case %s\n", argv[0], argv[1]);
        return 2;
    }
    int rc = WriteConfigFile(c.config, argv[2]);
    if (rc != 0) {
        (void)fprintf(stderr, "%s: kzx_write_filters failed (%d)\n", argv[0], rc);
        return 1;
    }
    return 0;
}
