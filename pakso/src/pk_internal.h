// Internals shared by the store's sources: node records, linking, the text buffer,
// logging and the file helpers.
#ifndef PK_INTERNAL_H
#define PK_INTERNAL_H

#include "pakso.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

#define PK_LIB "libpakso"

// One syslog line at error level, "ERROR libpakso <function>: ...".
void pk_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Growable text; every append keeps a terminating NUL. Returns false when memory runs out.
struct PkBuf {
    char *p = nullptr;
    size_t len = 0;
    size_t cap = 0;
    PkBuf() = default;
    PkBuf(const PkBuf &) = delete;
    PkBuf &operator=(const PkBuf &) = delete;
    ~PkBuf() { free(p); }
    bool reserve(size_t extra);
    bool add(const char *s, size_t n);
    bool add(const char *s) { return add(s, strlen(s)); }
    bool add(char c) { return add(&c, 1); }
    bool tabs(int n);
    // Hands the text over (never NULL on success: an empty text is "").
    char *release();
};

// Node records, made the way ixml makes them (every field malloc'ed) so that ixml's
// calls and ours can release them alike.
IXML_Node *pk_new_node(IXML_Document *doc, IXML_NODE_TYPE type, size_t size);
IXML_Element *pk_new_element(IXML_Document *doc, const char *name, size_t len);
IXML_Node *pk_new_text(IXML_Document *doc, const char *text, size_t len);
IXML_Node *pk_new_comment(IXML_Document *doc, const char *text, size_t len);
IXML_Node *pk_new_cdata(IXML_Document *doc, const char *text, size_t len);
IXML_Attr *pk_new_attr(IXML_Document *doc, const char *name, size_t nlen, const char *value, size_t vlen);
IXML_Document *pk_new_document();

// Linking in constant time: the caller knows the last child (or passes NULL to have it
// found by walking the siblings).
void pk_link_after(IXML_Node *parent, IXML_Node *last, IXML_Node *child);
void pk_append(IXML_Node *parent, IXML_Node *child);
void pk_insert_before(IXML_Node *ref, IXML_Node *child);
void pk_unlink(IXML_Node *node);
void pk_attr_link_after(IXML_Element *elem, IXML_Node *last, IXML_Attr *attr);
void pk_attr_unlink(IXML_Attr *attr);
// Adds n to a node list through the pointer to its last link (ixml's own adder walks the
// list each time); the next link's pointer, or NULL when memory runs out.
IXML_NodeList **pk_list_add(IXML_NodeList **at, IXML_Node *n);
// Duplicate attribute names while an element's attributes are read (the loader and the
// binary reader refuse them alike). Few attributes are scanned; from 16 on a set of the
// names is kept, so a wide element does not cost a scan per attribute.
class PkAttrNames {
public:
    void clear() { names_.clear(); }
    // True when e already has an attribute named name; count is how many it has.
    bool seen(IXML_Element *e, std::string_view name, size_t count)
    {
        if (count < 16) {
            for (IXML_Node *a = e->n.firstAttr; a; a = a->nextSibling) {
                if (name == a->nodeName) {
                    return true;
                }
            }
            return false;
        }
        if (count == 16) {
            for (IXML_Node *a = e->n.firstAttr; a; a = a->nextSibling) {
                names_.insert(a->nodeName);
            }
        }
        return names_.count(name) != 0;
    }
    // After a has been linked as the element's attribute number count (from 0).
    void add(IXML_Attr *a, size_t count)
    {
        if (count >= 16) {
            names_.insert(a->n.nodeName);
        }
    }

private:
    std::unordered_set<std::string_view> names_;
};
// Releases a node (and its subtree) without recursion.
void pk_free(IXML_Node *node);
// First element child of the document, or NULL.
IXML_Node *pk_root(IXML_Document *doc);
// A store always has a root element: adds an empty <cfg/> when doc has none. False only
// when it was missing and could not be made.
bool pk_keep_root(IXML_Document *doc);

// Deepest element nesting a loaded document may have (the root element is level 1): far
// above any configuration, and low enough that printing the tab-indented text of the
// deepest document stays small (about a megabyte).
constexpr size_t kPkMaxDepth = 1024;

// Loader over a text of known length (NULs inside are a syntax error; so is nesting
// deeper than kPkMaxDepth).
int pk_parse(const char *text, size_t len, IXML_Document **doc);
// XML names as the loader accepts them.
bool pk_valid_name(const char *s, size_t len);
// Valid UTF-8 text of XML characters.
bool pk_valid_text(const char *s, size_t len);

// Printer: mode 0 as the store writes, 1 the "toString" form.
bool pk_print(IXML_Node *node, int depth, int to_string, PkBuf &out);

// Binary form of the element tree (see pk_bin.cpp).
char *pk_encode(IXML_Document *doc, uint32_t *len);
IXML_Node *pk_decode(IXML_Document *doc, const void *buf, size_t len);

// Path evaluation from node; path is cut while evaluated (rest points into it).
void pk_eval_path(IXML_Node *node, char *path, char **rest, std::vector<IXML_Node *> &result);
// The unattached element chain for a path's rest under parents; NULL when it cannot be made.
IXML_Node *pk_make_chain(IXML_Document *doc, const std::vector<IXML_Node *> &parents, const char *rest,
                         IXML_Node **deepest);
// The store's deep copy: comments kept, siblings walked in a loop, owned by doc.
IXML_Node *pk_deep_copy(IXML_Document *doc, IXML_Node *node);
// Links child under parent where a well-formed document allows it (no second root, no
// child of an attribute or text); false otherwise.
bool pk_can_hold(IXML_Node *parent, IXML_Node *child);

// Store access shared by the path operations and the content copy (pk_access.cpp).
constexpr size_t kPkMaxPath = 1022; // longest full path, prefix included
std::string pk_prefix(pakso_handle *h);
// Nodes at a full path: the root's child nodes for the prefix and slashes when root_copy,
// else the evaluated matches when the whole path matched. False when nothing is found.
bool pk_find(pakso_handle *h, const std::string &full, bool root_copy, std::vector<IXML_Node *> &out);
// True when full is the prefix followed by nothing but slashes.
bool pk_is_root_path(pakso_handle *h, const std::string &full);
// Makes the relative path (0 made, -5 it existed; -2, -4, -6), with its nodes when wanted.
int pk_make_path(pakso_handle *h, const char *rel, std::vector<IXML_Node *> *nodes);
// Calls the hook with the node's path (and attribute); -1 without hook.
int pk_call_hook(pakso_handle *h, unsigned long event, IXML_Node *node, const char *attr, const char *old);

// Whole-file reads, writes and replacement.
bool pk_read_all(int fd, std::string &out, size_t cap);
bool pk_write_all(int fd, const char *p, size_t n);
// Writes data into a new file beside path, syncs it, gives it the mode and owner of
// *like (or keeps 0600 without), renames it over path and syncs the folder. With lock_fd
// the new file stays open, write-locked before the rename, and its descriptor is handed
// out. Returns 0 or -1 with errno kept; the step that failed is in *what.
int pk_replace_file(const char *path, const char *data, size_t len, const struct stat *like, int *lock_fd,
                    const char **what);
// Removes the temporaries pk_replace_file leaves beside path when the process is killed
// before its rename (regular files of its temporary names only). Called under the
// exclusive lock, when no writer of path can be between its write and its rename.
void pk_remove_stale_temps(const char *path);
// fcntl lock over the whole file, waiting; type F_RDLCK, F_WRLCK or F_UNLCK. EINTR is
// repeated; -1 with errno (EDEADLK for a deadlock the kernel saw).
int pk_lock(int fd, short type);
// Backup name of a path (see pk_file.cpp); empty on failure.
bool pk_backup_name(const char *path, std::string &out, bool for_new_file);

#endif
