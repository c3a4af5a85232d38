// kzc: compiles one network-filter rule document (XML, normally encrypted) into the
// compiled filter file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cfg_driver.h"
#include "kzc_crypto.h"
#include "kzx_format.h"

namespace {

const char *g_prog = "kzc";

void usage_line() { (void)fprintf(stderr, "%s: [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n", g_prog); }

std::string errtext(int err)
{
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

// Guest mode: one guest compilation at a time, the lock held until the process ends.
// Below KZ_ROOT's /var/run, not /tmp, where anyone could hold it or plant a link. A
// missing folder is created; a lock that cannot be had ends the run, since guest mode
// never compiles unlocked. 0, or 1 after a message naming the file or folder.
int guest_lock()
{
    char path[4096];
    if (kzx_rooted("/var/run/kzc.lck", path, sizeof path) != 0) {
        (void)fprintf(stderr, "%s: path of %s too long\n", g_prog, "/var/run/kzc.lck");
        return 1;
    }
    // The lock's folder and its parent below the root, when missing.
    std::string run = path;
    run.erase(run.rfind('/'));
    for (const std::string &dir : {run.substr(0, run.rfind('/')), run}) {
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            (void)fprintf(stderr, "%s: can't create %s: %s\n", g_prog, dir.c_str(), errtext(errno).c_str());
            return 1;
        }
    }
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        (void)fprintf(stderr, "%s: can't open %s: %s\n", g_prog, path, errtext(errno).c_str());
        return 1;
    }
    int rc = lockf(fd, F_LOCK, 0);
    while (rc != 0 && errno == EINTR)
        rc = lockf(fd, F_LOCK, 0);
    if (rc != 0) {
        (void)fprintf(stderr, "%s: can't lock %s: %s\n", g_prog, path, errtext(errno).c_str());
        close(fd);
        return 1;
    }
    // The descriptor stays open: the lock lasts until exit.
    return 0;
}

// The input path without its extension, in its last path component only, plus ".xwf".
// A leading '.' (a dot-file such as .hidden) is part of the name, not an extension.
std::string output_name(const std::string &input)
{
    size_t slash = input.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = input.rfind('.');
    std::string stem = dot != std::string::npos && dot > base ? input.substr(0, dot) : input;
    return stem + ".xwf";
}

// The directory beside the input where preload.xwf is looked for.
std::string preload_dir(const std::string &input)
{
    size_t at = input.rfind('/');
    if (at == std::string::npos)
        at = input.rfind('\\');
    return at == std::string::npos ? std::string() : input.substr(0, at);
}

// Writes the file to a new file beside it, flushed, synced and closed, then renamed
// over the old one: a failure leaves the old file as it was. 0 or 1.
int write_output(const kzx_config *config, const std::string &name)
{
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        tmp = name + ".tmp" + std::to_string(getpid()) + "." + std::to_string(attempt);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        (void)fprintf(stderr, "can't open %s for writing: %s\n", name.c_str(), errtext(errno).c_str());
        return 1;
    }
    FILE *fp = fdopen(fd, "wb");
    if (!fp) {
        close(fd);
        unlink(tmp.c_str());
        (void)fprintf(stderr, "can't open %s for writing: %s\n", name.c_str(), errtext(errno).c_str());
        return 1;
    }
    bool ok = kzx_write_filters(config, fp) == 0;
    ok = fflush(fp) == 0 && ok;
    ok = fsync(fileno(fp)) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    ok = ok && rename(tmp.c_str(), name.c_str()) == 0;
    if (!ok) {
        (void)fprintf(stderr, "kzx_write_filters failed, deleting %s\n", name.c_str());
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

int run(int argc, char **argv)
{
    bool raw = false, guest = false, stats = false;
    const char *infile = nullptr;
    const char *outfile = nullptr;
    // Options left to right; -c and -o take the next word. The run goes on only when
    // -c was given and nothing is left over.
    int left = argc;
    char **arg = argv;
    while (left >= 2) {
        const char *a = arg[1];
        if (strcmp(a, "-h") == 0) {
            usage_line();
            printf("\nOptions:\n  -h               print this help\n  -v               print version\n  -r         "
                   "      raw mode, no BIO (compression or encryption)\n  -s               dump statistics to "
                   "kzc.stats\n  -g               guest mode\n  -o <outfile>     specify output file\n  -c <infile>  "
                   "    specify input file\n\nversion: %s\n",
                   KZX_VERSION_TEXT);
            return 0;
        }
        if (strcmp(a, "-v") == 0) {
            printf("%s\n", KZX_VERSION_TEXT);
            return 0;
        }
        if (strcmp(a, "-g") == 0) {
            guest = true;
            if (guest_lock() != 0)
                return 1;
        } else if (strcmp(a, "-r") == 0) {
            raw = true;
        } else if (strcmp(a, "-s") == 0) {
            stats = true;
        } else if (strcmp(a, "-c") == 0 || strcmp(a, "-o") == 0) {
            (a[1] == 'c' ? infile : outfile) = arg[2];
            left -= 2;
            arg += 2;
            continue;
        } else {
            (void)fprintf(stderr, "%s: invalid option '%s'\n\n", g_prog, a);
            usage_line();
            return 1;
        }
        left--;
        arg++;
    }
    if (!infile || left != 1) {
        usage_line();
        return 1;
    }
    FILE *statsfp = stats ? fopen("kzc.stats", "w") : nullptr;

    FILE *in = fopen(infile, "rb");
    if (!in) {
        (void)fprintf(stderr, "can't open %s\n", infile);
        return 1;
    }
    kzx_compile_options opt;
    opt.guest = guest;
    opt.stats = statsfp;
    opt.preload_dir = preload_dir(infile);
    (void)OPENSSL_init_crypto(
        OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    BIO *chain = kzc_crypto_setup(in, raw);
    if (!chain) {
        (void)fprintf(stderr, "%s: error setting up bio\n", g_prog);
        return 1;
    }
    kzx_compilation comp(opt);
    int rc = comp.parse(chain);
    kzc_crypto_cleanup(chain);
    (void)fclose(in);
    if (rc == 0) {
        std::string name = outfile ? outfile : output_name(infile);
        // A longer name is refused, not cut to another name.
        if (name.size() > 1023) {
            (void)fprintf(stderr, "can't open %s for writing: %s\n", name.c_str(), errtext(ENAMETOOLONG).c_str());
            rc = 1;
        } else {
            rc = write_output(comp.config(), name);
        }
    }
    if (statsfp)
        (void)fclose(statsfp);
    OPENSSL_thread_stop();
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 0 && argv[0] && *argv[0]) {
        const char *slash = strrchr(argv[0], '/');
        g_prog = slash ? slash + 1 : argv[0];
    }
    // A write past a file-size limit then fails with EFBIG, and the failed output's
    // temporary file is removed, instead of the signal ending the process mid-write.
    (void)signal(SIGXFSZ, SIG_IGN);
    return run(argc, argv);
}
