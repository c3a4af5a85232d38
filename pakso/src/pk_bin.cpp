// The binary form of a document's element tree: big-endian 32-bit lengths, strings with
// their NUL, element records holding a name, an attribute block and a child block. Text,
// comments, CDATA and processing instructions are not stored.
//
// Writer and reader work without recursion. The reader decodes into a detached element
// and replaces the store's root only when the whole record passed its checks; it takes
// only what the loader would read back from the printed file (XML names, XML characters,
// no attribute twice, every length filling its block exactly).
#include "pk_internal.h"

#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kMaxBuffer = 0xffffff; // the writer doubles while at most this

class Writer {
public:
    ~Writer() { free(buf_); }
    Writer() = default;
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    bool run(IXML_Node *root);
    char *take(uint32_t *len)
    {
        *len = static_cast<uint32_t>(used_);
        char *b = buf_;
        buf_ = nullptr;
        return b;
    }

private:
    bool ensure(size_t n)
    {
        while (size_ - used_ < n) {
            if (size_ > kMaxBuffer) {
                return false;
            }
            size_t want = size_ ? size_ * 2 : 512;
            char *b = static_cast<char *>(realloc(buf_, want));
            if (!b) {
                return false;
            }
            buf_ = b;
            size_ = want;
        }
        return true;
    }
    bool reserve(size_t *at)
    {
        if (!ensure(4)) {
            return false;
        }
        *at = used_;
        used_ += 4;
        return true;
    }
    void fill(size_t at) { put_u32(at, static_cast<uint32_t>(used_ - at - 4)); }
    void put_u32(size_t at, uint32_t v)
    {
        buf_[at] = static_cast<char>(v >> 24);
        buf_[at + 1] = static_cast<char>(v >> 16);
        buf_[at + 2] = static_cast<char>(v >> 8);
        buf_[at + 3] = static_cast<char>(v);
    }
    bool string(const char *s)
    {
        if (!s) {
            return false;
        }
        size_t n = strlen(s) + 1;
        if (n > size_t {kMaxBuffer} * 2 || !ensure(4 + n)) {
            return false;
        }
        put_u32(used_, static_cast<uint32_t>(n));
        memcpy(buf_ + used_ + 4, s, n);
        used_ += 4 + n;
        return true;
    }
    bool record_start(IXML_Node *e);

    struct Open {
        IXML_Node *elem;
        size_t record;
        size_t children;
    };
    char *buf_ = nullptr;
    size_t size_ = 0;
    size_t used_ = 0;
    std::vector<Open> stack_;
};

bool Writer::record_start(IXML_Node *e)
{
    size_t rec = 0;
    size_t attrs = 0;
    size_t kids = 0;
    if (!reserve(&rec) || !string(e->nodeName) || !reserve(&attrs)) {
        return false;
    }
    for (IXML_Node *a = e->firstAttr; a; a = a->nextSibling) {
        if (!string(a->nodeName) || !string(a->nodeValue)) {
            return false;
        }
    }
    fill(attrs);
    if (!reserve(&kids)) {
        return false;
    }
    stack_.push_back({e, rec, kids});
    return true;
}

IXML_Node *next_element(IXML_Node *n)
{
    while (n && n->nodeType != eELEMENT_NODE) {
        n = n->nextSibling;
    }
    return n;
}

bool Writer::run(IXML_Node *root)
{
    if (!root || root->nodeType != eELEMENT_NODE || !record_start(root)) {
        return false;
    }
    // Pre-order: a record's child block is filled in once its last child is written.
    IXML_Node *next = next_element(root->firstChild);
    while (!stack_.empty()) {
        if (next) {
            if (!record_start(next)) {
                return false;
            }
            next = next_element(next->firstChild);
            continue;
        }
        Open o = stack_.back();
        stack_.pop_back();
        fill(o.children);
        fill(o.record);
        next = stack_.empty() ? nullptr : next_element(o.elem->nextSibling);
    }
    return true;
}

uint32_t get_u32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

class Reader {
public:
    Reader(IXML_Document *doc, const unsigned char *p, size_t n) : doc_(doc), base_(p), end_(p + n) {}
    // The decoded root element, detached, or NULL.
    IXML_Node *run();

private:
    // A string at p within [p, limit): its text and the position after it.
    bool string(const unsigned char *&p, const unsigned char *limit, const char **s, size_t *n)
    {
        if (limit - p < 4) {
            return false;
        }
        uint32_t len = get_u32(p);
        p += 4;
        if (len == 0 || static_cast<size_t>(limit - p) < len || p[len - 1] != '\0') {
            return false;
        }
        *s = reinterpret_cast<const char *>(p);
        *n = len - 1;
        if (memchr(p, '\0', len - 1)) {
            return false;
        }
        p += len;
        return true;
    }
    // Reads the record at pos, which must end exactly at limit; returns the element and
    // sets *kids_end to the end of its child block (children start at *kids).
    IXML_Node *record(const unsigned char *pos, const unsigned char *limit, const unsigned char **kids);

    IXML_Document *doc_;
    const unsigned char *base_;
    const unsigned char *end_;
    PkAttrNames names_;
};

IXML_Node *Reader::record(const unsigned char *p, const unsigned char *limit, const unsigned char **kids)
{
    if (limit - p < 4) {
        return nullptr;
    }
    uint32_t len = get_u32(p);
    p += 4;
    if (len < 4 || static_cast<size_t>(limit - p) != len) {
        return nullptr;
    }
    const char *name = nullptr;
    size_t nlen = 0;
    if (!string(p, limit, &name, &nlen) || !pk_valid_name(name, nlen) || limit - p < 4) {
        return nullptr;
    }
    uint32_t alen = get_u32(p);
    p += 4;
    if (static_cast<size_t>(limit - p) < alen) {
        return nullptr;
    }
    const unsigned char *aend = p + alen;
    IXML_Element *e = pk_new_element(doc_, name, nlen);
    if (!e) {
        return nullptr;
    }
    IXML_Node *last = nullptr;
    size_t count = 0;
    names_.clear();
    while (p < aend) {
        const char *an = nullptr;
        const char *av = nullptr;
        size_t anl = 0;
        size_t avl = 0;
        if (!string(p, aend, &an, &anl) || !string(p, aend, &av, &avl) || !pk_valid_name(an, anl) ||
            !pk_valid_text(av, avl)) {
            pk_free(&e->n);
            return nullptr;
        }
        std::string_view nv(an, anl);
        bool dup = names_.seen(e, nv, count);
        IXML_Attr *a = dup ? nullptr : pk_new_attr(doc_, an, anl, av, avl);
        if (!a) {
            pk_free(&e->n);
            return nullptr;
        }
        pk_attr_link_after(e, last, a);
        last = &a->n;
        names_.add(a, count);
        ++count;
    }
    if (limit - p < 4 || get_u32(p) != static_cast<uint32_t>(limit - p - 4)) {
        pk_free(&e->n);
        return nullptr;
    }
    *kids = p + 4;
    return &e->n;
}

IXML_Node *Reader::run()
{
    if (end_ - base_ < 4) {
        return nullptr;
    }
    uint32_t len = get_u32(base_);
    if (static_cast<size_t>(end_ - base_ - 4) < len) {
        return nullptr;
    }
    const unsigned char *root_end = base_ + 4 + len;
    const unsigned char *kids = nullptr;
    IXML_Node *root = record(base_, root_end, &kids);
    if (!root) {
        return nullptr;
    }
    struct Open {
        IXML_Node *elem;
        IXML_Node *last;
        const unsigned char *pos;
        const unsigned char *end;
    };
    std::vector<Open> stack {{root, nullptr, kids, root_end}};
    while (!stack.empty()) {
        Open &o = stack.back();
        if (o.pos == o.end) {
            stack.pop_back();
            continue;
        }
        if (o.end - o.pos < 4 || static_cast<size_t>(o.end - o.pos - 4) < get_u32(o.pos)) {
            pk_free(root);
            return nullptr;
        }
        if (stack.size() >= kPkMaxDepth) { // the child would nest too deep
            pk_free(root);
            return nullptr;
        }
        const unsigned char *rec_end = o.pos + 4 + get_u32(o.pos);
        IXML_Node *child = record(o.pos, rec_end, &kids);
        if (!child) {
            pk_free(root);
            return nullptr;
        }
        pk_link_after(o.elem, o.last, child);
        o.last = child;
        o.pos = rec_end;
        stack.push_back({child, nullptr, kids, rec_end}); // o is not used after this
    }
    return root;
}

} // namespace

// Encodes the document's first child; NULL when it is not an element or a limit is hit.
char *pk_encode(IXML_Document *doc, uint32_t *len)
{
    try {
        Writer w;
        if (!doc || !w.run(doc->n.firstChild)) {
            return nullptr;
        }
        return w.take(len);
    } catch (...) {
        return nullptr;
    }
}

// Decodes a root record into a detached element of doc, or NULL.
IXML_Node *pk_decode(IXML_Document *doc, const void *buf, size_t len)
{
    try {
        Reader r(doc, static_cast<const unsigned char *>(buf), len);
        return r.run();
    } catch (...) {
        return nullptr;
    }
}
