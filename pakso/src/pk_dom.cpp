// Node records, constant-time linking, release without recursion, and the small DOM
// additions of the store.
#include "pk_internal.h"

#include <cstdarg>
#include <syslog.h>
#include <vector>

// The library prefix is joined to the caller's format, so the caller's arguments still match its
// conversions; every message goes out at LOG_ERR.
void pk_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string f = "ERROR " PK_LIB " ";
    f += fmt;
    vsyslog(LOG_ERR, f.c_str(), ap); // NOLINT(clang-analyzer-valist.Uninitialized): started above
    va_end(ap);
}

// Succeeds when more than extra bytes are free, keeping one byte for the NUL that add and tabs
// write; capacity starts at 256 and doubles. With len 250, cap 256 and extra 10: 6 free is too
// few, 256 leaves 6, 512 leaves 262, so the buffer grows to 512.
bool PkBuf::reserve(size_t extra)
{
    if (cap - len > extra) {
        return true;
    }
    size_t want = cap ? cap : 256;
    while (want - len <= extra) {
        // Stops before a doubling would overflow size_t.
        if (want > (SIZE_MAX / 2)) {
            return false;
        }
        want *= 2;
    }
    char *n = static_cast<char *>(realloc(p, want));
    if (!n) {
        return false;
    }
    p = n;
    cap = want;
    return true;
}

bool PkBuf::add(const char *s, size_t n)
{
    if (!reserve(n)) {
        return false;
    }
    memcpy(p + len, s, n);
    len += n;
    p[len] = '\0';
    return true;
}

bool PkBuf::tabs(int n)
{
    if (n <= 0) {
        return true;
    }
    if (!reserve(static_cast<size_t>(n))) {
        return false;
    }
    memset(p + len, '\t', static_cast<size_t>(n));
    len += static_cast<size_t>(n);
    p[len] = '\0';
    return true;
}

// Hands the NUL-terminated buffer to the caller, who releases it with free, and leaves this PkBuf
// empty; reserve(1) allocates first, so a buffer that never received text still yields an empty
// string rather than NULL.
char *PkBuf::release()
{
    if (!reserve(1) || !p) {
        return nullptr;
    }
    p[len] = '\0';
    char *r = p;
    p = nullptr;
    len = cap = 0;
    return r;
}

// Copies exactly n bytes and terminates them, so a name or text taken from inside a larger buffer
// becomes a string of its own.
static char *dup_n(const char *s, size_t n)
{
    char *d = static_cast<char *>(malloc(n + 1));
    if (d) {
        memcpy(d, s, n);
        d[n] = '\0';
    }
    return d;
}

// calloc clears every link and string pointer; size lets callers allocate the larger element,
// attribute, CDATA or document records and cast them.
IXML_Node *pk_new_node(IXML_Document *doc, IXML_NODE_TYPE type, size_t size)
{
    IXML_Node *n = static_cast<IXML_Node *>(calloc(1, size));
    if (n) {
        n->nodeType = type;
        n->ownerDocument = doc;
    }
    return n;
}

IXML_Element *pk_new_element(IXML_Document *doc, const char *name, size_t len)
{
    auto *e = reinterpret_cast<IXML_Element *>(pk_new_node(doc, eELEMENT_NODE, sizeof(IXML_Element)));
    if (!e) {
        return nullptr;
    }
    e->n.nodeName = dup_n(name, len);
    e->tagName = dup_n(name, len);
    // Prefix and local name as ixml's parser sets them.
    const char *colon = static_cast<const char *>(memchr(name, ':', len));
    if (colon) {
        e->n.prefix = dup_n(name, static_cast<size_t>(colon - name));
        e->n.localName = dup_n(colon + 1, len - static_cast<size_t>(colon - name) - 1);
    } else {
        e->n.localName = dup_n(name, len);
    }
    // Whatever was copied before a failed allocation is released by pk_free; pointers not yet set
    // are still NULL from calloc.
    if (!e->n.nodeName || !e->tagName || !e->n.localName || (colon && !e->n.prefix)) {
        pk_free(&e->n);
        return nullptr;
    }
    return e;
}

static IXML_Node *new_valued(IXML_Document *doc, IXML_NODE_TYPE type, const char *name, const char *text, size_t len)
{
    // Only CDATA needs its larger record; comments get no name, so their nodeName stays NULL.
    IXML_Node *n = pk_new_node(doc, type, type == eCDATA_SECTION_NODE ? sizeof(IXML_CDATASection) : sizeof(IXML_Node));
    if (!n) {
        return nullptr;
    }
    if (name) {
        n->nodeName = strdup(name);
    }
    n->nodeValue = dup_n(text, len);
    if ((name && !n->nodeName) || !n->nodeValue) {
        pk_free(n);
        return nullptr;
    }
    return n;
}

IXML_Node *pk_new_text(IXML_Document *doc, const char *text, size_t len)
{
    return new_valued(doc, eTEXT_NODE, TEXTNODENAME, text, len);
}

IXML_Node *pk_new_comment(IXML_Document *doc, const char *text, size_t len)
{
    return new_valued(doc, eCOMMENT_NODE, nullptr, text, len);
}

IXML_Node *pk_new_cdata(IXML_Document *doc, const char *text, size_t len)
{
    return new_valued(doc, eCDATA_SECTION_NODE, CDATANODENAME, text, len);
}

// The attribute comes back unlinked; the caller attaches it with pk_attr_link_after.
IXML_Attr *pk_new_attr(IXML_Document *doc, const char *name, size_t nlen, const char *value, size_t vlen)
{
    auto *a = reinterpret_cast<IXML_Attr *>(pk_new_node(doc, eATTRIBUTE_NODE, sizeof(IXML_Attr)));
    if (!a) {
        return nullptr;
    }
    a->specified = 1;
    a->n.nodeName = dup_n(name, nlen);
    a->n.nodeValue = dup_n(value, vlen);
    if (!a->n.nodeName || !a->n.nodeValue) {
        pk_free(&a->n);
        return nullptr;
    }
    return a;
}

IXML_Document *pk_new_document()
{
    auto *d = reinterpret_cast<IXML_Document *>(pk_new_node(nullptr, eDOCUMENT_NODE, sizeof(IXML_Document)));
    if (!d) {
        return nullptr;
    }
    d->n.nodeName = strdup(DOCUMENTNODENAME);
    if (!d->n.nodeName) {
        free(d);
        return nullptr;
    }
    // pk_new_node was given no document, so ownerDocument is pointed at the document itself once
    // it exists.
    d->n.ownerDocument = d;
    return d;
}

// Constant time because the caller passes the current last child; a NULL last makes child the
// first child, overwriting any firstChild the parent had.
void pk_link_after(IXML_Node *parent, IXML_Node *last, IXML_Node *child)
{
    child->parentNode = parent;
    child->prevSibling = last;
    child->nextSibling = nullptr;
    if (last) {
        last->nextSibling = child;
    } else {
        parent->firstChild = child;
    }
}

// Linear in the number of children, walking to the last one before linking.
void pk_append(IXML_Node *parent, IXML_Node *child)
{
    IXML_Node *last = parent->firstChild;
    while (last && last->nextSibling) {
        last = last->nextSibling;
    }
    pk_link_after(parent, last, child);
}

// When ref has no previous sibling it must have a parent, whose firstChild becomes child.
void pk_insert_before(IXML_Node *ref, IXML_Node *child)
{
    IXML_Node *parent = ref->parentNode;
    child->parentNode = parent;
    child->nextSibling = ref;
    child->prevSibling = ref->prevSibling;
    if (ref->prevSibling) {
        ref->prevSibling->nextSibling = child;
    } else {
        parent->firstChild = child;
    }
    ref->prevSibling = child;
}

// Works on detached nodes too: firstChild is changed only when the parent points at this node.
void pk_unlink(IXML_Node *node)
{
    if (node->prevSibling) {
        node->prevSibling->nextSibling = node->nextSibling;
    } else if (node->parentNode && node->parentNode->firstChild == node) {
        node->parentNode->firstChild = node->nextSibling;
    }
    if (node->nextSibling) {
        node->nextSibling->prevSibling = node->prevSibling;
    }
    node->parentNode = node->prevSibling = node->nextSibling = nullptr;
}

// The attribute chain reuses the sibling links, starting at the element's firstAttr.
void pk_attr_link_after(IXML_Element *elem, IXML_Node *last, IXML_Attr *attr)
{
    attr->ownerElement = elem;
    attr->n.prevSibling = last;
    attr->n.nextSibling = nullptr;
    if (last) {
        last->nextSibling = &attr->n;
    } else {
        elem->n.firstAttr = &attr->n;
    }
}

void pk_attr_unlink(IXML_Attr *attr)
{
    IXML_Element *e = attr->ownerElement;
    IXML_Node *n = &attr->n;
    if (n->prevSibling) {
        n->prevSibling->nextSibling = n->nextSibling;
    } else if (e && e->n.firstAttr == n) {
        e->n.firstAttr = n->nextSibling;
    }
    if (n->nextSibling) {
        n->nextSibling->prevSibling = n->prevSibling;
    }
    n->prevSibling = n->nextSibling = nullptr;
    attr->ownerElement = nullptr;
}

// Frees this node's own strings and record only; linked children and attributes are left to
// pk_free.
static void free_single(IXML_Node *n)
{
    free(n->nodeName);
    free(n->nodeValue);
    free(n->namespaceURI);
    free(n->prefix);
    free(n->localName);
    if (n->nodeType == eELEMENT_NODE) {
        free(reinterpret_cast<IXML_Element *>(n)->tagName);
    }
    free(n);
}

void pk_free(IXML_Node *node)
{
    if (!node) {
        return;
    }
    // Detach first so the walk below stays inside the subtree.
    if (node->nodeType == eATTRIBUTE_NODE) {
        pk_attr_unlink(reinterpret_cast<IXML_Attr *>(node));
    } else if (node->parentNode) {
        pk_unlink(node);
    }
    // Post-order walk over first-child and next-sibling links: descend, and free a node
    // once it has no children left.
    IXML_Node *cur = node;
    for (;;) {
        // Freeing A with children B and C: the walk descends to B, frees it and makes C A's first
        // child, frees C, clears A's firstChild, climbs back to A and, since A is node, frees it
        // last.
        while (cur->firstChild) {
            cur = cur->firstChild;
        }
        // A node's attributes are freed only once it has no children left, right before the node
        // itself, so each chain is released once.
        IXML_Node *a = cur->firstAttr;
        while (a) {
            IXML_Node *next = a->nextSibling;
            free_single(a);
            a = next;
        }
        if (cur == node) {
            free_single(cur);
            return;
        }
        IXML_Node *next = cur->nextSibling;
        IXML_Node *parent = cur->parentNode;
        free_single(cur);
        if (next) {
            next->prevSibling = nullptr;
            // Moving parent->firstChild onward lets the descent at the loop's top reach the next
            // unfreed child.
            parent->firstChild = next;
            cur = next;
        } else {
            parent->firstChild = nullptr;
            cur = parent;
        }
    }
}

// Comments and processing instructions before the element are skipped; NULL when the document has
// no element child.
IXML_Node *pk_root(IXML_Document *doc)
{
    if (!doc) {
        return nullptr;
    }
    for (IXML_Node *n = doc->n.firstChild; n; n = n->nextSibling) {
        if (n->nodeType == eELEMENT_NODE) {
            return n;
        }
    }
    return nullptr;
}

// A document without an element gets a new empty root named cfg, appended after any other nodes.
bool pk_keep_root(IXML_Document *doc)
{
    if (pk_root(doc)) {
        return true;
    }
    IXML_Element *root = pk_new_element(doc, "cfg", 3);
    if (!root) {
        return false;
    }
    pk_append(&doc->n, &root->n);
    return true;
}

// Stores a new item at *at and returns the address of its next field, where the following item
// goes; on allocation failure the list built so far stays reachable from its head.
IXML_NodeList **pk_list_add(IXML_NodeList **at, IXML_Node *n)
{
    auto *item = static_cast<IXML_NodeList *>(malloc(sizeof(IXML_NodeList)));
    if (!item) {
        return nullptr;
    }
    item->nodeItem = n;
    item->next = nullptr;
    *at = item;
    return &item->next;
}

extern "C" {

void ixmlNode_free_PK(IXML_Node *node) { pk_free(node); }

int ixmlCreateDocumentEx_PK(IXML_Document **doc)
{
    if (!doc) {
        return IXML_INVALID_PARAMETER;
    }
    *doc = pk_new_document();
    return *doc ? IXML_SUCCESS : IXML_INSUFFICIENT_MEMORY;
}

int ixmlDocument_createCommentNodeEx_PK(IXML_Document *doc, const char *text, IXML_Node **node)
{
    if (!doc || !text || !node) {
        return IXML_INVALID_PARAMETER;
    }
    *node = pk_new_comment(doc, text, strlen(text));
    return *node ? IXML_SUCCESS : IXML_INSUFFICIENT_MEMORY;
}

// Clears only an IXML_Node-sized record; nothing it pointed to is freed.
void ixmlComment_init(IXML_Node *node)
{
    if (node) {
        memset(node, 0, sizeof(*node));
    }
}

void ixmlComment_free(IXML_Node *node) { pk_free(node); }

// Attributes need an owner element and other nodes a parent; the node is then freed with its
// subtree, not only detached.
int ixmlNode_removeNode_PK(IXML_Node *node)
{
    if (!node) {
        return IXML_INVALID_PARAMETER;
    }
    if (node->nodeType == eATTRIBUTE_NODE) {
        auto *a = reinterpret_cast<IXML_Attr *>(node);
        if (!a->ownerElement) {
            return IXML_INVALID_PARAMETER;
        }
        pk_free(node);
        return IXML_SUCCESS;
    }
    if (!node->parentNode) {
        return IXML_INVALID_PARAMETER;
    }
    pk_free(node);
    return IXML_SUCCESS;
}

static bool name_matches(IXML_Node *n, const char *tag)
{
    // A tag of exactly "*" matches any element with a name.
    return n->nodeType == eELEMENT_NODE && n->nodeName &&
           ((tag[0] == '*' && tag[1] == '\0') || strcmp(n->nodeName, tag) == 0);
}

// Only direct children are searched; on an allocation failure the partial list is freed and NULL
// is returned, as when nothing matches.
IXML_NodeList *ixmlNode_getChildsByTagName_PK(IXML_Node *node, const char *tag)
{
    if (!node || !tag) {
        return nullptr;
    }
    IXML_NodeList *head = nullptr;
    IXML_NodeList **at = &head;
    for (IXML_Node *c = node->firstChild; c; c = c->nextSibling) {
        if (name_matches(c, tag) && !(at = pk_list_add(at, c))) {
            ixmlNodeList_free(head);
            return nullptr; // NOLINT(clang-analyzer-unix.Malloc): ixmlNodeList_free released the list
        }
    }
    return head;
}

// Scans first and the siblings after it, one level only, and appends matches behind any items
// *list already holds; after an allocation failure the items added so far stay in the list.
int ixmlNode_getChildsByTagNameRecursive_PK(IXML_Node *first, const char *tag, IXML_NodeList **list)
{
    if (!list || !tag) {
        return IXML_INVALID_PARAMETER;
    }
    IXML_NodeList **at = list;
    while (*at) {
        at = &(*at)->next;
    }
    for (IXML_Node *c = first; c; c = c->nextSibling) {
        if (name_matches(c, tag) && !(at = pk_list_add(at, c))) {
            return IXML_INSUFFICIENT_MEMORY;
        }
    }
    return IXML_SUCCESS;
}

} // extern "C"

namespace {

// Copies one node's strings and, for an element, its attribute chain, never its children; NULL
// strings stay NULL, and any failed copy clears ok, after which pk_free releases the partial node
// with the attributes already linked.
IXML_Node *copy_single(IXML_Document *doc, IXML_Node *n)
{
    size_t size = sizeof(IXML_Node);
    switch (n->nodeType) {
    case eELEMENT_NODE: size = sizeof(IXML_Element); break;
    case eATTRIBUTE_NODE: size = sizeof(IXML_Attr); break;
    case eCDATA_SECTION_NODE: size = sizeof(IXML_CDATASection); break;
    case eDOCUMENT_NODE: size = sizeof(IXML_Document); break;
    default: break;
    }
    IXML_Node *c = pk_new_node(doc, n->nodeType, size);
    if (!c) {
        return nullptr;
    }
    bool ok = true;
    auto dup = [&ok](const char *s) -> char * {
        if (!s) {
            return nullptr;
        }
        char *d = strdup(s);
        ok = ok && d;
        return d;
    };
    c->nodeName = dup(n->nodeName);
    c->nodeValue = dup(n->nodeValue);
    c->namespaceURI = dup(n->namespaceURI);
    c->prefix = dup(n->prefix);
    c->localName = dup(n->localName);
    c->readOnly = n->readOnly;
    if (n->nodeType == eELEMENT_NODE) {
        reinterpret_cast<IXML_Element *>(c)->tagName = dup(reinterpret_cast<IXML_Element *>(n)->tagName);
        IXML_Node *last = nullptr;
        for (IXML_Node *a = n->firstAttr; a && ok; a = a->nextSibling) {
            IXML_Node *ac = copy_single(doc, a);
            if (!ac) {
                ok = false;
                break;
            }
            pk_attr_link_after(reinterpret_cast<IXML_Element *>(c), last, reinterpret_cast<IXML_Attr *>(ac));
            last = ac;
        }
    } else if (n->nodeType == eATTRIBUTE_NODE) {
        reinterpret_cast<IXML_Attr *>(c)->specified = reinterpret_cast<IXML_Attr *>(n)->specified;
    }
    if (!ok) {
        pk_free(c);
        return nullptr;
    }
    return c;
}

} // namespace

IXML_Node *pk_deep_copy(IXML_Document *doc, IXML_Node *node)
{
    if (!node) {
        return nullptr;
    }
    try {
        IXML_Node *top = copy_single(doc, node);
        // An attribute has no children to copy, so its single copy is the whole result.
        if (!top || node->nodeType == eATTRIBUTE_NODE) {
            return top;
        }
        // Walks the source below node: down to first children, along siblings, back up
        // through the parents kept on a stack; each copy is linked after the last one.
        std::vector<IXML_Node *> src {node};
        IXML_Node *parent = top;
        IXML_Node *last = nullptr;
        IXML_Node *cur = node->firstChild;
        for (;;) {
            if (cur) {
                IXML_Node *c = copy_single(doc, cur);
                if (!c) {
                    // Every copy made so far is already linked under top, so freeing top releases
                    // them all.
                    pk_free(top);
                    return nullptr;
                }
                pk_link_after(parent, last, c);
                if (cur->firstChild) {
                    src.push_back(cur);
                    parent = c;
                    last = nullptr;
                    cur = cur->firstChild;
                } else {
                    last = c;
                    cur = cur->nextSibling;
                }
                continue;
            }
            // Only node remains on the stack once every branch below it is done, so top is
            // complete.
            if (src.size() == 1) {
                return top;
            }
            // The copies' parents follow the sources' stack: never above top.
            cur = src.back()->nextSibling;
            src.pop_back();
            // The finished copy becomes the last child of its own parent, so the next source
            // sibling is linked after it.
            last = parent;
            parent = parent->parentNode; // NOLINT(clang-analyzer-core.NullDereference): below top, linked
        }
    } catch (...) {
        return nullptr;
    }
}

// A document holds comments, processing instructions and at most one element; an element holds any
// node but an attribute or a document; any other parent type holds nothing.
bool pk_can_hold(IXML_Node *parent, IXML_Node *child)
{
    if (!parent || !child || child->nodeType == eATTRIBUTE_NODE || child->nodeType == eDOCUMENT_NODE) {
        return false;
    }
    if (parent->nodeType == eDOCUMENT_NODE) {
        if (child->nodeType == eCOMMENT_NODE || child->nodeType == ePROCESSING_INSTRUCTION_NODE) {
            return true;
        }
        return child->nodeType == eELEMENT_NODE && !pk_root(reinterpret_cast<IXML_Document *>(parent));
    }
    return parent->nodeType == eELEMENT_NODE;
}

// Returns NULL without a target document; the copy's nodes belong to doc, not to node's document.
extern "C" IXML_Node *ixmlNode_cloneNode_PK(IXML_Document *doc, IXML_Node *node)
{
    return doc ? pk_deep_copy(doc, node) : nullptr;
}
