// Reading and changing a store's document: the parameter model (module and parameter
// elements), the path operations (count, get, make, set, add, delete) and change hooks.
#include "pk_internal.h"

#include <unordered_set>

namespace {

// Size of the buffer hook paths are built in; hook_path drops parts that no longer fit.
constexpr size_t kHookPath = 1024;

// Walks the descendants of from in document order, without from itself, and returns the first
// element with that name; parent pointers are used to climb back up instead of recursing.
IXML_Node *find_first_element(IXML_Node *from, const char *name)
{
    // Document order without recursion.
    IXML_Node *n = from ? from->firstChild : nullptr;
    while (n) {
        if (n->nodeType == eELEMENT_NODE && n->nodeName && strcmp(n->nodeName, name) == 0) {
            return n;
        }
        if (n->firstChild) {
            n = n->firstChild;
            continue;
        }
        // The climb stops at from, so the walk never leaves from's subtree.
        while (n && n != from && !n->nextSibling) {
            n = n->parentNode;
        }
        n = n && n != from ? n->nextSibling : nullptr;
    }
    return nullptr;
}

// Starting at the document node, the root element is the first one checked, so a module with the
// root's name is the root itself; other modules may sit at any depth.
IXML_Node *find_module(pakso_handle *h, const char *module)
{
    return h->document ? find_first_element(&h->document->n, module) : nullptr;
}

// Only direct children of the module count, in document order; the list functions index into this
// order.
std::vector<IXML_Node *> params(IXML_Node *module, const char *param)
{
    std::vector<IXML_Node *> out;
    for (IXML_Node *c = module->firstChild; c; c = c->nextSibling) {
        if (c->nodeType == eELEMENT_NODE && c->nodeName && strcmp(c->nodeName, param) == 0) {
            out.push_back(c);
        }
    }
    return out;
}

// Values the store would not read back from its own file are refused.
bool set_attr(IXML_Node *e, const char *name, const char *value)
{
    if (!pk_valid_name(name, strlen(name)) || !pk_valid_text(value, strlen(value))) {
        return false;
    }
    IXML_Node *last = nullptr;
    // An existing attribute keeps its place and gets only its value replaced; the new value is
    // copied before the old one is freed, so a failed copy leaves it untouched.
    for (IXML_Node *a = e->firstAttr; a; a = a->nextSibling) {
        if (a->nodeName && strcmp(a->nodeName, name) == 0) {
            char *v = strdup(value);
            if (!v) {
                return false;
            }
            free(a->nodeValue);
            a->nodeValue = v;
            return true;
        }
        last = a;
    }
    // A new attribute is linked after the last one, which keeps the attributes in the order they
    // were added.
    IXML_Attr *a = pk_new_attr(e->ownerDocument, name, strlen(name), value, strlen(value));
    if (!a) {
        return false;
    }
    pk_attr_link_after(reinterpret_cast<IXML_Element *>(e), last, a);
    return true;
}

// Returns "" for an attribute that has no value and null when the attribute is absent, so callers
// can tell missing from empty.
const char *get_attr(IXML_Node *e, const char *name)
{
    for (IXML_Node *a = e->firstAttr; a; a = a->nextSibling) {
        if (a->nodeName && strcmp(a->nodeName, name) == 0) {
            return a->nodeValue ? a->nodeValue : "";
        }
    }
    return nullptr;
}

bool same_text(const char *a, const char *b) { return (!a && !b) || (a && b && strcmp(a, b) == 0); }

// Builds a detached element whose value and option attributes are set only when given; on any
// failure, the name check included, the element is freed and nothing is linked.
IXML_Node *new_param(pakso_handle *h, const char *param, const char *value, const char *option)
{
    IXML_Element *p = pk_new_element(h->document, param, strlen(param));
    if (!p || (value && !set_attr(&p->n, "value", value)) || (option && !set_attr(&p->n, "option", option)) ||
        !pk_valid_name(param, strlen(param))) {
        pk_free(reinterpret_cast<IXML_Node *>(p));
        return nullptr;
    }
    return &p->n;
}

// Sets value and option where given and different; false when a set fails.
bool update_param(IXML_Node *p, const char *value, const char *option)
{
    if (value && !same_text(get_attr(p, "value"), value) && !set_attr(p, "value", value)) {
        return false;
    }
    return !(option && !same_text(get_attr(p, "option"), option) && !set_attr(p, "option", option));
}

// A new module with one parameter under the root; false on failure.
bool new_module(pakso_handle *h, const char *module, const char *param, const char *value, const char *option)
{
    // The module and its parameter are built completely before the module is appended as the
    // root's last child, so a failure leaves the document unchanged.
    IXML_Node *root = pk_root(h->document);
    if (!root || !pk_valid_name(module, strlen(module))) {
        return false;
    }
    IXML_Element *m = pk_new_element(h->document, module, strlen(module));
    IXML_Node *p = m ? new_param(h, param, value, option) : nullptr;
    if (!p) {
        pk_free(reinterpret_cast<IXML_Node *>(m));
        return false;
    }
    pk_link_after(&m->n, nullptr, p);
    pk_append(root, &m->n);
    return true;
}

// When ref has no next sibling, n is appended to ref's parent, which puts it in the same place.
void insert_after(IXML_Node *ref, IXML_Node *n)
{
    if (ref->nextSibling) {
        pk_insert_before(ref->nextSibling, n);
    } else {
        pk_append(ref->parentNode, n);
    }
}

// Writes the hook path of node (and attribute) into buf, from the right end.
const char *hook_path(IXML_Node *node, const char *attr, char *buf)
{
    // The path is built from the right end of buf toward its start: attribute port on element b,
    // itself under a below the root, gives "/@port", then "/b/@port", then "/a/b/@port".
    char *p = buf + kHookPath - 1;
    *p = '\0';
    auto put = [&](const char *part, const char *lead) {
        size_t n = strlen(part) + strlen(lead);
        // A part that does not fit is skipped, but shorter parts after it are still tried.
        if (static_cast<size_t>(p - buf) < n) {
            return; // no longer fits: left out
        }
        p -= n;
        memcpy(p, lead, strlen(lead));
        memcpy(p + strlen(lead), part, strlen(part));
    };
    if (attr) {
        put(attr, "/@");
    }
    IXML_Node *root = pk_root(node->ownerDocument);
    // For an attribute node, its own name is added unless attr was given, and the walk goes on
    // from its owner element.
    if (node->nodeType == eATTRIBUTE_NODE) {
        if (!attr) {
            put(node->nodeName ? node->nodeName : "", "/@");
        }
        node = reinterpret_cast<IXML_Node *>(reinterpret_cast<IXML_Attr *>(node)->ownerElement);
    }
    for (IXML_Node *n = node; n && n != root && n->nodeType != eDOCUMENT_NODE; n = n->parentNode) {
        put(n->nodeName ? n->nodeName : "", "/");
    }
    // Only the root element, given without attr, leaves the path empty; it is reported as "/".
    if (!*p) {
        put("", "/");
    }
    return p;
}

bool remove_node(IXML_Node *n) { return ixmlNode_removeNode_PK(n) == IXML_SUCCESS; }

// Puts a copy of chain, already under parents[0], under every other parent. A copy that
// cannot be made or placed leaves the parents before it changed and gives -6, so the
// caller never reports a partial change as done.
int copy_chain(pakso_handle *h, const std::vector<IXML_Node *> &parents, IXML_Node *chain)
{
    // parents[0] already holds the original chain, so with three parents two deep copies are made,
    // each appended as the last child of its parent.
    for (size_t i = 1; i < parents.size(); ++i) {
        IXML_Node *c = pk_deep_copy(h->document, chain);
        if (!c || !pk_can_hold(parents[i], c)) {
            pk_free(c);
            return -6;
        }
        pk_append(parents[i], c);
    }
    return 0;
}

} // namespace

std::string pk_prefix(pakso_handle *h)
{
    // A prefix_len of 0 falls back to "/cfg/" even when prefix is set.
    return h->prefix && h->prefix_len > 0 ? std::string(h->prefix) : std::string("/cfg/");
}

bool pk_is_root_path(pakso_handle *h, const std::string &full)
{
    std::string pre = pk_prefix(h);
    // The prefix followed by nothing but slashes is the root: "/cfg/" and "/cfg//" match, "/cfg/a"
    // does not.
    return full.compare(0, pre.size(), pre) == 0 && full.find_first_not_of('/', pre.size()) == std::string::npos;
}

bool pk_find(pakso_handle *h, const std::string &full, bool root_copy, std::vector<IXML_Node *> &out)
{
    out.clear();
    if (!h->document) {
        return false;
    }
    // For the root path the result is every child of the root element, of any node type, not an
    // evaluated path.
    if (root_copy && pk_is_root_path(h, full)) {
        IXML_Node *root = pk_root(h->document);
        for (IXML_Node *c = root ? root->firstChild : nullptr; c; c = c->nextSibling) {
            out.push_back(c);
        }
        return root != nullptr;
    }
    std::string copy = full;
    char *rest = nullptr;
    // pk_eval_path takes a writable char buffer, so it works on a copy.
    pk_eval_path(&h->document->n, &copy[0], &rest, out);
    // Any unmatched remainder means the path does not fully exist, and the partial match is
    // dropped.
    if (*rest) {
        out.clear();
        return false;
    }
    return true;
}

// Returns 0 after creating the missing tail under every matching parent, -5 when the whole path
// already exists (nodes then holds its matches), -2 when too long, -4 when the tail cannot be
// built, and -6 otherwise; pakso_add and pakso_set treat -5 as success.
int pk_make_path(pakso_handle *h, const char *rel, std::vector<IXML_Node *> *nodes)
{
    if (!h->document) {
        return -6;
    }
    std::string full = pk_prefix(h) + rel;
    if (full.size() >= kPkMaxPath + 1) {
        return -2;
    }
    std::string copy = full;
    char *rest = nullptr;
    std::vector<IXML_Node *> found;
    pk_eval_path(&h->document->n, &copy[0], &rest, found);
    if (!*rest) {
        if (nodes) {
            nodes->swap(found);
        }
        return -5;
    }
    IXML_Node *deepest = nullptr;
    IXML_Node *chain = pk_make_chain(h->document, found, rest, &deepest);
    if (!chain) {
        return -4;
    }
    if (!pk_can_hold(found[0], chain)) {
        pk_free(chain);
        return -6;
    }
    // The chain is checked before it is appended, so a refused chain is freed without touching the
    // document.
    pk_append(found[0], chain);
    if (copy_chain(h, found, chain) != 0) {
        return -6;
    }
    // A second lookup of the full path makes nodes list the new nodes under every parent, not only
    // the first parent's copy.
    if (nodes && !pk_find(h, full, false, *nodes)) {
        return -6;
    }
    return 0;
}

int pk_call_hook(pakso_handle *h, unsigned long event, IXML_Node *node, const char *attr, const char *old)
{
    if (!h || !h->hook) {
        return -1;
    }
    // The path lives in this stack buffer, so it is valid only during the hook call; a hook that
    // keeps it must copy it.
    char buf[kHookPath];
    h->hook(h, event, node ? hook_path(node, attr, buf) : "/", old);
    return 0;
}

namespace {

// The value writer: see pakso_add and pakso_set.
int write_value(pakso_handle *h, const std::vector<IXML_Node *> &nodes, const char *rel, const char *attr,
                const char *value)
{
    // Three cases follow: with rel, a new chain carries the value on its deepest node; with attr
    // alone, the attribute is set on each node; otherwise each node's leading text child is
    // replaced or created.
    if (nodes.empty()) {
        return -1;
    }
    const char *v = value ? value : "";
    if (rel && *rel) {
        IXML_Node *deepest = nullptr;
        IXML_Node *chain = pk_make_chain(h->document, nodes, rel, &deepest);
        if (!chain) {
            return -4;
        }
        if (!pk_can_hold(nodes[0], chain)) {
            pk_free(chain);
            return -6;
        }
        bool ok = true;
        if (attr) {
            ok = set_attr(deepest, attr, v);
        } else if (*v) {
            // An empty value adds no text node, which leaves the new deepest element empty.
            IXML_Node *t = pk_valid_text(v, strlen(v)) ? pk_new_text(h->document, v, strlen(v)) : nullptr;
            ok = t != nullptr;
            if (ok) {
                pk_link_after(deepest, nullptr, t);
            }
        }
        // Nothing is linked yet, so freeing the chain undoes all of it.
        if (!ok) {
            pk_free(chain);
            return -6;
        }
        // Reported as soon as the first parent holds it, before the copies go to the others.
        pk_append(nodes[0], chain);
        pk_call_hook(h, 0, deepest, attr, nullptr);
        return copy_chain(h, nodes, chain);
    }
    if (attr) {
        if (!pk_valid_name(attr, strlen(attr)) || !pk_valid_text(v, strlen(v))) {
            return -6;
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            IXML_Node *n = nodes[i];
            if (n->nodeType != eELEMENT_NODE) {
                return -6;
            }
            // Only the first node is reported: event 0 when the attribute is new, 1 with the old
            // value when it differs, and nothing when the value is unchanged.
            if (i == 0) {
                const char *old = get_attr(n, attr);
                if (!old) {
                    pk_call_hook(h, 0, n, attr, nullptr);
                } else if (strcmp(old, v) != 0) {
                    pk_call_hook(h, 1, n, attr, old);
                }
            }
            if (!set_attr(n, attr, v)) {
                return -6;
            }
        }
        return 0;
    }
    if (!pk_valid_text(v, strlen(v))) {
        return -6;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        IXML_Node *n = nodes[i];
        IXML_Node *first = n->firstChild;
        // An element whose first child is not text holds no value to replace, so -4 is returned.
        if (first && first->nodeType != eTEXT_NODE) {
            return -4;
        }
        if (n->nodeType != eELEMENT_NODE) {
            return -6;
        }
        if (i == 0) {
            // The old text is passed before it is freed below, so it is still valid while the hook
            // runs.
            pk_call_hook(h, first ? 1 : 0, n, nullptr, first ? first->nodeValue : nullptr);
        }
        if (first) {
            // The copy is made before the old text is freed, so a failed copy leaves the old text
            // in place.
            char *d = strdup(v);
            if (!d) {
                return -6;
            }
            free(first->nodeValue);
            first->nodeValue = d;
        } else {
            IXML_Node *t = pk_new_text(h->document, v, strlen(v));
            if (!t) {
                return -6;
            }
            pk_link_after(n, nullptr, t);
        }
    }
    return 0;
}

// Splits "elements/@attr" at its last "/" when "@" follows it.
bool split_attr(const std::string &path, std::string &elems, std::string &attr)
{
    // "a/b/@id" gives elems "a/b" and attr "id"; "/@id" gives empty elems, which makes pakso_add
    // set the attribute on its parents.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash + 1 < path.size() && path[slash + 1] == '@') {
        elems = path.substr(0, slash);
        attr = path.substr(slash + 2);
        return true;
    }
    elems = path;
    attr.clear();
    return false;
}

} // namespace

extern "C" {

// A handle holds one hook; registering replaces the one before.
int pakso_reg_hook(pakso_handle *h, pakso_hook_fn fn)
{
    if (!h || !fn) {
        return -1;
    }
    h->hook = fn;
    return 0;
}

int pakso_unreg_hook(pakso_handle *h)
{
    if (!h) {
        return -1;
    }
    h->hook = nullptr;
    return 0;
}

int pakso_hook(pakso_handle *h, int event, IXML_Node *node, const char *attr, const char *old)
{
    return pk_call_hook(h, static_cast<unsigned long>(event), node, attr, old);
}

int pakso_mkpath(pakso_handle *h, const char *path)
{
    if (!h || !path) {
        return -1;
    }
    // Exceptions, such as a failed allocation in the strings and vectors, become -2.
    try {
        int rc = pk_make_path(h, path, nullptr);
        if (rc == 0) {
            // A path that already existed returns -5 and leaves dirty unchanged.
            h->dirty = 1;
        }
        return rc;
    } catch (...) {
        return -2;
    }
}

int pakso_add(pakso_handle *h, const char *relpath, const char *value, const char *parentpath)
{
    if (!h || !relpath || !parentpath) {
        return -1;
    }
    try {
        if (strlen(relpath) > kPkMaxPath) {
            return -2;
        }
        std::string elems;
        std::string attr;
        // pakso_add(h, "x/@id", "7", "net") splits into elems "x" and attr "id", makes "/cfg/net"
        // when missing, then puts a new x with id="7" under every match.
        bool has_attr = split_attr(relpath, elems, attr);
        if (!has_attr && elems.empty()) {
            return -1;
        }
        std::vector<IXML_Node *> nodes;
        int rc = pk_make_path(h, parentpath, &nodes);
        if (rc != 0 && rc != -5) {
            return rc;
        }
        rc = write_value(h, nodes, elems.c_str(), has_attr ? attr.c_str() : nullptr, value);
        if (rc == 0) {
            h->dirty = 1;
        }
        return rc;
    } catch (...) {
        return -2;
    }
}

int pakso_set(pakso_handle *h, const char *value, const char *path)
{
    if (!h || !value || !path) {
        return -1;
    }
    try {
        if (strlen(path) > kPkMaxPath) {
            return -2;
        }
        if (!strchr(path, '/')) {
            return -4;
        }
        std::string elems;
        std::string attr;
        bool has_attr = split_attr(path, elems, attr);
        std::vector<IXML_Node *> nodes;
        // The element part is created when missing; pakso_set(h, "on", "net/@enabled") sets
        // enabled="on" on every "/cfg/net".
        int rc = pk_make_path(h, elems.c_str(), &nodes);
        if (rc != 0 && rc != -5) {
            return rc;
        }
        rc = write_value(h, nodes, nullptr, has_attr ? attr.c_str() : nullptr, value);
        h->dirty = 1;
        return rc;
    } catch (...) {
        return -2;
    }
}

// Without out and del, returns the number of matches; with out, returns 0 and the index-th match's
// value; with del, removes all matches; -3 means no match or an index out of range.
int pakso_path_get(pakso_handle *h, const char **out, int index, int del, const char *path)
{
    if (out) {
        *out = nullptr;
    }
    if (!h || !path || !h->document) {
        return -1;
    }
    try {
        std::string full = pk_prefix(h) + path;
        if (full.size() > kPkMaxPath) {
            return -1;
        }
        std::vector<IXML_Node *> found;
        if (!pk_find(h, full, false, found)) {
            return -3;
        }
        int rc = static_cast<int>(found.size());
        if (out) {
            if (index < 0 || static_cast<size_t>(index) >= found.size()) {
                return -3;
            }
            IXML_Node *n = found[static_cast<size_t>(index)];
            // The value is the node's own value, "" for an attribute without one, or the text of a
            // leading text child; an element without one of these gives -4.
            const char *v = nullptr;
            if (n->nodeValue) {
                v = n->nodeValue;
            } else if (n->nodeType == eATTRIBUTE_NODE) {
                v = "";
            } else if (n->firstChild && n->firstChild->nodeType == eTEXT_NODE) {
                v = n->firstChild->nodeValue ? n->firstChild->nodeValue : "";
            } else {
                return -4;
            }
            // Asked to delete as well, it hands out nothing that points into a removed node.
            if (!del) {
                *out = v;
            }
            rc = 0;
        }
        if (del) {
            // The hook runs before removal, while the first match still has the parents its path
            // is built from; the other matches are not reported.
            pk_call_hook(h, 2, found[0], nullptr, nullptr);
            for (IXML_Node *n : found) {
                if (!remove_node(n)) {
                    return -6;
                }
            }
            // A path that matched the root element leaves the document without one, and the call
            // fails with -6.
            if (!pk_keep_root(h->document)) {
                return -6;
            }
            h->dirty = 1;
            rc = 0;
        }
        return rc;
    } catch (...) {
        return -1;
    }
}

int pakso_get(pakso_handle *h, const char **out, int index, const char *path)
{
    return pakso_path_get(h, out, index, 0, path);
}

int pakso_cnt(pakso_handle *h, const char *path) { return pakso_path_get(h, nullptr, 0, 0, path); }

// Deletes every match; the index is not used.
int pakso_del(pakso_handle *h, const char *path) { return pakso_path_get(h, nullptr, 0, 1, path); }

// Parameter model.

const char *pakso_get_param_value(pakso_handle *h, const char *module, const char *param, const char **option)
{
    if (!h || !module || !param || !h->document) {
        return nullptr;
    }
    IXML_Node *root = pk_root(h->document);
    IXML_Node *m = root ? root->firstChild : nullptr;
    // Unlike find_module, modules here are only direct children of the root element.
    while (m && !(m->nodeType == eELEMENT_NODE && m->nodeName && strcmp(m->nodeName, module) == 0)) {
        m = m->nextSibling;
    }
    if (!m) {
        return nullptr;
    }
    IXML_Node *p = m->firstChild;
    while (p && !(p->nodeType == eELEMENT_NODE && p->nodeName && strcmp(p->nodeName, param) == 0)) {
        p = p->nextSibling;
    }
    // The first parameter with that name is used; *option is written only when both value and
    // option exist, and otherwise keeps what the caller put there.
    const char *v = p ? get_attr(p, "value") : nullptr;
    if (v && option) {
        const char *o = get_attr(p, "option");
        if (o) {
            *option = o;
        }
    }
    // The result points into the document and stays valid only until that attribute is set again
    // or removed.
    return v;
}

const char *pakso_get_param_list_value(pakso_handle *h, const char *module, const char *param, int index,
                                       const char **option)
{
    if (!h || !module || !param || index < 0) {
        return nullptr;
    }
    // The module is found by the depth-first search, so it may lie below the root's children.
    IXML_Node *m = find_module(h, module);
    if (!m) {
        return nullptr;
    }
    std::vector<IXML_Node *> ps = params(m, param);
    if (static_cast<size_t>(index) >= ps.size()) {
        return nullptr;
    }
    IXML_Node *p = ps[static_cast<size_t>(index)];
    const char *v = get_attr(p, "value");
    if (v && option) {
        const char *o = get_attr(p, "option");
        if (o) {
            *option = o;
        }
    }
    return v;
}

int pakso_count_param_list(pakso_handle *h, const char *module, const char *param)
{
    if (!h) {
        return -1;
    }
    IXML_Node *m = module && param ? find_module(h, module) : nullptr;
    if (!m) {
        // A missing module gives -2, while a module without that parameter gives 0.
        return -2;
    }
    return static_cast<int>(params(m, param).size());
}

int pakso_set_param_value(pakso_handle *h, const char *module, const char *param, const char *value, const char *option)
{
    // This call needs the handle to hold its lock; the other setters need an open file instead.
    // None of the parameter-model changes calls the change hook.
    if (!h || !h->locked || !module || !param || !h->document) {
        return -1;
    }
    IXML_Node *m = find_module(h, module);
    if (!m) {
        if (!new_module(h, module, param, value, option)) {
            return -3;
        }
        h->dirty = 1;
        return 0;
    }
    std::vector<IXML_Node *> ps = params(m, param);
    if (!ps.empty()) {
        // Only the first parameter with that name is updated; later duplicates keep their values.
        if (!update_param(ps[0], value, option)) {
            return -1;
        }
    } else {
        IXML_Node *p = new_param(h, param, value, option);
        if (!p) {
            return -1;
        }
        pk_append(m, p);
    }
    h->dirty = 1;
    return 0;
}

int pakso_set_param_list_value(pakso_handle *h, const char *module, const char *param, const char *value,
                               const char *option, int index)
{
    if (!h || !h->file || !module || !param || !h->document) {
        return -1;
    }
    if (index < 0) {
        return -2;
    }
    IXML_Node *m = find_module(h, module);
    if (!m) {
        if (!new_module(h, module, param, value, option)) {
            return -3;
        }
        h->dirty = 1;
        return 1;
    }
    std::vector<IXML_Node *> ps = params(m, param);
    // An index inside the list updates that parameter and returns the unchanged count.
    if (static_cast<size_t>(index) < ps.size()) {
        if (!update_param(ps[static_cast<size_t>(index)], value, option)) {
            return -3;
        }
        h->dirty = 1;
        return static_cast<int>(ps.size());
    }
    IXML_Node *p = new_param(h, param, value, option);
    if (!p) {
        return -3;
    }
    if (ps.empty()) {
        pk_append(m, p);
    } else {
        // An index past the end appends after the last parameter of that name, not at the module's
        // end: with two parameters and index 5, the new one becomes the third and 3 is returned.
        insert_after(ps.back(), p);
    }
    h->dirty = 1;
    return static_cast<int>(ps.size()) + 1;
}

int pakso_add_param_list_value(pakso_handle *h, const char *module, const char *param, const char *value,
                               const char *option, int index)
{
    if (!h || !h->file || !module || !param || !h->document) {
        return -1;
    }
    if (index < 0) {
        return -2;
    }
    IXML_Node *m = find_module(h, module);
    if (!m) {
        if (!new_module(h, module, param, value, option)) {
            return -3;
        }
        h->dirty = 1;
        return 1;
    }
    std::vector<IXML_Node *> ps = params(m, param);
    IXML_Node *p = new_param(h, param, value, option);
    if (!p) {
        return -3;
    }
    if (ps.empty()) {
        pk_append(m, p);
    } else if (static_cast<size_t>(index) < ps.size()) {
        // The new parameter goes before the one at index: with p0 and p1 and index 0 it comes
        // first, and 3 is returned.
        pk_insert_before(ps[static_cast<size_t>(index)], p);
    } else {
        insert_after(ps.back(), p);
    }
    h->dirty = 1;
    return static_cast<int>(ps.size()) + 1;
}

int pakso_del_param(pakso_handle *h, const char *module, const char *param)
{
    if (!h || !h->file) {
        return -1;
    }
    IXML_Node *m = module && param ? find_module(h, module) : nullptr;
    std::vector<IXML_Node *> ps = m ? params(m, param) : std::vector<IXML_Node *>();
    if (ps.empty()) {
        return 0;
    }
    // Only the first match is removed; the result is 1, or 0 when there was none.
    if (!remove_node(ps[0])) {
        return -1;
    }
    h->dirty = 1;
    return 1;
}

int pakso_del_param_list_value(pakso_handle *h, const char *module, const char *param, int index)
{
    if (!h || !h->file) {
        return -1;
    }
    if (index < 0) {
        return -2;
    }
    IXML_Node *m = module && param ? find_module(h, module) : nullptr;
    std::vector<IXML_Node *> ps = m ? params(m, param) : std::vector<IXML_Node *>();
    if (ps.empty()) {
        return -3;
    }
    if (static_cast<size_t>(index) >= ps.size()) {
        return -2;
    }
    if (!remove_node(ps[static_cast<size_t>(index)])) {
        return -4;
    }
    h->dirty = 1;
    // Returns the number of parameters left, so removing one of three gives 2.
    return static_cast<int>(ps.size()) - 1;
}

int pakso_del_module(pakso_handle *h, const char *module)
{
    if (!h || !h->file) {
        return -1;
    }
    IXML_Node *m = module ? find_module(h, module) : nullptr;
    if (!m) {
        // A missing module is not an error and returns 0.
        return 0;
    }
    if (!remove_node(m)) {
        return -1;
    }
    h->dirty = 1;
    // The module may have been the root element; a store left without one is an error.
    return pk_keep_root(h->document) ? 1 : -1;
}

} // extern "C"
