// Data-type table: engine data types (type, sub type; -1 = any sub type) mapped to a MIME
// type, the extensions a file of the type may carry and the extensions the type claims.
// Built in (220 rows); "./dt.ini" may amend or extend it when the module starts.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qaxd_log.h"
#include "scanctrl_dt.h"

namespace {

// Each row is (type, sub type, MIME type, extensions a file of the type may carry, extensions the
// type claims). Extension lists are lowercase, with ';' before and after each name, so
// DataTypeExtIn can search for ";ext;" and match whole names only. For example, ";doc;dot;"
// matches "dot" but not "do". "*" holds no ';', so DataTypeExtIn never matches it, and the caller
// must treat it as any extension.
const DataTypeRow kBuiltIn[] = {
    {-2, -1, "unknown/unknown", "*", "*"},
    {1, 6, "application/vnd.ms-outlook", ";msg;", ";msg;"},
    {1, 7, "application/vnd.ms-publisher", ";pub;", ";pub;"},
    {1, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    {2, -1, "application/vnd.ms-powerpoint", ";ppt;pot;pps;ppa;", ";ppt;pot;pps;ppa;"},
    {3, -1, "application/octet-stream", "*", "*"},
    {4, -1, "application/vnd.ms-excel", ";xls;xlt;xla;", ";xls;xlt;xla;"},
    {5, -1, "application/com", ";com;", ";com;"},
    {-1, 11, "application/octet-stream", "*", ";com;"},
    {6, -1, "image/ico", ";ico;", ";ico;"},
    {7, -1, "application/octet-stream", "*", ";exe;com;"},
    {8, -1, "application/octet-stream", "*", "*"},
    {9, -1, "application/octet-stream", "*", "*"},
    {10, -1, "image/x-pcx", ";pcx;", ";pcx;"},
    {11, -1, "application/x-cpio", "*", "*"},
    {12, -1, "image/ppm", ";ppm;", ";ppm;"},
    {13, -1, "application/octet-stream", "*", "*"},
    {14, -1, "application/octet-stream", "*", "*"},
    {15, -1, "application/x-arc-compressed", ";arc;", ";arc;"},
    {16, -1, "application/octet-stream", "*", "*"},
    {17, -1, "application/octet-stream", "*", "*"},
    {18, -1, "text/plain", "*", ";txt;msg;"},
    {19, -1, "application/octet-stream", "*", "*"},
    {20, -1, "application/x-tar", ";tar;", ";tar;"},
    {21, -1, "application/octet-stream", "*", "*"},
    {22, -1, "video/x-fli", ";fli;", ";fli;"},
    {23, -1, "unknown/unknown", "*", "*"},
    {24, -1, "application/octet-stream", "*", "*"},
    {25, -1, "application/rar", ";rar;", ";rar;"},
    {26, -1, "application/msaccess", ";mdb;", ";mdb;"},
    {27, -1, "application/octet-stream", "*", "*"},
    {28, 1, "text/html", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {28, -1, "text/plain", "*", ";txt;msg;"},
    {29, -1, "text/plain", "*", "*"},
    {30, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    {31, -1, "video/x-ms-asf", ";asf;", ";asf;"},
    {32, -1, "video/quicktime", ";mp4;qt;", ";mp4;qt;"},
    {33, -1, "video/mpeg", "*", "*"},
    {34, -1, "image/png", ";png;", ";png;"},
    {35, -1, "application/octet-stream", "*", "*"},
    {36, -1, "application/octet-stream", "*", "*"},
    {37, -1, "image/x-pict", ";pct;", ";pct;"},
    {38, -1, "application/octet-stream", "*", "*"},
    {39, -1, "application/postscript", ";ai;", ";ai;"},
    {40, -1, "audio/x-aiff", ";aiff;aif;aifc;", ";aiff;aif;aifc;"},
    {41, -1, "application/octet-stream", "*", "*"},
    {42, -1, "application/octet-stream", "*", "*"},
    {43, -1, "application/octet-stream", "*", "*"},
    {44, -1, "application/octet-stream", "*", "*"},
    {45, -1, "application/octet-stream", "*", "*"},
    {46, -1, "application/octet-stream", "*", "*"},
    {47, -1, "application/octet-stream", "*", "*"},
    {48, -1, "application/octet-stream", "*", "*"},
    {49, -1, "application/octet-stream", "*", "*"},
    {51, -1, "application/octet-stream", "*", "*"},
    {52, -1, "application/octet-stream", "*", "*"},
    {53, -1, "application/octet-stream", "*", "*"},
    {54, -1, "application/x-director", ";dcr;", ";dcr;"},
    {57, -1, "application/octet-stream", "*", "*"},
    {58, 0, "image/vnd.dwg", ";dwg;", ";dwg;"},
    {58, 1, "image/vnd.dwg", ";dwg;", ";dwg;"},
    {58, -1, "application/octet-stream", "*", "*"},
    {61, -1, "application/octet-stream", "*", "*"},
    {65, -1, "application/octet-stream", "*", "*"},
    {66, -1, "application/octet-stream", "*", "*"},
    {68, -1, "application/octet-stream", "*", "*"},
    {69, -1, "application/octet-stream", "*", "*"},
    {70, -1, "application/octet-stream", "*", "*"},
    {71, -1, "text/plain", "*", "*"},
    {72, -1, "application/octet-stream", "*", "*"},
    {74, -1, "application/octet-stream", "*", "*"},
    {75, -1, "application/octet-stream", "*", "*"},
    {76, -1, "application/octet-stream", "*", "*"},
    {78, -1, "application/octet-stream", "*", "*"},
    {79, -1, "application/octet-stream", "*", "*"},
    {80, -1, "application/octet-stream", "*", "*"},
    {81, -1, "application/octet-stream", "*", "*"},
    {83, -1, "application/octet-stream", "*", "*"},
    {84, -1, "application/octet-stream", "*", "*"},
    {85, -1, "application/octet-stream", "*", "*"},
    {86, -1, "application/octet-stream", "*", "*"},
    {87, -1, "audio/x-realaudio", ";ra;", ";ra;"},
    {90, -1, "application/octet-stream", "*", "*"},
    {92, -1, "application/octet-stream", "*", "*"},
    {94, -1, "video/x-scm", ";scm;", ";scm;"},
    {95, -1, "application/octet-stream", "*", "*"},
    {96, -1, "application/octet-stream", "*", "*"},
    {97, -1, "application/octet-stream", "*", "*"},
    {98, -1, "application/octet-stream", "*", "*"},
    {99, -1, "application/octet-stream", "*", "*"},
    {100, -1, "application/octet-stream", "*", "*"},
    {101, -1, "application/octet-stream", "*", "*"},
    {102, -1, "application/octet-stream", "*", "*"},
    {103, -1, "application/octet-stream", "*", "*"},
    {104, -1, "application/octet-stream", "*", "*"},
    {106, -1, "application/octet-stream", "*", "*"},
    {107, -1, "application/octet-stream", "*", "*"},
    {109, -1, "application/octet-stream", "*", "*"},
    {110, -1, "image/x-wmf", ";wmf;", ";wmf;"},
    {112, -1, "application/octet-stream", "*", "*"},
    {115, -1, "application/octet-stream", "*", "*"},
    {116, -1, "application/octet-stream", "*", "*"},
    {117, -1, "unknown/unknown", "*", "*"},
    {118, -1, "unknown/unknown", "*", "*"},
    {119, -1, "application/octet-stream", "*", "*"},
    {120, -1, "image/x-cpt", ";cpt;", ";cpt;"},
    {121, -1, "application/x-bzip2", "*", "*"},
    {122, -1, "application/octet-stream", "*", "*"},
    {123, -1, "application/octet-stream", "*", "*"},
    {124, -1, "application/octet-stream", "*", "*"},
    {125, -1, "application/octet-stream", "*", "*"},
    {126, -1, "application/octet-stream", "*", "*"},
    {127, -1, "application/octet-stream", "*", "*"},
    {128, -1, "application/octet-stream", "*", "*"},
    {129, -1, "application/octet-stream", "*", "*"},
    {200, -1, "application/octet-stream", "*", "*"},
    {201, -1, "application/octet-stream", "*", "*"},
    {202, -1, "application/octet-stream", "*", "*"},
    {203, -1, "application/octet-stream", "*", "*"},
    {4000, -1, "application/octet-stream", "*", "*"},
    {4001, -1, "application/octet-stream", "*", "*"},
    {4002, -1, "image/jpeg", ";jpg;jpeg;jpe;jif;jfif;jfi;", ";jpg;jpeg;jpe;jif;jfif;jfi;"},
    {4003, 3, "application/x-silverlight-app", ";xap;", ";xap;"},
    {4004, -1, "audio/basic", ";snd;au;", ";snd;au;"},
    {4003, -1, "application/zip", ";zip;zipx;", ";zip;zipx;"},
    {4005, -1, "application/x-java-class", ";class;", ";class;"},
    {4006, -1, "application/octet-stream", "*", "*"},
    {4007, -1, "application/octet-stream", "*", "*"},
    {4008, -1, "application/octet-stream", "*", "*"},
    {4009, -1, "application/octet-stream", "*", "*"},
    {4010, -1, "application/octet-stream", "*", "*"},
    {4011, -1, "application/octet-stream", "*", "*"},
    {4012, -1, "application/octet-stream", "*", "*"},
    {4013, -1, "application/octet-stream", "*", "*"},
    {4014, -1, "application/octet-stream", "*", "*"},
    {4015, -1, "application/octet-stream", "*", "*"},
    {4016, -1, "application/octet-stream", "*", "*"},
    {4017, -1, "application/octet-stream", "*", "*"},
    {4018, -1, "application/octet-stream", "*", "*"},
    {4019, -1, "application/octet-stream", "*", "*"},
    {4020, -1, "application/octet-stream", "*", "*"},
    {4021, -1, "image/msp", ";msp;", ";msp;"},
    {4022, -1, "image/msp", ";msp;", ";msp;"},
    {4023, -1, "application/octet-stream", "*", "*"},
    {4024, -1, "image/tiff", ";tif;tiff;", ";tif;tiff;"},
    {4025, -1, "application/wordperfect", ";wp;wp5;wp6;wpd;w60;w61;", ";wp;wp5;wp6;wpd;w60;w61;"},
    {4026, -1, "image/x-ras", ";ras;", ";ras;"},
    {4027, -1, "application/octet-stream", "*", "*"},
    {4028, -1, "audio/midi", ";mid;midi;rmi;mdi;kar;", ";mid;midi;rmi;mdi;kar;"},
    {4029, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    {4030, -1, "application/octet-stream", "*", "*"},
    {4031, -1, "audio/x-mpeg-3", ";mp3;", ";mp3;"},
    {4032, -1, "application/octet-stream", "*", "*"},
    {4033, -1, "application/octet-stream", "*", "*"},
    {4034, -1, "application/octet-stream", "*", "*"},
    {4035, -1, "application/octet-stream", "*", "*"},
    {4036, -1, "application/vnd.rn-realmedia", ";rm;", ";rm;"},
    {4037, -1, "application/octet-stream", "*", "*"},
    {4038, -1, "application/x-shockwave-flash", ";swf;", ";swf;"},
    {4039, -1, "application/octet-stream", "*", "*"},
    {4040, -1, "application/octet-stream", "*", "*"},
    {4041, -1, "application/octet-stream", "*", "*"},
    {4042, -1, "application/octet-stream", "*", "*"},
    {4043, -1, "application/postscript", ";ps;", ";ps;"},
    {4044, -1, "application/octet-stream", "*", "*"},
    {4045, 1, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ";docx;dotx;docm;dotm;",
     ";docx;dotx;docm;dotm;"},
    {4045, 2, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ";xlsx;xltx;xlsm;xltm;xlam;xlsb;",
     ";xlsx;xltx;xlsm;xltm;xlam;xlsb;"},
    {4045, 3, "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     ";pptx;potx;ppsx;ppam;pptm;potm;ppsm;", ";pptx;potx;ppsx;ppam;pptm;potm;ppsm;"},
    {4045, -1, "application/octet-stream", "*", "*"},
    {4046, -1, "image/vnd.ms-modi", ";mdi;", ";mdi;"},
    {4047, -1, "video/x-flv", ";flv;", ";flv;"},
    {4048, -1, "application/vnd.oasis.opendocument", ";odf;", ";odf;"},
    {4049, -1, "application/java-archive", ";jar;zip;", ";jar;zip;"},
    {4050, -1, "application/octet-stream", "*", "*"},
    {6000, -1, "application/octet-stream", "*", "*"},
    {6001, -1, "application/octet-stream", "*", "*"},
    {6002, -1, "text/plain", "*", "*"},
    {6003, -1, "application/octet-stream", "*", "*"},
    {6004, -1, "application/octet-stream", "*", "*"},
    {6005, -1, "image/gif", ";gif;", ";gif;"},
    {6006, -1, "application/octet-stream", "*", "*"},
    {6007, -1, "application/postscript", ";ps;", ";ps;"},
    {6008, -1, "application/rtf", ";rtf;", ";rtf;"},
    {6010, -1, "text/plain", "*", "*"},
    {6011, -1, "application/octet-stream", "*", "*"},
    {6012, -1, "application/octet-stream", "*", "*"},
    {6013, -1, "application/octet-stream", "*", "*"},
    {6014, -1, "audio/x-voc", ";voc;", ";voc;"},
    {6015, -1, "application/pdf", ";pdf;", ";pdf;"},
    {6016, -1, "application/octet-stream", "*", "*"},
    {6017, -1, "application/octet-stream", "*", "*"},
    {6018, -1, "application/octet-stream", "*", "*"},
    {6019, -1, "application/octet-stream", "*", "*"},
    {2000, -1, "application/octet-stream", "*", "*"},
    {2001, -1, "image/bmp", ";bmp;", ";bmp;"},
    {2002, -1, "application/octet-stream", "*", "*"},
    {2003, -1, "application/x-gzip", "*", "*"},
    {2004, -1, "application/octet-stream", "*", "*"},
    {2005, -1, "application/octet-stream", "*", "*"},
    {1000, -1, "application/octet-stream", "*", "*"},
    {-1, 1, "application/javascript", ";js;jsxinc;jsx;", ";js;jsxinc;jsx;"},
    {-1, 2, "application/ecmascript", ";es;", ";es;"},
    {-1, 4, "application/sar", ";sar;", ";sar;"},
    {-1, 5, "application/x-alf", ";alf;", ";alf;"},
    {-1, 6, "application/x-otf", ";otf;", ";otf;"},
    {-1, 7, "application/x-kep", ";kep;", ";kep;"},
    {-1, 8, "application/x-sim", ";sim;", ";sim;"},
    {-1, 9, "application/x-sapshortcut", ";sap;sapc;", ";sap;sapc;"},
    {-1, 10, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 1, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 2, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 3, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, -1, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {-1, 12, "image/svg+xml", ";svg;", ";svg;"},
    {-1, 13, "text/xsl", ";xsl;", ";xsl;"},
    {-1, 14, "application/x-vbs", "*", "*"},
    {-1, 15, "application/xhtml+xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {-1, 16, "text/csv", "*", ";csv;txt;"},
    {-1, 17, "application/hta", ";hta;", ";hta;"},
    {1006, -1, "font/ttf", ";ttf;", ";ttf;"},
};

// Points at the built-in rows or at the heap copy made by InitDataTypeTable. DataTypeTable hands
// out this pointer, so it and g_count must change together.
const DataTypeRow *g_table = kBuiltIn;
// Row count of g_table. ResetDataTypeTable also uses it as the row count of g_owned when freeing.
unsigned long g_count = sizeof(kBuiltIn) / sizeof(kBuiltIn[0]);
// Every text in these rows is heap-allocated, so set_texts and free_rows may free it; rows of
// kBuiltIn must never reach them.
DataTypeRow *g_owned = nullptr; // the loaded copy, when one is current

// Frees the three texts of the first n rows, then the array. Rows still zeroed by calloc free
// nothing, so a partly filled copy can be released.
void free_rows(DataTypeRow *rows, unsigned long n)
{
    for (unsigned long i = 0; i < n; ++i) {
        free(const_cast<char *>(rows[i].mime));
        free(const_cast<char *>(rows[i].exts));
        free(const_cast<char *>(rows[i].claimed));
    }
    free(rows);
}

// Returns an ASCII lowercase copy; the unsigned char cast keeps tolower defined for bytes above
// 127.
std::string lower(const char *text)
{
    std::string out(text);
    for (char &c : out)
        c = (char)tolower((unsigned char)c);
    return out;
}

// All-or-nothing: the three new texts are duplicated first, and the row changes only when all
// three succeed. Otherwise the row keeps its old texts and false is returned. The old texts are
// freed, so row must hold heap strings or nulls.
bool set_texts(DataTypeRow &row, const char *mime, const char *exts, const char *claimed)
{
    char *m = strdup(mime), *e = strdup(exts), *c = strdup(claimed);
    if (!m || !e || !c) {
        free(m);
        free(e);
        free(c);
        return false;
    }
    free(const_cast<char *>(row.mime));
    free(const_cast<char *>(row.exts));
    free(const_cast<char *>(row.claimed));
    row.mime = m;
    row.exts = e;
    row.claimed = c;
    return true;
}

} // namespace

// Public mirror of the row count; every function here that changes g_count sets it to the same
// value.
unsigned long g_ulNumOfDtTable = sizeof(kBuiltIn) / sizeof(kBuiltIn[0]);

// Both results describe the current table and become invalid when ResetDataTypeTable or
// InitDataTypeTable frees or moves it.
const DataTypeRow *DataTypeTable(void) { return g_table; }
unsigned long DataTypeTableCount(void) { return g_count; }

// Frees the loaded copy, if any, and returns to the built-in rows. It must run while g_count still
// counts g_owned's rows, which is why the loader counts a row only after filling it.
void ResetDataTypeTable(void)
{
    if (g_owned)
        free_rows(g_owned, g_count);
    g_owned = nullptr;
    g_table = kBuiltIn;
    g_count = g_ulNumOfDtTable = sizeof(kBuiltIn) / sizeof(kBuiltIn[0]);
}

// Always resets first, so a second call starts from the built-in table and drops earlier
// amendments. Without a path or a readable file, the built-in table stays. Otherwise every
// built-in row is copied to the heap, and each line of the [DataTypeTable] section then replaces
// the texts of the row with the same type and sub type or is appended as a new row.
void InitDataTypeTable(const char *path)
{
    ResetDataTypeTable();
    if (!path)
        return;
    FILE *file = fopen(path, "r");
    if (!file)
        return;
    unsigned long n = g_count;
    auto *rows = static_cast<DataTypeRow *>(calloc(n, sizeof(DataTypeRow)));
    if (!rows) {
        (void)fclose(file);
        return;
    }
    // Copying the texts lets set_texts free and replace them later. A failed copy frees what was
    // made and leaves the built-in table current.
    for (unsigned long i = 0; i < n; ++i) {
        rows[i].type = kBuiltIn[i].type;
        rows[i].subtype = kBuiltIn[i].subtype;
        if (!set_texts(rows[i], kBuiltIn[i].mime, kBuiltIn[i].exts, kBuiltIn[i].claimed)) {
            free_rows(rows, n);
            (void)fclose(file);
            return;
        }
    }
    // From here g_owned is current, so any failure must go through ResetDataTypeTable to free it.
    g_owned = rows;
    g_table = rows;
    g_count = g_ulNumOfDtTable = n;

    char line[4096];
    bool in_table = false;
    while (fgets(line, sizeof(line), file)) {
        // The line ends at the first CR or LF, so CRLF files such as DumpDataTypeTable's output
        // read the same as LF ones. A line longer than 4095 characters is read in pieces, and each
        // piece is treated as a line.
        line[strcspn(line, "\r\n")] = '\0';
        // Section names must fill the whole line, ignoring case. Lines outside [DataTypeTable],
        // including those after [ZeaObjectTypeTable], are skipped, as are empty ones.
        if (strcasecmp(line, "[DataTypeTable]") == 0) {
            in_table = true;
            continue;
        }
        if (strcasecmp(line, "[ZeaObjectTypeTable]") == 0) {
            in_table = false;
            continue;
        }
        if (!in_table || !line[0])
            continue;
        const char *fields[5] = {"", "", "", "", ""};
        int nf = 0;
        // Split at each TAB: an empty field between two TABs is a field.
        char *rest = line;
        // strsep stops at each TAB and writes a NUL there, so the fifth field ends at a sixth TAB
        // and the rest of the line is ignored. For example, "18\t-1\ttext/plain\t*\t;txt;" gives
        // five fields.
        for (char *f; nf < 5 && (f = strsep(&rest, "\t")) != nullptr;)
            fields[nf++] = f;
        // A short line ends reading of the whole file, not just this line. Rows already applied
        // stay.
        if (nf < 5) {
            QAXD_LOG_NOTICE("Invalid line: '%s','%s','%s','%s','%s'", fields[0], fields[1], fields[2], fields[3],
                            fields[4]);
            break;
        }
        // strtoul gives 0 for a non-number. "-1" becomes ULONG_MAX, which the cast reduces modulo
        // 2^32 to -1, so negative sub types can be written as usual.
        int32_t type = (int32_t)strtoul(fields[0], nullptr, 10);
        int32_t subtype = (int32_t)strtoul(fields[1], nullptr, 10);
        // Only the extension lists are lowercased, to match DataTypeExtIn's lowercased needle; the
        // MIME type is stored as written.
        std::string exts = lower(fields[3]), claimed = lower(fields[4]);
        // Matches both numbers exactly. Unlike in DataTypeLookup, a sub type of -1 here matches
        // only a row whose sub type is -1.
        unsigned long at = g_count;
        for (unsigned long i = 0; i < g_count; ++i)
            if (g_owned[i].type == type && g_owned[i].subtype == subtype) {
                at = i;
                break;
            }
        if (at < g_count) {
            // A failed replacement drops the whole loaded table, earlier lines included, and ends
            // reading.
            if (!set_texts(g_owned[at], fields[2], exts.c_str(), claimed.c_str())) {
                QAXD_LOG_NOTICE("SetupDataTypeTable(): DataTypeTable[%lu] = '%s','%s','%s' failed", at, fields[2],
                                exts.c_str(), claimed.c_str());
                ResetDataTypeTable();
                break;
            }
            continue;
        }
        // The table grows by one row per new line. If realloc fails, the old block is still valid
        // and this line is skipped.
        auto *grown = static_cast<DataTypeRow *>(realloc(g_owned, (g_count + 1) * sizeof(DataTypeRow)));
        if (!grown)
            continue;
        // realloc may move the block, so both pointers take the new address.
        g_owned = grown;
        g_table = grown;
        DataTypeRow &row = g_owned[g_count];
        // The texts start as nulls so set_texts has nothing old to free. g_count still excludes
        // this row, so a reset on failure frees only filled rows.
        row = DataTypeRow {type, subtype, nullptr, nullptr, nullptr};
        if (!set_texts(row, fields[2], exts.c_str(), claimed.c_str())) {
            QAXD_LOG_NOTICE("SetupDataTypeTable(): DataTypeTable[%lu] = '%s','%s' failed", g_count, fields[2],
                            exts.c_str());
            ResetDataTypeTable();
            break;
        }
        // Only now is the row counted. An appended row comes after any earlier row of its type, so
        // for type 28 DataTypeLookup returns the built-in (28, -1) row ahead of an appended (28,
        // 2) row.
        g_count = g_ulNumOfDtTable = g_count + 1;
    }
    (void)fclose(file);
}

// Writes the current table under a [DataTypeTable] header, in the tab-separated layout
// InitDataTypeTable reads, with CRLF line endings. An existing file is truncated.
void DumpDataTypeTable(const char *path)
{
    if (!path)
        return;
    FILE *file = fopen(path, "w");
    if (!file)
        return;
    (void)fputs("[DataTypeTable]\r\n", file);
    for (unsigned long i = 0; i < g_count; ++i)
        (void)fprintf(file, "%d\t%d\t%s\t%s\t%s\r\n", g_table[i].type, g_table[i].subtype, g_table[i].mime,
                      g_table[i].exts, g_table[i].claimed);
    (void)fclose(file);
}

// Returns the first row whose type equals type and whose sub type equals subtype or is -1, so row
// order decides, and specific sub types are listed before their type's -1 row. For example, (28,
// 1) gives text/html, (28, 5) gives text/plain, and (58, 2) gives the octet-stream row after the
// two dwg rows. Rows with type -1 match only a type of -1. Returns nullptr when nothing matches.
const DataTypeRow *DataTypeLookup(int32_t type, int32_t subtype)
{
    for (unsigned long i = 0; i < g_count; ++i)
        if (g_table[i].type == type && (g_table[i].subtype == subtype || g_table[i].subtype == -1))
            return &g_table[i];
    return nullptr;
}

// Builds ";ext;" in lowercase and searches list for it, so "DOC" matches ";doc;dot;". A leading
// dot is kept, so ".doc" does not match. The list itself is not lowercased here. A null argument,
// an ext over 261 characters, or a "*" list gives false.
bool DataTypeExtIn(const char *list, const char *ext)
{
    if (!list || !ext)
        return false;
    char needle[264];
    size_t n = strlen(ext);
    if (n + 3 > sizeof(needle))
        return false;
    needle[0] = ';';
    for (size_t i = 0; i < n; ++i)
        needle[i + 1] = (char)tolower((unsigned char)ext[i]);
    needle[n + 1] = ';';
    needle[n + 2] = '\0';
    return strstr(list, needle) != nullptr;
}
