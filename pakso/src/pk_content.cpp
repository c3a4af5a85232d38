// Copying content between two stores: a subtree into another store's root, another
// store's whole content over or under a path, and the migration of one store's content
// onto another's layout element by element. Copies are the store's own deep copies.
#include "pk_internal.h"

#include <algorithm>

namespace {

// True only for elements named HEAD_CHECK or TAIL_CHECK, which copy_core leaves out when the
// source path is the store's root.
bool is_check_element(IXML_Node *n)
{
    return n->nodeType == eELEMENT_NODE && n->nodeName &&
           (strcmp(n->nodeName, "HEAD_CHECK") == 0 || strcmp(n->nodeName, "TAIL_CHECK") == 0);
}

// Copies the source nodes at src_full under (append) or in place of (replace) each
// destination node at dst_full. The first failed insertion ends it with -6.
int copy_core(pakso_handle *src, const std::string &src_full, pakso_handle *dst, const std::string &dst_full,
              bool replace)
{
    std::vector<IXML_Node *> from;
    std::vector<IXML_Node *> to;
    bool root_copy = pk_is_root_path(src, src_full);
    // Both paths must match at least one node each, or the call returns -3 before the destination
    // is touched.
    if (!pk_find(src, src_full, true, from) || !pk_find(dst, dst_full, false, to) || from.empty() || to.empty()) {
        return -3;
    }
    // Each destination node gets its own copy of every source node: two sources and three
    // destinations give six insertions, fewer when check elements are skipped.
    for (IXML_Node *d : to) {
        // In replace mode the copies become siblings placed before d, so d's parent must accept
        // them; in append mode d itself is their parent.
        IXML_Node *parent = replace ? d->parentNode : d;
        for (IXML_Node *s : from) {
            if (root_copy && is_check_element(s)) {
                continue;
            }
            IXML_Node *c = pk_deep_copy(dst->document, s);
            if (!c) {
                return -6;
            }
            // A copy the parent cannot hold is freed here because it was never linked; copies
            // already inserted for earlier nodes stay in the destination.
            if (!pk_can_hold(parent, c)) {
                pk_free(c);
                return -6;
            }
            if (replace) {
                // Each copy goes directly before d, so after the inner loop the copies stand in
                // the order of from, followed by d.
                pk_insert_before(d, c);
            } else {
                pk_append(parent, c);
            }
            pk_call_hook(dst, 0, c, nullptr, nullptr);
        }
        // d is removed only after the inner loop, because it is the insertion reference for every
        // copy; removal frees d with its subtree.
        if (replace) {
            pk_call_hook(dst, 2, d, nullptr, nullptr);
            if (ixmlNode_removeNode_PK(d) != IXML_SUCCESS) {
                return -6;
            }
        }
    }
    return 0;
}

// Steps 1 and 2 of set and add: the full path, made first unless flags bit 0.
int prepare(pakso_handle *dst, int flags, const char *path, std::string &full)
{
    full = pk_prefix(dst) + path;
    if (full.size() > kPkMaxPath) {
        return -2;
    }
    // Flags bit 0 skips making the path, so copy_core must then find it already in the
    // destination.
    if (!(flags & 1)) {
        // -5: the path is there already.
        int rc = pakso_mkpath(dst, path);
        if (rc < 0 && rc != -5) {
            return rc;
        }
    }
    return 0;
}

// Walks a source element's children and writes them into the destination through the public path
// calls, keeping the first failure in rc_ while later steps still run.
class Migration {
public:
    Migration(pakso_handle *dst, int flags) : dst_(dst), flags_(flags) {}
    // 0, or the first failure of a step.
    int run(IXML_Node *src, const std::string &path);

private:
    void fail(int rc)
    {
        if (rc_ == 0) {
            rc_ = rc;
        }
    }
    pakso_handle *dst_;
    int flags_;
    int rc_ = 0;
};

int Migration::run(IXML_Node *src, const std::string &path)
{
    std::vector<std::string> names;
    for (IXML_Node *c = src->firstChild; c; c = c->nextSibling) {
        // Names come from every child that has a nodeName, each once, in first-seen order; a name
        // held only by non-element children gets no copies below, so its deletion starts at index
        // 0.
        if (c->nodeName && std::find(names.begin(), names.end(), c->nodeName) == names.end()) {
            names.emplace_back(c->nodeName);
        }
    }
    for (const std::string &name : names) {
        std::string p1 = path;
        p1 += '/';
        p1 += name;
        // Paths are built in 1024 bytes: one that would not fit ends the migration.
        if (p1.size() + 16 > 1023) {
            pk_log("pakso_migrate_content: path %s/... longer than 1023 bytes", path.c_str());
            fail(-2);
            return rc_;
        }
        // With flags bit 1, names the destination has no node for are skipped and reported to the
        // hook as event 3 with the path.
        if ((flags_ & 2) && pakso_cnt(dst_, p1.c_str()) <= 0) {
            if (dst_->hook) {
                dst_->hook(dst_, 3, p1.c_str(), nullptr);
            }
            continue;
        }
        int i = 0;
        for (IXML_Node *c = src->firstChild; c; c = c->nextSibling) {
            if (c->nodeType != eELEMENT_NODE || !c->nodeName || name != c->nodeName) {
                continue;
            }
            // i counts only elements of this name, so the third matching child is written at p1[2]
            // whatever other nodes stand between.
            std::string pi = p1 + "[" + std::to_string(i++) + "]";
            int rc = pakso_mkpath(dst_, pi.c_str());
            if (rc != 0 && rc != -5) {
                fail(rc);
            }
            for (IXML_Node *a = c->firstAttr; a; a = a->nextSibling) {
                std::string ap = pi + "/@" + (a->nodeName ? a->nodeName : "");
                if (ap.size() > 1023) {
                    pk_log("pakso_migrate_content: path %s longer than 1023 bytes", pi.c_str());
                    fail(-2);
                    return rc_;
                }
                // A missing attribute value is written as an empty string; a failed set is kept,
                // and the remaining attributes are still written.
                rc = pakso_set(dst_, a->nodeValue ? a->nodeValue : "", ap.c_str());
                if (rc != 0) {
                    fail(rc);
                }
            }
            // run returns the shared rc_, the first failure recorded anywhere in the walk, so this
            // level stops only when that first failure is -2.
            if (run(c, pi) == -2) {
                return rc_;
            }
        }
        // Surplus destination elements of that name go.
        std::string pk = p1 + "[" + std::to_string(i) + "]";
        int rc;
        // pakso_del is called at index i until it returns non-zero; -3 ends the loop without being
        // recorded, and any other code is kept as a failure.
        while ((rc = pakso_del(dst_, pk.c_str())) == 0) {}
        if (rc != -3) {
            fail(rc);
        }
    }
    return rc_;
}

} // namespace

extern "C" {

// Copies the source's nodes at path under every node at the destination's prefix; the destination
// is marked dirty only on success.
int pakso_get_content(pakso_handle *src, pakso_handle *dst, const char *path)
{
    if (!src || !dst || !path) {
        return -1;
    }
    try {
        std::string full = pk_prefix(src) + path;
        if (full.size() > kPkMaxPath) {
            return -2;
        }
        int rc = copy_core(src, full, dst, pk_prefix(dst), false);
        if (rc == 0) {
            dst->dirty = 1;
        }
        return rc;
    } catch (...) {
        return -2;
    }
}

// The store's root path takes a whole-root swap; any other path has its nodes replaced by copies
// of the source's content at its prefix.
int pakso_set_content(pakso_handle *dst, pakso_handle *src, int flags, const char *path)
{
    if (!dst || !src || !path) {
        return -1;
    }
    try {
        std::string full;
        int rc = prepare(dst, flags, path, full);
        if (rc != 0) {
            return rc;
        }
        if (pk_is_root_path(dst, full)) {
            IXML_Node *old = pk_root(dst->document);
            IXML_Node *from = pk_root(src->document);
            if (!old || !from) {
                return -1;
            }
            // The copy first: a failed copy leaves the store with its root.
            IXML_Node *c = pk_deep_copy(dst->document, from);
            if (!c) {
                return -6;
            }
            // The new root is linked before the old one is removed, so the document keeps a root
            // element at every step; hook event 1 then reports the new root.
            pk_insert_before(old, c);
            if (ixmlNode_removeNode_PK(old) != IXML_SUCCESS) {
                return -6;
            }
            pk_call_hook(dst, 1, c, nullptr, nullptr);
            dst->dirty = 1;
            return 0;
        }
        rc = copy_core(src, pk_prefix(src), dst, full, true);
        if (rc == 0) {
            dst->dirty = 1;
        }
        return rc;
    } catch (...) {
        return -2;
    }
}

int pakso_add_content(pakso_handle *dst, pakso_handle *src, int flags, const char *path)
{
    if (!dst || !src || !path) {
        return -1;
    }
    try {
        std::string full;
        int rc = prepare(dst, flags, path, full);
        if (rc != 0) {
            return rc;
        }
        rc = copy_core(src, pk_prefix(src), dst, full, false);
        if (rc == 0) {
            dst->dirty = 1;
        }
        return rc;
    } catch (...) {
        return -2;
    }
}

int pakso_migrate_content(pakso_handle *dst, pakso_handle *src, int flags, const char *path)
{
    if (!dst || !src || !path || !src->document || !src->document->n.firstChild) {
        return -1;
    }
    try {
        // Flags bit 0 demands that path already matches a destination node; otherwise -3 is
        // returned and nothing is written.
        if ((flags & 1) && pakso_cnt(dst, path) <= 0) {
            return -3;
        }
        IXML_Node *root = pk_root(src->document);
        if (!root) {
            return -1;
        }
        if (strlen(path) > 1023) {
            pk_log("pakso_migrate_content: path longer than 1023 bytes");
            return -2;
        }
        Migration m(dst, flags);
        return m.run(root, path);
    } catch (...) {
        return -2;
    }
}

} // extern "C"
