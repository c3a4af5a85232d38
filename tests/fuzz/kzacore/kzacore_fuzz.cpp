// libFuzzer target over the agent core's checked extraction: any bytes as a plug-in package,
// extracted into an empty folder. Whatever the archive holds, nothing may appear outside
// that folder, and nothing inside it may be a link, a device, a FIFO or carry setuid,
// setgid or sticky bits. The module reader of the Lua loader reads the same bytes.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kza_core_app.h"

namespace {

std::string g_top;

int Remove(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void Check(const std::string &dir, int depth)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string p = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            abort(); // a link, device, FIFO or socket was made
        if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX))
            abort();
        if (S_ISDIR(st.st_mode) && depth < 64)
            Check(p, depth + 1);
    }
    closedir(d);
}

bool Extract(void *, const KzaCore::ZipEntry *, const wxString &) { return true; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/kzacore-fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_top = tmpl;
    atexit([] { nftw(g_top.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS); });
    KzaCore::UnzipLimits limits;
    limits.maxEntries = 2000;
    limits.maxTotalBytes = 16U << 20;
    KzaCore::SetUnzipLimits(limits);
    wxLog::EnableLogging(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nftw(g_top.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    std::string dest = g_top + "/app/bin";
    std::string outside = g_top + "/outside";
    mkdir(g_top.c_str(), 0700);
    mkdir((g_top + "/app").c_str(), 0700);
    mkdir(dest.c_str(), 0700);
    mkdir(outside.c_str(), 0700);
    std::string archive = g_top + "/pkg.kzp";
    FILE *f = fopen(archive.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);

    (void)KzaCore::Unzip(wxString::FromUTF8(archive.c_str()), wxString::FromUTF8(dest.c_str()), Extract, nullptr);

    // Only the package and the two folders at the top; nothing in "outside".
    DIR *d = opendir(g_top.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "app" && n != "outside" && n != "pkg.kzp")
            abort();
    }
    if (d)
        closedir(d);
    DIR *o = opendir(outside.c_str());
    int count = 0;
    while (o && readdir(o))
        count++;
    if (o)
        closedir(o);
    if (count != 2)
        abort();
    DIR *a = opendir((g_top + "/app").c_str());
    count = 0;
    while (a && readdir(a))
        count++;
    if (a)
        closedir(a);
    if (count != 3)
        abort();
    Check(dest, 0);

    std::string chunk, name;
    (void)KzaCore::ReadZipMember(archive, "a.lua", chunk, 1U << 20, &name);
    return 0;
}
