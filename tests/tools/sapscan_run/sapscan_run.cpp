// sapscan_run: runs one entry point of the active-content scanner over files
// and prints each result, with a throughput summary on standard error.
//
//   sapscan_run ENTRY [options] FILE...
//   ENTRY: text bin pdf gifar gifar_jar lang encoding dtype textscan
//     textscan = the text scan of scan control: encoding query, then the text
//     scan in that encoding and, when nothing is found and the sniff differs,
//     in the alternative one.
//   -e ENC    encoding 0, 1 or 2 (default 0)
//   -m MAX    maximum length (default 0: whole file; lang: 4096)
//   -u BYTES  the plug-in delivers at most BYTES per read
//   -r BYTES  the scanner's debug_read_unit
//   -t T,S    engine data type for dtype (default 18,0)
//   -x EXT    extension for dtype (default: the file name's; "-" none)
//   -l LIST   read file names from LIST, one a line ("-": standard input)
//   -d LEVEL  log level (5: trace lines, 8: everything)
//   -q        print only the summary
// Exit status: 0, or 2 on bad usage or an unreadable file.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "qaxd_log.h"
#include "sapscan.h"
#include "sapscan_test_io.h"
#include "scan_frame.h"
#include "scan_states.h"

namespace {

void usage()
{
    fprintf(
        stderr,
        "usage: sapscan_run text|bin|pdf|gifar|gifar_jar|lang|encoding|dtype|textscan [-e enc] [-m max] [-u bytes]\n"
        "                   [-r bytes] [-t type,sub] [-x ext] [-l list] [-d level] [-q] file...\n");
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string ext_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    return path.substr(dot + 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage();
        return 2;
    }
    std::string entry = argv[1];
    const char *entries[] = {"text", "bin", "pdf", "gifar", "gifar_jar", "lang", "encoding", "dtype", "textscan"};
    bool known = false;
    for (const char *e : entries)
        known |= entry == e;
    if (!known) {
        usage();
        return 2;
    }
    int enc = 0, dt_type = 18, dt_sub = 0;
    long max_len = entry == "lang" ? 4096 : 0;
    size_t unit = 0;
    bool quiet = false, ext_given = false;
    std::string ext, list;
    int opt;
    optind = 2;
    qaxd_log_mask = 0x0f; // errors only, unless asked
    while ((opt = getopt(argc, argv, "e:m:u:r:t:x:l:d:q")) != -1) {
        switch (opt) {
        case 'e': enc = atoi(optarg); break;
        case 'm': max_len = atol(optarg); break;
        case 'u': unit = (size_t)atol(optarg); break;
        case 'r': sapscan_set_debug_read_unit(atoi(optarg)); break;
        case 't':
            if (sscanf(optarg, "%d,%d", &dt_type, &dt_sub) != 2) {
                usage();
                return 2;
            }
            break;
        case 'x':
            ext = optarg;
            ext_given = true;
            break;
        case 'l': list = optarg; break;
        case 'd': qaxd_log_mask = qaxd_log_mask_for_level(atoi(optarg)); break;
        case 'q': quiet = true; break;
        default: usage(); return 2;
        }
    }
    std::vector<std::string> files(argv + optind, argv + argc);
    if (!list.empty()) {
        std::ifstream lf;
        std::istream *in = &std::cin;
        if (list != "-") {
            lf.open(list);
            in = &lf;
        }
        std::string line;
        while (std::getline(*in, line))
            if (!line.empty())
                files.push_back(line);
    }
    if (files.empty()) {
        usage();
        return 2;
    }

    sapscan_scan_init();
    int status = 0;
    size_t found = 0, bytes = 0;
    double busy = 0;
    for (const std::string &path : files) {
        sapscan_test_faults f;
        f.read_unit = unit;
        SapscanTestIO io = SapscanTestIO::open_file(path, f);
        if (!io.ok()) {
            fprintf(stderr, "sapscan_run: cannot open %s\n", path.c_str());
            status = 2;
            continue;
        }
        const ZEIOPlugIn *p = io.plugin();
        const char *name = path.c_str();
        char out[64];
        int rc = 0;
        double t0 = now();
        if (entry == "text") {
            rc = sapscan_scan_text(p, name, max_len, enc);
        } else if (entry == "bin") {
            rc = sapscan_scan_bin(p, name, max_len, enc);
        } else if (entry == "pdf") {
            rc = sapscan_scan_pdf(p, name, max_len, enc);
        } else if (entry == "gifar") {
            rc = sapscan_scan_gifar(p, name, max_len, enc);
        } else if (entry == "gifar_jar") {
            rc = sapscan_scan_gifar_jar(p, name, enc);
        } else if (entry == "lang") {
            rc = scan_file(p, name, max_len, enc, scan_script_language_buf);
        } else if (entry == "textscan") {
            int alt = 0;
            int e = sapscan_get_encoding(p, &alt);
            rc = sapscan_scan_text(p, name, 0, e);
            if (rc <= 0 && alt != e)
                rc = sapscan_scan_text(p, name, 0, alt);
        }
        if (entry == "encoding") {
            int alt = -1;
            int e = sapscan_get_encoding(p, &alt);
            snprintf(out, sizeof(out), "%d,%d", e, alt);
        } else if (entry == "dtype") {
            int32_t t = dt_type, s = dt_sub;
            std::string x = ext_given ? ext : ext_of(path);
            sapscan_check_dtype(p, (x.empty() || x == "-") ? nullptr : x.c_str(), &t, &s);
            snprintf(out, sizeof(out), "%d,%d", (int)t, (int)s);
            rc = t;
        } else {
            snprintf(out, sizeof(out), "%d", rc);
            if (rc > 0)
                found++;
        }
        busy += now() - t0;
        bytes += io.bytes_read;
        if (!quiet)
            printf("%s\t%s\n", out, name);
    }
    sapscan_scan_fini();
    fprintf(stderr, "sapscan_run %s: files %zu bytes %zu found %zu seconds %.3f MB/s %.1f\n", entry.c_str(),
            files.size(), bytes, found, busy, busy > 0 ? bytes / busy / 1e6 : 0.0);
    return status;
}
