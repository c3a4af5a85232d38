// Store handles: open, flush, rollback, close, load, print, dump, root prefix, and the
// binary form's save and load functions.
//
// Files are never rewritten in place: flush, rollback and the backups write a new file
// beside the old one, sync it and rename it over the old name. A handle's lock is on the
// file it opened; whoever finds, after waiting for a lock, that its file was replaced in
// the meantime opens the new one and waits again, so nobody works on stale content.
#include "pk_internal.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Caps the binary form at 16 MiB (16 << 20 bytes), both for decoding and for reading from a
// stream. It also keeps every accepted length within an int.
constexpr size_t kMaxBinary = 16u << 20; // binary input cap

// True only when the open descriptor and the path now lead to the same inode on the same device. A
// path that no longer exists gives false.
bool same_file(int fd, const char *path)
{
    struct stat a {};
    struct stat b {};
    return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens path and locks it; repeats while the locked file is no longer the one at path.
int open_locked(const char *path, bool write, bool *lock_failed)
{
    *lock_failed = false;
    // Each round opens whatever the path names now. A rename that replaced the file while this one
    // waited for the lock sends the loop on to the new file.
    for (;;) {
        // Writers create the file with mode 0600 when it is absent and open it for appending;
        // readers need it to exist already.
        int fd = write ? open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        // errno is saved across the close so the caller's %m reports the lock error. lock_failed
        // tells the caller which step failed.
        if (pk_lock(fd, write ? F_WRLCK : F_RDLCK) != 0) {
            int err = errno;
            close(fd);
            errno = err;
            *lock_failed = true;
            return -1;
        }
        if (same_file(fd, path)) {
            return fd;
        }
        close(fd); // replaced while we waited
    }
}

// Returns a document that pk_keep_root accepted, or null. A document rejected there is freed
// before returning.
IXML_Document *new_store_document()
{
    IXML_Document *doc = pk_new_document();
    if (!doc) {
        return nullptr;
    }
    if (!pk_keep_root(doc)) {
        pk_free(&doc->n);
        return nullptr;
    }
    return doc;
}

// A missing root or one named "cfg" leaves no prefix, which is the default. Any other root name,
// say "net", gives the prefix "/net/" through pakso_set_xroot.
void set_prefix_from_root(pakso_handle *h)
{
    IXML_Node *root = pk_root(h->document);
    free(h->prefix);
    h->prefix = nullptr;
    h->prefix_len = 0;
    if (root && root->nodeName && strcmp(root->nodeName, "cfg") != 0) {
        pakso_set_xroot(h, root->nodeName);
    }
}

// Takes the write lock on the handle's file, and the file that is now at its path when
// the locked one was replaced behind its back.
bool lock_for_write(pakso_handle *h, const char *fn)
{
    // The lock is first taken on the descriptor the handle already has. Only when that file is no
    // longer the one at the path is the new file opened.
    int fd = fileno(h->file);
    if (pk_lock(fd, F_WRLCK) != 0) {
        pk_log("%s: lock %s: %m", fn, h->path);
        return false;
    }
    if (same_file(fd, h->path)) {
        return true;
    }
    bool lock_failed = false;
    int nfd = open_locked(h->path, true, &lock_failed);
    if (nfd < 0) {
        pk_log("%s: reopen %s: %m", fn, h->path);
        return false;
    }
    // The old stream is closed only after the new one is ready, so on any failure here the handle
    // keeps its old file.
    FILE *nf = fdopen(nfd, "a+");
    if (!nf) {
        pk_log("%s: fdopen %s: %m", fn, h->path);
        close(nfd);
        return false;
    }
    fclose(h->file); // NOLINT(cert-err33-c): a read handle; the lock it held goes with it
    h->file = nf;
    return true;
}

// Replaces the handle's file by text: the file the path leads to (a link stays a link).
// On success the handle holds the new file, write-locked.
bool replace_store_file(pakso_handle *h, const char *text, size_t len, const char *fn)
{
    // Resolving the path makes the replacement land on a link's target, so a symbolic link at the
    // path stays in place.
    char real[PATH_MAX];
    if (!realpath(h->path, real)) {
        pk_log("%s: realpath(%s): %m", fn, h->path);
        return false;
    }
    struct stat st {};
    // The current file's stat goes to pk_replace_file along with the content; what names the step
    // that failed, for the log.
    if (fstat(fileno(h->file), &st) != 0) {
        pk_log("%s: fstat(%s): %m", fn, h->path);
        return false;
    }
    int nfd = -1;
    const char *what = "";
    if (pk_replace_file(real, text, len, &st, &nfd, &what) != 0) {
        pk_log("%s: %s %s: %m", fn, what, real);
        return false;
    }
    // On success pk_replace_file hands back the new file's descriptor through nfd, and this stream
    // wraps it.
    FILE *nf = fdopen(nfd, "a+");
    if (!nf) {
        // The new content is in place; keep working on it through the old stream's name.
        pk_log("%s: fdopen %s: %m", fn, real);
        close(nfd);
        return false;
    }
    fclose(h->file); // NOLINT(cert-err33-c): the replaced file; closing drops its lock
    h->file = nf;
    return true;
}

// The handle's backup name is swapped only when the new one was built and copied; on failure the
// old name stays.
bool build_backup_name(pakso_handle *h, const char *path, bool for_new_file)
{
    std::string name;
    if (!pk_backup_name(path, name, for_new_file)) {
        return false;
    }
    char *copy = strdup(name.c_str());
    if (!copy) {
        return false;
    }
    free(h->backup);
    h->backup = copy;
    return true;
}

} // namespace

extern "C" {

// Type 0 reads and keeps only the parsed document. Type 1 writes and keeps a backup of the content
// it opened. Type 2 writes and also accepts a null path or an empty file, starting a new document
// marked dirty.
pakso_handle *pakso_open(const char *path, int type)
{
    if (type < 0 || type > 2) {
        pk_log("pakso_open: open type %d", type);
        return nullptr;
    }
    // calloc zeroes every field, so pakso_close can tidy up a handle that failed at any step
    // below.
    auto *h = static_cast<pakso_handle *>(calloc(1, sizeof(pakso_handle)));
    if (!h) {
        pk_log("pakso_open: malloc: %m");
        return nullptr;
    }
    h->type = type;
    // Only type 2 may work without a file; its document then lives only in memory.
    if (!path) {
        if (type == 2) {
            h->document = new_store_document();
            if (h->document) {
                h->dirty = 1;
                return h;
            }
        }
        pk_log("pakso_open: strdup(%s): %m", "(null)");
        pakso_close(h);
        return nullptr;
    }
    h->path = strdup(path);
    if (!h->path) {
        pk_log("pakso_open: strdup(%s): %m", path);
        pakso_close(h);
        return nullptr;
    }
    // Types 1 and 2 take the write lock and keep it; type 0 takes a read lock.
    bool write = type != 0;
    bool lock_failed = false;
    int fd = open_locked(path, write, &lock_failed);
    if (fd < 0) {
        if (lock_failed) {
            pk_log("pakso_open: lock %s: %m", path);
        } else {
            pk_log(write ? "pakso_open: open %s for \"a+\": %m" : "pakso_open: open %s for \"r\": %m", path);
        }
        pakso_close(h);
        return nullptr;
    }
    h->file = fdopen(fd, write ? "a+" : "r");
    if (!h->file) {
        pk_log("pakso_open: fdopen %s: %m", path);
        close(fd);
        pakso_close(h);
        return nullptr;
    }
    h->locked = 1;
    if (type == 1) {
        // Left by writers killed during a flush: no writer is at work while we hold the lock.
        char real[PATH_MAX];
        if (realpath(path, real)) {
            pk_remove_stale_temps(real);
        }
    }
    std::string text;
    bool read_ok = false;
    // The read has no size cap. A failed string allocation is reported as ENOMEM so the %m in the
    // log shows it.
    try {
        read_ok = pk_read_all(fd, text, SIZE_MAX);
    } catch (...) {
        errno = ENOMEM;
    }
    if (!read_ok) {
        pk_log("pakso_open: read %s: %m", path);
        pakso_close(h);
        return nullptr;
    }
    // For type 2 an empty file starts a fresh document. For the other types empty text counts as a
    // syntax error, as does a parse that yields no root element.
    if (type == 2 && text.empty()) {
        h->document = new_store_document();
        h->dirty = 1;
        if (!h->document) {
            pk_log("pakso_open: malloc: %m");
            pakso_close(h);
            return nullptr;
        }
    } else {
        int rc = text.empty() ? IXML_SYNTAX_ERR : pk_parse(text.data(), text.size(), &h->document);
        if (rc != IXML_SUCCESS || !pk_root(h->document)) {
            pk_log("pakso_open: parse %s: error %d", path, rc != IXML_SUCCESS ? rc : IXML_SYNTAX_ERR);
            pakso_close(h);
            return nullptr;
        }
    }
    set_prefix_from_root(h);
    if (type == 1) {
        // The backup holds the document as printed, not the file's raw bytes, and it is what
        // pakso_rollback reloads.
        char *printed = ixmlPrintNode_PK(&h->document->n);
        if (!printed) {
            pk_log("pakso_open: ixmlPrintDocument_PK: %s %m", path);
            pakso_close(h);
            return nullptr;
        }
        if (!build_backup_name(h, path, false)) {
            pk_log("pakso_open: gen backup file name %s%s %m", path, ".bak");
            free(printed);
            pakso_close(h);
            return nullptr;
        }
        // Leftover temporaries beside the backup are cleared first, since no other writer holds
        // the lock now.
        pk_remove_stale_temps(h->backup);
        const char *what = "";
        // A failed backup is only logged; the handle is still returned.
        if (pk_replace_file(h->backup, printed, strlen(printed), nullptr, nullptr, &what) != 0) {
            pk_log("pakso dumpBackFile: open %s for \"w+\": %s %m", h->backup, what);
            pk_log("pakso_open: dump backup file name %s%s %m", path, ".bak");
        }
        free(printed);
    }
    // A read handle drops its lock and file here. pakso_flush and pakso_rollback both need a
    // locked file, so they return -1 for it.
    if (type == 0) {
        pk_lock(fileno(h->file), F_UNLCK); // NOLINT(cert-err33-c): closed right after
        h->locked = 0;
        fclose(h->file); // NOLINT(cert-err33-c): read only
        h->file = nullptr;
    }
    return h;
}

// Returns -1 only for a null handle; otherwise it frees everything and returns 0.
int pakso_close(pakso_handle *h)
{
    if (!h) {
        return -1;
    }
    pk_free(reinterpret_cast<IXML_Node *>(h->document));
    h->document = nullptr;
    if (h->file) {
        // The lock is released before the stream is closed.
        if (h->locked) {
            pk_lock(fileno(h->file), F_UNLCK); // NOLINT(cert-err33-c): the close releases it anyway
            h->locked = 0;
        }
        fclose(h->file); // NOLINT(cert-err33-c): nothing buffered; every write went to a new file
        h->file = nullptr;
    }
    // The backup is deleted only when a write handle changed its document and flushed it at least
    // once. pakso_rollback clears both flags, so a rolled-back handle keeps its backup.
    if (h->type == 1 && h->dirty && h->flushed && h->path) {
        if (build_backup_name(h, h->path, false)) {
            unlink(h->backup); // NOLINT(cert-err33-c): a backup already gone is fine
        } else {
            pk_log("pakso_close: gen backup file name %s%s %m", h->path, ".bak");
        }
    }
    free(h->path);
    free(h->backup);
    free(h->prefix);
    free(h);
    return 0;
}

int pakso_flush(pakso_handle *h)
{
    // Fails without an open, locked file, which is always the case for read handles.
    if (!h || !h->file || !h->locked) {
        return -1;
    }
    // dirty stays set after writing, so each later flush writes the document again and close still
    // sees it as changed.
    if (h->dirty) {
        if (!lock_for_write(h, "pakso_flush")) {
            return -1;
        }
        char *printed = h->document ? ixmlPrintNode_PK(&h->document->n) : nullptr;
        if (!printed) {
            pk_log("pakso_flush: ixmlPrintDocument_PK(%d): %s", fileno(h->file), h->path);
            return -1;
        }
        bool ok = replace_store_file(h, printed, strlen(printed), "pakso_flush");
        free(printed);
        if (!ok) {
            return -1;
        }
        h->flushed = 1;
    }
    // Whether or not anything was written, the handle ends with a read lock, which lets readers in
    // until the next write.
    if (pk_lock(fileno(h->file), F_RDLCK) != 0) {
        pk_log("pakso_flush: lock %s: %m", h->path);
        return -1;
    }
    return 0;
}

// Returns -1 for a handle without a locked file or a failed write lock, and -2 when the backup
// can't be named or loaded. It returns -3 when the backup can't be printed or written over the
// store.
int pakso_rollback(pakso_handle *h)
{
    if (!h || !h->file || !h->locked) {
        return -1;
    }
    if (!lock_for_write(h, "pakso_rollback")) {
        return -1;
    }
    // With no changes there is nothing to undo, and the write lock taken above is kept.
    if (!h->dirty) {
        return 0;
    }
    if (!build_backup_name(h, h->path, false)) {
        pk_log("pakso_rollback: gen backup file name %s%s %m", h->path, ".bak");
        return -2;
    }
    // The current document is dropped before loading, so a failed load leaves the handle with no
    // document.
    pk_free(reinterpret_cast<IXML_Node *>(h->document));
    h->document = nullptr;
    int rc = ixmlLoadDocumentEx_PK(h->backup, &h->document);
    if (rc != IXML_SUCCESS || !pk_root(h->document)) {
        pk_log("pakso_rollback: load %s: error %d", h->backup, rc != IXML_SUCCESS ? rc : IXML_SYNTAX_ERR);
        pk_free(reinterpret_cast<IXML_Node *>(h->document));
        h->document = nullptr;
        return -2;
    }
    // The reloaded backup is printed and written over the store, so afterwards both the file and
    // memory match the backup.
    char *printed = ixmlPrintNode_PK(&h->document->n);
    if (!printed) {
        pk_log("pakso_rollback: ixmlPrintDocument_PK: %s %m", h->backup);
        return -3;
    }
    bool ok = replace_store_file(h, printed, strlen(printed), "pakso_rollback");
    free(printed);
    if (!ok) {
        return -3;
    }
    h->dirty = 0;
    h->flushed = 0;
    return 0;
}

// A null or empty text, or one without a root element, gives -6 and leaves the handle's document
// untouched.
int pakso_load(pakso_handle *h, const char *text)
{
    if (!h) {
        return -1;
    }
    IXML_Document *doc = nullptr;
    int rc = text && *text ? pk_parse(text, strlen(text), &doc) : IXML_SYNTAX_ERR;
    if (rc != IXML_SUCCESS || !pk_root(doc)) {
        pk_free(reinterpret_cast<IXML_Node *>(doc));
        return -6;
    }
    pk_free(reinterpret_cast<IXML_Node *>(h->document));
    // The new document exists only in memory until the next flush writes it, which dirty now asks
    // for.
    h->document = doc;
    set_prefix_from_root(h);
    h->dirty = 1;
    return 0;
}

// The caller owns the returned text and frees it with free, as this file does with every printed
// string.
char *pakso_print(pakso_handle *h)
{
    if (!h || !h->document) {
        return nullptr;
    }
    return ixmlPrintNode_PK(&h->document->n);
}

int pakso_dump(pakso_handle *h, int fd)
{
    if (!h || fd < 0) {
        return -1;
    }
    char *printed = pakso_print(h);
    if (!printed) {
        return -6;
    }
    // The terminating NUL is written too, so a reader of fd sees where the text ends.
    bool ok = pk_write_all(fd, printed, strlen(printed) + 1);
    free(printed);
    if (!ok) {
        pk_log("pakso_dump: write(%d): %m", fd);
        return -1;
    }
    return 0;
}

// Returns 0 for any non-null handle and name, even when strdup fails and leaves no prefix.
int pakso_set_xroot(pakso_handle *h, const char *name)
{
    if (!h || !name) {
        return -1;
    }
    free(h->prefix);
    h->prefix = nullptr;
    h->prefix_len = 0;
    if (!*name) {
        return 0; // no root name, no prefix: the default "/cfg/", not "//"
    }
    // For "net" the prefix is "/net/" with prefix_len 5. A name too long for 256 bytes is cut
    // short.
    char buf[256];
    snprintf(buf, sizeof buf, "/%s/", name); // NOLINT(cert-err33-c): a longer name is cut to fit
    h->prefix = strdup(buf);
    if (h->prefix) {
        h->prefix_len = static_cast<int32_t>(strlen(buf));
    }
    return 0;
}

// Both outputs are cleared first, so any failure leaves null and 0. On success the caller frees
// the buffer.
int pakso_xml_to_buf(pakso_handle *h, char **buffer, uint32_t *length)
{
    if (buffer) {
        *buffer = nullptr;
    }
    if (length) {
        *length = 0;
    }
    if (!h || !buffer || !length || !h->document) {
        return -1;
    }
    uint32_t n = 0;
    char *b = pk_encode(h->document, &n);
    if (!b) {
        return -1;
    }
    *buffer = b;
    *length = n;
    return 0;
}

int pakso_buf_to_xml(pakso_handle *h, const void *buffer, int length)
{
    // Rejects zero and negative lengths here and lengths above kMaxBinary just below.
    if (!h || !buffer || length <= 0) {
        return -1;
    }
    if (static_cast<size_t>(length) > kMaxBinary) {
        pk_log("pakso_buf_to_xml: %d bytes, more than %zu", length, kMaxBinary);
        return -1;
    }
    // A document created here stays on the handle even if decoding below fails.
    if (!h->document) {
        h->document = pk_new_document();
        if (!h->document) {
            pk_log("pakso_buf_to_xml: malloc: %m");
            return -1;
        }
    }
    IXML_Node *root = pk_decode(h->document, buffer, static_cast<size_t>(length));
    if (!root) {
        pk_log("pakso_buf_to_xml: the record does not pass its checks");
        return -1;
    }
    // The new root takes the old one's place; comments around it stay.
    IXML_Node *old = pk_root(h->document);
    // The new root is inserted right before the old one and the old one is then freed, so the root
    // keeps its place among its siblings.
    if (old) {
        pk_insert_before(old, root);
        pk_free(old);
    } else {
        pk_append(&h->document->n, root);
    }
    h->dirty = 1;
    return 0;
}

// Writes the backup first, then rewrites fp's own file from offset 0. The chain stops at the first
// failing step, which returns -1.
int pakso_save_to_binfp(pakso_handle *h, const char *path, FILE *fp)
{
    if (!h || !fp || !path) {
        return -1;
    }
    char *buf = nullptr;
    uint32_t len = 0;
    if (pakso_xml_to_buf(h, &buf, &len) != 0) {
        pk_log("pakso_save_to_binfp: pakso_xml_to_buf failed");
        return -1;
    }
    int rc = -1;
    const char *what = "";
    int fd = fileno(fp);
    if (!build_backup_name(h, path, true)) {
        pk_log("pakso_save_to_binfp: gen backup file name %s%s %m", path, ".bak");
    } else if (pk_replace_file(h->backup, buf, len, nullptr, nullptr, &what) != 0) {
        pk_log("pakso_save_to_binfp: %s %s: %m", what, h->backup);
    } else if (fflush(fp) != 0 || ftruncate(fd, 0) != 0) {
        pk_log("pakso_save_to_binfp: ftruncate(%d): %m", fd);
    } else if (lseek(fd, 0, SEEK_SET) != 0 || !pk_write_all(fd, buf, len)) {
        // From the start of the file, whatever the stream's position was.
        pk_log("pakso_save_to_binfp: write(%d): %m", fd);
    } else if (fsync(fd) != 0 || fseeko(fp, static_cast<off_t>(len), SEEK_SET) != 0) {
        pk_log("pakso_save_to_binfp: fsync(%d): %m", fd);
    } else {
        rc = 0;
    }
    free(buf);
    return rc;
}

// The stat is taken before the backup is written. An existing path is resolved through links and
// replaced with its stat; a new file is created at the path as given.
int pakso_save_to_bin(pakso_handle *h, const char *path)
{
    if (!h || !path) {
        return -1;
    }
    char *buf = nullptr;
    uint32_t len = 0;
    if (pakso_xml_to_buf(h, &buf, &len) != 0) {
        pk_log("pakso_save_to_bin: pakso_xml_to_buf failed");
        return -1;
    }
    int rc = -1;
    const char *what = "";
    struct stat st {};
    bool exists = stat(path, &st) == 0;
    char real[PATH_MAX];
    if (!build_backup_name(h, path, true)) {
        pk_log("pakso_save_to_bin: gen backup file name %s%s %m", path, ".bak");
    } else if (pk_replace_file(h->backup, buf, len, nullptr, nullptr, &what) != 0) {
        pk_log("pakso_save_to_bin: %s %s: %m", what, h->backup);
    } else if (exists && !realpath(path, real)) {
        pk_log("pakso_save_to_bin: realpath(%s): %m", path);
    } else if (pk_replace_file(exists ? real : path, buf, len, exists ? &st : nullptr, nullptr, &what) != 0) {
        pk_log("pakso_save_to_bin: %s %s: %m", what, path);
    } else {
        rc = 0;
    }
    free(buf);
    return rc;
}

// Reads through the descriptor from its current offset, not through the stream's buffer.
int pakso_load_from_binfp(pakso_handle *h, FILE *fp)
{
    if (!h || !fp) {
        return -1;
    }
    std::string data;
    bool ok = false;
    try {
        ok = pk_read_all(fileno(fp), data, kMaxBinary);
    } catch (...) {
        errno = ENOMEM;
    }
    if (!ok) {
        pk_log("pakso_load_from_binfp: read(%d): %m", fileno(fp));
        return -1;
    }
    // An empty read is rejected here, since pakso_buf_to_xml refuses a zero length anyway.
    if (data.empty()) {
        pk_log("pakso_load_from_binfp: empty file");
        return -1;
    }
    // The cast to int is exact because the read is capped at kMaxBinary.
    return pakso_buf_to_xml(h, data.data(), static_cast<int>(data.size()));
}

int pakso_load_from_bin(pakso_handle *h, const char *path)
{
    if (!h || !path) {
        return -1;
    }
    // The "e" in "re" adds close-on-exec to the read-only open in glibc.
    FILE *fp = fopen(path, "re");
    if (!fp) {
        pk_log("pakso_load_from_bin: open %s for \"r\": %m", path);
        return -1;
    }
    int rc = pakso_load_from_binfp(h, fp);
    fclose(fp); // NOLINT(cert-err33-c): read only
    return rc;
}

} // extern "C"
