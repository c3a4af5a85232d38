// Exclusion matching: whether a policy wants a file scanned at all, from its path,
// extension and accessing process. Runs for every file: one copy of the path into a
// fixed buffer, no allocation but the extension copy.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "grepo.h"
#include "qaxd_event_id.h"
#include "qaxd_log.h"
#include "scanctrl_scanfile.h"

// Decides whether a scan result should be skipped, returning a QAXD_SCAN_STATUS code or 5 to skip,
// and 0 to scan. file_in_exclude_table is the entry point: it copies the target into a fixed
// buffer while finding the last separator, the last dot and any alternate-data-stream colon, and
// from these derives the directory and extension. It then checks, in this order, the
// scan-directory include list, the extension exclude and block lists, the folder, file and process
// wildcards, the exact file and directory exceptions, and last the extension include list.
// Drive-letter entries go through cmp_path, which fetches the DOS volume name once and caches it
// in the result.
#define SCAN_PATH_MAX 1024

static bool is_sep(char c) { return c == '/' || c == '\\'; }
static bool array_nonempty(char **a) { return a && a[0]; }

// Returns 1 at the first pattern in the NULL-terminated list that wildcard-matches text, and 0
// when none does or when either argument is null.
int exclusion_matching(const char *text, char **patterns)
{
    if (!patterns || !text)
        return 0;
    for (char **p = patterns; *p; ++p) {
        QAXD_LOG_DEBUG("exception_list_array: %s", *p);
        if (match_wildcard_utf8(*p, text)) {
            QAXD_LOG_DEBUG("MATCH - target string %s, filter %s", text, *p);
            return 1;
        }
    }
    return 0;
}

int scanctrl_mime_type_matching(const char *mime, char **patterns)
{
    if (!patterns || !mime)
        return 0;
    for (char **p = patterns; *p; ++p)
        if (match_wildcard_utf8(*p, mime))
            return 1;
    return 0;
}

// Returns 0 when path lies under dir, compared case-insensitively: dir must be a prefix ending at
// a separator boundary. With dir "/tmp", "/tmp/a" gives 0, while "/tmpx" and "/tmp" itself give 1.
// An empty dir never matches.
int path_prefix_differs(const char *path, const char *dir)
{
    size_t n = strlen(dir);
    if (n == 0 || strncasecmp(path, dir, n) != 0)
        return 1;
    // A dir that ends in a separator already marks the boundary, so only a non-empty remainder is
    // needed: "/tmp/" matches "/tmp/a" but not "/tmp/".
    if (is_sep(dir[n - 1]))
        return path[n] ? 0 : 1;
    return is_sep(path[n]) ? 0 : 1;
}

// Fetches the DOS volume name once through the result's callback, which also sets fs_kind, and
// caches it in path_prefix. dos_name_state 1 marks it as cached, so later calls return 0 at once.
// Returns -1 when there is no callback, or the callback's own error.
static int ensure_dos_name(void *ctx, qaxd_scan_result *r)
{
    if (r->dos_name_state == 1)
        return 0;
    if (!r->get_dos_name)
        return -1;
    int len = 4;
    char name[QAXD_SCAN_PATH_PREFIX_SIZE] = {0};
    int rc = r->get_dos_name(ctx, name, &len, &r->fs_kind);
    if (rc != 0)
        return rc;
    memcpy(r->path_prefix, name, sizeof(r->path_prefix));
    // Terminates the copy in case the callback filled every byte.
    r->path_prefix[sizeof(r->path_prefix) - 1] = '\0';
    r->dos_name_state = 1;
    return 0;
}

// Returns 0 on a match and 1 otherwise; the comparison is exact, or a directory-prefix test when
// directory is nonzero. An entry of the form "X:..." is first compared, without its drive, against
// the target after path_offset, and then by its drive letters against the cached volume name. For
// example, "C:\dir" compares "\dir" with the tail, then "C:" with path_prefix.
int cmp_path(void *ctx, qaxd_scan_result *r, const char *configured, int directory)
{
    const char *target = r->target ? r->target : "";
    if (configured[0] && configured[0] != '\\' && configured[1] == ':' && r->path_offset > 0) {
        // Drive-letter entries apply only when fs_kind is 0; any other kind never matches them.
        if (r->fs_kind != 0)
            return 1;
        // An offset past the target's end gives an empty tail, so the pointer stays inside the
        // string.
        const char *tail = (size_t)r->path_offset <= strlen(target) ? target + r->path_offset : "";
        int differs = directory ? path_prefix_differs(tail, configured + 2) : strcasecmp(tail, configured + 2) != 0;
        if (differs) {
            QAXD_LOG_DEBUG("[SCAN/%X] compare path(%s,%s): not matched", r->scan_id, tail, configured + 2);
            return 1;
        }
        if (ensure_dos_name(ctx, r) != 0)
            return 1;
        if (strncasecmp(r->path_prefix, configured, 2) == 0) {
            QAXD_LOG_DEBUG("[SCAN/%X] compare dos_volume(%s,%.*s): matched", r->scan_id, r->path_prefix, 2, configured);
            return 0;
        }
        return 1;
    }
    if (directory)
        return path_prefix_differs(target, configured);
    return strcasecmp(target, configured) != 0;
}

// Appends a separator to dir so that directory wildcards can match it. For paths that don't start
// with '/' and have a DOS name, it rewrites the start of the text to begin with the volume's two
// drive characters, then tests the exception_dir wildcards.
int wildcard_folder_matching(void *ctx, const char *path, const char *dir, const _scanctrl_am_config_info *info,
                             qaxd_scan_result *r)
{
    (void)path;
    if (!dir)
        return 0;
    size_t n = strlen(dir);
    // Keeps room in text for the added separator and the terminator.
    if (n >= SCAN_PATH_MAX - 1) {
        QAXD_LOG_ERR("target length %d >= PATH_MAX, skip wildcard matching.", (int)n);
        return 0;
    }
    if (!array_nonempty(info->exception_dir_list_array))
        return 0;
    char text[SCAN_PATH_MAX + 8];
    if (dir[0] == '/') {
        (void)snprintf(text, sizeof(text), "%s/", dir);
    } else {
        if (r->dos_name_state != 1 && r->get_dos_name)
            ensure_dos_name(ctx, r);
        if (r->dos_name_state == 1) {
            (void)snprintf(text, sizeof(text), "%s\\", dir);
            // Example: dir "ABCD\x" with path_offset 4 gives text "ABCD\x\". start points at "CD",
            // which is overwritten with the first two path_prefix characters, say "Z:", and moved
            // to the front, giving "Z:\x\".
            if (r->path_offset > 1 && (size_t)r->path_offset <= n) {
                // Start at the prefix's last two characters, which become the drive.
                char *start = text + r->path_offset - 2;
                start[0] = r->path_prefix[0];
                start[1] = r->path_prefix[1];
                memmove(text, start, strlen(start) + 1);
            }
        } else {
            (void)snprintf(text, sizeof(text), "%s", dir);
        }
    }
    if (exclusion_matching(text, info->exception_dir_list_array)) {
        QAXD_LOG_DEBUG("exception_dir_list FOUND: %s", text);
        return QAXD_SCAN_STATUS_DIR_EXCLUDED;
    }
    return 0;
}

// Tests only the last name component against the file wildcards. A path that doesn't start with
// '/' is split at its last backslash, or at its last '/' when it has none. A path with no
// separator, or one ending in a separator, never matches.
int wildcard_filename_matching(const char *path, const _scanctrl_am_config_info *info)
{
    if (!path)
        return 0;
    const char *sep = nullptr;
    if (path[0] != '/')
        sep = strrchr(path, '\\');
    if (!sep)
        sep = strrchr(path, '/');
    if (!sep || !sep[1])
        return 0;
    if (array_nonempty(info->exception_file_list_array) && exclusion_matching(sep + 1, info->exception_file_list_array))
        return QAXD_SCAN_STATUS_FILE_EXCLUDED;
    return 0;
}

int wildcard_process_matching(const char *image, const _scanctrl_am_config_info *info)
{
    if (!image || !info->exception_proc_list_array_wildcard)
        return 0;
    // Walk up to the count kept with the array; empty entries are skipped.
    int matched = 0;
    for (int i = 0; i + 1 < info->n_exception_proc_list_array_wildcard; ++i) {
        const char *p = info->exception_proc_list_array_wildcard[i];
        if (p && match_wildcard_utf8(p, image)) {
            matched = 1;
            break;
        }
    }
    if (!matched)
        return 0;
    // On a match, the dispatcher is told synchronously, with a one-element set holding the image
    // path, before the process status is returned.
    QAXD_LOG_DEBUG("exception_proc_list FOUND: %s", image);
    std::set<std::string> images {image};
    qaxd::send_sync(qaxd::Module::Dispatcher, qaxd::Module::ScanControl, QAXD_EVENT_DISPATCHER_PROC_EXCLUDED,
                    qaxd::lent(&images, sizeof(images))); // NOLINT(bugprone-sizeof-container): the set is the payload
    return QAXD_SCAN_STATUS_PROC_EXCLUDED;
}

// Tries folder, then file-name, then process wildcards and returns the first nonzero status.
// Results on file-system kinds other than 0 and network are never excluded here.
int wildcard_matching(void *ctx, const char *path, const char *dir, const _scanctrl_am_config_info *info,
                      qaxd_scan_result *r)
{
    if (r->fs_kind != 0 && r->fs_kind != QAXD_FS_KIND_NETWORK)
        return 0;
    int rc = wildcard_folder_matching(ctx, path, dir, info, r);
    if (!rc)
        rc = wildcard_filename_matching(path, info);
    if (!rc && r->process_image_path)
        rc = wildcard_process_matching(r->process_image_path, info);
    return rc;
}

// Bit 0x2 of flags selects wildcard matching; otherwise the comparison is exact and
// case-insensitive. A null array never matches.
static bool ext_in(const char *ext, char **array, uint32_t flags, const char *name)
{
    int k = 0;
    for (char **p = array; p && *p; ++p, ++k) {
        QAXD_LOG_DEBUG("(%d)%s: [%s]", k, name, *p);
        bool hit = flags & 0x2u ? match_wildcard_utf8(*p, ext) != 0 : strcasecmp(*p, ext) == 0;
        if (hit)
            return true;
    }
    return false;
}

// Stores one past the last separator, dot and colon into each output that is not null; an output
// whose character never occurs is left untouched. Example: "/a/b.c" gives name 3 and ext 5.
void scanctrl_get_fname_offset(const char *path, int32_t *name, int32_t *ext, int32_t *stream)
{
    if (!path)
        return;
    for (int32_t i = 0; path[i]; ++i) {
        char c = path[i];
        if (is_sep(c) && name)
            *name = i + 1;
        else if (c == '.' && ext)
            *ext = i + 1;
        else if (c == ':' && stream)
            *stream = i + 1;
    }
}

int file_in_exclude_table(void *ctx, const _scanctrl_am_config_info *info, qaxd_scan_result *r)
{
    const char *target = r->target ? r->target : "";
    char buf[SCAN_PATH_MAX];
    int last_sep = -1, last_dot = -1, stream = -1;
    size_t i = 0;
    for (; target[i]; ++i) {
        // An overlong path is not excluded: returning 0 lets the file be scanned.
        if (i >= SCAN_PATH_MAX - 1) {
            QAXD_LOG_ERR("[SCAN/%X] i >= PATH_MAX", r->scan_id);
            QAXD_LOG_ERR("file_in_exclude_table() failed.");
            return 0;
        }
        char c = target[i];
        buf[i] = c;
        // After a stream colon, characters are still copied but no longer classified, so a dot in
        // the stream name is not taken as the extension. A colon counts only after a separator, so
        // "C:" at the start is not a stream.
        if (stream >= 0)
            continue;
        if (is_sep(c))
            last_sep = (int)i;
        else if (c == '.')
            last_dot = (int)i;
        else if (c == ':' && last_sep >= 0)
            stream = (int)i;
    }
    buf[i] = '\0';
    if (stream >= 0) {
        buf[stream] = '\0';
        QAXD_LOG_INFO("[SCAN/%X] [%s] FOUND: ADS stream ", r->scan_id, target);
    }
    const char *dir;
    char dir_buf[SCAN_PATH_MAX];
    // The directory is everything before the last separator. A separator at index 0 means the
    // root, and a path with no separator is treated as the backslash root.
    if (last_sep > 0) {
        memcpy(dir_buf, buf, (size_t)last_sep);
        dir_buf[last_sep] = '\0';
        dir = dir_buf;
    } else if (last_sep == 0) {
        dir = buf[0] == '/' ? "/" : "\\";
    } else {
        dir = "\\";
    }
    const char *ext = "";
    if (last_dot > last_sep)
        ext = buf + last_dot + 1;
    // Replaces the result's extension only when a dot follows the last separator; otherwise any
    // earlier file_ext is kept.
    if (last_dot > last_sep) {
        free(r->file_ext);
        r->file_ext = strdup(ext);
    }
    if (!info) {
        QAXD_LOG_ERR("[SCAN/%X] pam_config_info == NULL", r->scan_id);
        QAXD_LOG_ERR("file_in_exclude_table() failed.");
        return 0;
    }
    // The scan-directory include list is not applied to walked manual or scheduled scans.
    bool walker = r->request_kind == QAXD_SCAN_REQUEST_KIND_WALKED &&
                  (r->profile_type == QAXD_SCAN_PROFILE_MANUAL || r->profile_type == QAXD_SCAN_PROFILE_SCHEDULED);
    if (array_nonempty(info->scan_dir_array) && !walker) {
        bool tried = false, matched = false;
        for (int k = 0; info->scan_dir_array[k]; ++k) {
            const char *d = info->scan_dir_array[k];
            // Entries holding '*' are skipped. If every entry has one, tried stays false and the
            // list excludes nothing.
            if (strchr(d, '*')) {
                QAXD_LOG_DEBUG("scan_dir_array %s has wildcard, ignore.", d);
                continue;
            }
            QAXD_LOG_DEBUG("(%d)scan_dir_array: [%s]", k, d);
            tried = true;
            if (cmp_path(ctx, r, d, 1) == 0) {
                matched = true;
                break;
            }
        }
        if (tried && !matched) {
            QAXD_LOG_INFO("[SCAN/%X] Not in the scan_dir_array [%s]", r->scan_id, target);
            return QAXD_SCAN_STATUS_DIR_EXCLUDED;
        }
    }
    // Extension lists are not consulted for alternate-data-stream targets.
    if (stream < 0) {
        if (ext_in(ext, info->extlist_ProcessExclude_array, info->extlist_flags, "extlist_ProcessExclude_array")) {
            QAXD_LOG_DEBUG("extlist_ProcessExclude_array:  FOUND: %s", ext);
            return QAXD_SCAN_STATUS_EXT_EXCLUDED;
        }
        if (ext_in(ext, info->extlist_ProcessBlock_array, info->extlist_flags, "extlist_ProcessBlock_array")) {
            QAXD_LOG_DEBUG("extlist_ProcessBlock_array:  FOUND: %s", ext);
            return QAXD_SCAN_STATUS_EXT_BLOCKED;
        }
    }
    int rc = wildcard_matching(ctx, target, dir, info, r);
    if (rc)
        return rc;
    int k = 0;
    for (char **p = info->exception_file_list_array; p && *p; ++p, ++k) {
        QAXD_LOG_DEBUG("(%d)%s: [%s]", k, "exception_file_list_array", *p);
        if (cmp_path(ctx, r, *p, 0) == 0) {
            QAXD_LOG_DEBUG("exception_file_list_array:  FOUND: %s", *p);
            return QAXD_SCAN_STATUS_FILE_EXCLUDED;
        }
    }
    k = 0;
    for (char **p = info->exception_dir_list_array; p && *p; ++p, ++k) {
        QAXD_LOG_DEBUG("(%d)%s: [%s]", k, "exception_dir_list_array", *p);
        if (cmp_path(ctx, r, *p, 1) == 0) {
            QAXD_LOG_DEBUG("exception_dir_list_array:  FOUND: %s", *p);
            return QAXD_SCAN_STATUS_DIR_EXCLUDED;
        }
    }
    // When an include-extension list exists, a file whose extension is not in it returns 5 instead
    // of 0.
    if (stream < 0 && info->extlist_Process_array) {
        if (!ext_in(ext, info->extlist_Process_array, info->extlist_flags, "extlist_Process_array"))
            return 5;
        QAXD_LOG_DEBUG("extlist_Process_array:  FOUND: %s", ext);
        return 0;
    }
    return 0;
}
