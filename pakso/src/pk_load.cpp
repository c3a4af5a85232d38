// The comment-keeping loader. It reads the XML that ixml's parser reads (elements,
// attributes, texts with the five named and the numeric references, CDATA sections,
// namespaces), with three differences: a leading XML declaration becomes the document's
// value, comments become nodes wherever they stand, and a document type declaration in
// the prolog is skipped. Texts of white space only are dropped, as ixml drops them.
//
// One pass over the text without recursion; each node is linked after the last child
// of its parent, which the loader keeps, so a wide element costs no more than a deep one.
#include "pk_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// These are XML's four white-space characters; other control bytes are not white space.
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The Char production of XML 1.0. It excludes the other C0 controls, the surrogates and U+FFFE and
// U+FFFF.
inline bool xml_char(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. Returns the
// length of the sequence, 0 when it is not valid.
inline int utf8_decode(const unsigned char *p, const unsigned char *e, uint32_t *cp)
{
    unsigned char c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    int n = 0;
    uint32_t v = 0;
    uint32_t min = 0;
    // The lead byte sets the length and the payload bits. Example: C3 A9 gives n 2, v 3, then (3
    // << 6) | 0x29 = 0xE9, which is at least min 0x80, so U+00E9 with length 2.
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        v = c & 0x1Fu;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        v = c & 0x0Fu;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        v = c & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by e is refused before any byte past e is read.
    if (e - p < n) {
        return 0;
    }
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        v = (v << 6) | (p[i] & 0x3Fu);
    }
    // min refuses overlong forms. Example: C0 80 decodes to 0, which is below 0x80.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return 0;
    }
    *cp = v;
    return n;
}

// Callers pass only values already checked by reference (at most 0x10FFFF and XML characters), so
// four bytes are enough. Example: 0xE9 becomes C3 A9.
bool put_utf8(PkBuf &out, uint32_t c)
{
    char s[4];
    size_t n = 0;
    if (c < 0x80) {
        s[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
        s[n++] = static_cast<char>(0xC0 | (c >> 6));
        s[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s[n++] = static_cast<char>(0xE0 | (c >> 12));
        s[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s[n++] = static_cast<char>(0xF0 | (c >> 18));
        s[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out.add(s, n);
}

// Name characters of XML 1.0 (fifth edition); ":" and "_" start names as in ixml.
bool name_start(uint32_t c)
{
    // In ASCII only letters, '_' and ':' may start a name, so digits, '-' and '.' cannot.
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    }
    return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool name_char(uint32_t c)
{
    if (c < 0x80) {
        return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }
    // The middle dot, combining marks and the two connector characters may follow the first
    // character but not start a name.
    return name_start(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Length of the name at p (0 when none starts there).
size_t scan_name(const char *s, const char *e)
{
    // Stops at the first character that is not a name character, or at invalid UTF-8, and returns
    // the bytes taken. Example: "abc=" gives 3; "1a" gives 0.
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const auto *end = reinterpret_cast<const unsigned char *>(e);
    const unsigned char *q = p;
    bool first = true;
    while (q < end) {
        uint32_t c = *q;
        int n = 1;
        if (c >= 0x80) {
            n = utf8_decode(q, end, &c);
            if (n == 0) {
                break;
            }
        }
        if (first ? !name_start(c) : !name_char(c)) {
            break;
        }
        first = false;
        q += n;
    }
    return static_cast<size_t>(q - p);
}

inline bool starts(const char *p, const char *e, const char *lit, size_t n)
{
    // The length is checked first, so memcmp never reads past e.
    return static_cast<size_t>(e - p) >= n && memcmp(p, lit, n) == 0;
}

inline bool starts_ci(const char *p, const char *e, const char *lit, size_t n)
{
    return static_cast<size_t>(e - p) >= n && strncasecmp(p, lit, n) == 0;
}

const char *find(const char *p, const char *e, const char *lit, size_t n)
{
    if (static_cast<size_t>(e - p) < n) {
        return nullptr;
    }
    // memmem searches only [p, e); the text need not end in NUL.
    const void *r = memmem(p, static_cast<size_t>(e - p), lit, n);
    return static_cast<const char *>(r);
}

// One reference at p ('&'); its character goes to *cp and its length is returned, 0 for
// anything ixml does not read (the five names ignore case, as in ixml).
size_t reference(const char *p, const char *e, uint32_t *cp)
{
    static const struct {
        const char *s;
        size_t n;
        char c;
    } names[] = {{"&quot;", 6, '"'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'}};
    for (const auto &nm : names) {
        // The names match without regard to case, so "&AMP;" also decodes to '&'.
        if (starts_ci(p, e, nm.s, nm.n)) {
            *cp = static_cast<unsigned char>(nm.c);
            return nm.n;
        }
    }
    const char *q = p;
    uint64_t v = 0;
    // Also matches "&#X". The digit counts are capped at 9 hex and 11 decimal so v cannot overflow
    // uint64_t; anything above 0x10FFFF is refused below. Example: "&#x41;" gives v 0x41 and
    // returns 6.
    if (starts_ci(p, e, "&#x", 3)) {
        q = p + 3;
        const char *d = q;
        while (q < e && isxdigit(static_cast<unsigned char>(*q)) && q - d < 9) {
            int c = static_cast<unsigned char>(*q);
            // c | 0x20 folds 'A' to 'F' onto 'a' to 'f'.
            v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            ++q;
        }
        if (q == d) {
            return 0;
        }
    } else if (starts(p, e, "&#", 2)) {
        q = p + 2;
        const char *d = q;
        while (q < e && *q >= '0' && *q <= '9' && q - d < 11) {
            v = v * 10 + static_cast<uint64_t>(*q - '0');
            ++q;
        }
        if (q == d) {
            return 0;
        }
    } else {
        return 0;
    }
    // The reference needs its ';' and a legal XML character. Example: "&#0;" and "&#xD800;" are
    // both refused.
    if (q >= e || *q != ';' || v > 0x10FFFF || !xml_char(static_cast<uint32_t>(v))) {
        return 0;
    }
    *cp = static_cast<uint32_t>(v);
    return static_cast<size_t>(q + 1 - p);
}

// Bytes that need a look: controls, '&', ']' and everything past ASCII.
struct ByteClass {
    // A 1 marks a byte that chars must look at; the other bytes are passed over in the fast path.
    // The table is built at compile time.
    unsigned char t[256];
    constexpr ByteClass() : t()
    {
        for (int i = 0; i < 256; ++i) {
            t[i] = (i < 0x20 && i != '\t' && i != '\n' && i != '\r') || i == '&' || i == ']' || i >= 0x80 ? 1 : 0;
        }
    }
};
constexpr ByteClass kClass;

} // namespace

// The whole span must be one name; an empty span is refused.
bool pk_valid_name(const char *s, size_t len) { return len > 0 && scan_name(s, s + len) == len; }

// No references are decoded here, and '&' and '<' pass as ordinary characters. The loader applies
// it to CDATA content.
bool pk_valid_text(const char *s, size_t len)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *e = p + len;
    while (p < e) {
        uint32_t c = *p;
        int n = 1;
        if (c >= 0x80) {
            n = utf8_decode(p, e, &c);
            if (n == 0) {
                return false;
            }
        }
        if (!xml_char(c)) {
            return false;
        }
        p += n;
    }
    return true;
}

namespace {

struct NsDecl {
    // Empty for the default namespace; otherwise it points into the attribute's name after
    // "xmlns:".
    std::string_view prefix;
    std::string_view uri; // points into the attribute's value
    // Depth of the element that declared it. The entry is popped when that element closes.
    size_t depth;
};

// Keeps a cursor p_, the open element cur_ (the document node at top level) and its last child
// last_, so each node is linked in constant time. run sets doc_ to nullptr once the document is
// handed over, so the destructor only releases a tree left by an error return.
class Loader {
public:
    Loader(const char *text, size_t len) : p_(text), end_(text + len) {}
    ~Loader() { pk_free(reinterpret_cast<IXML_Node *>(doc_)); }
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    int run(IXML_Document **out);

private:
    int text_run();
    int start_tag();
    int end_tag();
    int comment();
    int cdata();
    int attributes(IXML_Element *e, bool *empty);
    // Validates [s, e) and decodes references into tmp_; *direct when no decoding was
    // needed. 0, or 12 for a bad character or reference, 102 when memory runs out.
    int chars(const char *s, const char *e, bool in_text, bool *direct);
    // A nullptr from a failed allocation is reported as false, which callers turn into a memory
    // error.
    bool add_child(IXML_Node *n)
    {
        if (!n) {
            return false;
        }
        pk_link_after(cur_, last_, n);
        last_ = n;
        return true;
    }
    void skip_ws()
    {
        while (p_ < end_ && is_ws(static_cast<unsigned char>(*p_))) {
            ++p_;
        }
    }
    int set_namespace(IXML_Element *e);

    const char *p_;
    const char *end_;
    IXML_Document *doc_ = nullptr;
    IXML_Node *cur_ = nullptr;
    IXML_Node *last_ = nullptr;
    size_t depth_ = 0;
    bool root_seen_ = false;
    bool doctype_seen_ = false;
    PkBuf tmp_;
    std::vector<NsDecl> ns_;
    PkAttrNames names_;
};

// Bytes of class 0 are skipped without copying. Only after the first reference does it copy into
// tmp_, appending the bytes between references and each decoded character. Example: "a&lt;b"
// copies "a", adds '<', then copies "b" at the end, so tmp_ holds "a<b" and *direct is false.
int Loader::chars(const char *s, const char *e, bool in_text, bool *direct)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const auto *end = reinterpret_cast<const unsigned char *>(e);
    const unsigned char *run = p; // start of the bytes not yet copied (decoding mode)
    bool decoding = false;
    // tmp_ is reused for each text and attribute, so its contents last only until the next call.
    tmp_.len = 0;
    while (p < end) {
        if (!kClass.t[*p]) {
            ++p;
            continue;
        }
        unsigned char c = *p;
        if (c == ']') {
            // "]]>" is refused in text but allowed in attribute values (in_text false).
            if (in_text && end - p >= 3 && p[1] == ']' && p[2] == '>') {
                return IXML_SYNTAX_ERR;
            }
            ++p;
            continue;
        }
        if (c == '&') {
            uint32_t cp = 0;
            size_t n = reference(reinterpret_cast<const char *>(p), e, &cp);
            if (n == 0) {
                return IXML_SYNTAX_ERR;
            }
            decoding = true;
            if (!tmp_.add(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run)) || !put_utf8(tmp_, cp)) {
                return IXML_INSUFFICIENT_MEMORY;
            }
            p += n;
            run = p;
            continue;
        }
        // The ASCII bytes flagged by kClass that reach here are the control characters other than
        // tab, LF and CR.
        if (c < 0x80) {
            return IXML_SYNTAX_ERR; // a control character
        }
        uint32_t cp = 0;
        int n = utf8_decode(p, end, &cp);
        if (n == 0 || !xml_char(cp)) {
            return IXML_SYNTAX_ERR;
        }
        p += n;
    }
    // Copies the bytes after the last reference.
    if (decoding && !tmp_.add(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run))) {
        return IXML_INSUFFICIENT_MEMORY;
    }
    *direct = !decoding;
    return IXML_SUCCESS;
}

int Loader::run(IXML_Document **out)
{
    doc_ = pk_new_document();
    if (!doc_) {
        return IXML_INSUFFICIENT_MEMORY;
    }
    cur_ = &doc_->n;
    // A UTF-8 byte order mark is skipped.
    if (starts(p_, end_, "\xEF\xBB\xBF", 3)) {
        p_ += 3;
    }
    skip_ws();
    // The declaration is read only at the start, and only with a space after "xml". The text
    // between "<?" and "?>" becomes the document's value. Example: <?xml version="1.0"?> stores
    // xml version="1.0".
    if (starts(p_, end_, "<?xml ", 6)) {
        const char *q = find(p_ + 2, end_, "?>", 2);
        if (!q || q == p_ + 2) {
            return IXML_SYNTAX_ERR;
        }
        doc_->n.nodeValue = strndup(p_ + 2, static_cast<size_t>(q - (p_ + 2)));
        if (!doc_->n.nodeValue) {
            return IXML_INSUFFICIENT_MEMORY;
        }
        p_ = q + 2;
    }
    while (p_ < end_) {
        // At top level only white space may stand between markup.
        if (cur_ == &doc_->n) {
            skip_ws();
            if (p_ == end_) {
                break;
            }
            if (*p_ != '<') {
                return IXML_SYNTAX_ERR; // text outside the root element
            }
        } else if (*p_ != '<') {
            int rc = text_run();
            if (rc != IXML_SUCCESS) {
                return rc;
            }
            continue;
        }
        int rc = IXML_SUCCESS;
        // A lone '<' at the end of the text.
        if (end_ - p_ < 2) {
            return IXML_SYNTAX_ERR;
        }
        if (p_[1] == '/') {
            rc = end_tag();
        } else if (starts(p_, end_, "<!--", 4)) {
            rc = comment();
        } else if (starts(p_, end_, "<![CDATA[", 9)) {
            rc = cdata();
        } else if (p_[1] == '?') {
            // A second XML declaration, in any case, is an error. Other processing instructions
            // are skipped and leave no node.
            if (starts_ci(p_, end_, "<?xml ", 6) || starts_ci(p_, end_, "<?xml?", 6)) {
                return IXML_SYNTAX_ERR;
            }
            const char *q = find(p_ + 2, end_, "?>", 2);
            if (!q) {
                return IXML_SYNTAX_ERR;
            }
            p_ = q + 2; // processing instructions are skipped
        } else if (starts(p_, end_, "<!DOCTYPE", 9)) {
            // Only one document type declaration, at top level and before the root.
            if (cur_ != &doc_->n || root_seen_ || doctype_seen_) {
                return IXML_SYNTAX_ERR;
            }
            doctype_seen_ = true;
            // Angle brackets are counted; double-quoted texts are passed over (as ixml).
            const char *q = p_ + 1;
            // Example: <!DOCTYPE a [<!ENTITY x "y">]> counts 1, 2 at '<', 1 at the first '>' and 0
            // at the last. The quoted "y" is stepped over, and p_ ends just past the final '>'.
            int open = 1;
            while (q < end_ && open != 0) {
                if (*q == '<') {
                    ++open;
                } else if (*q == '>') {
                    --open;
                } else if (*q == '"') {
                    const char *r = static_cast<const char *>(memchr(q + 1, '"', static_cast<size_t>(end_ - q - 1)));
                    if (!r) {
                        return IXML_SYNTAX_ERR;
                    }
                    q = r;
                }
                ++q;
            }
            if (open != 0) {
                return IXML_SYNTAX_ERR;
            }
            p_ = q;
        } else {
            rc = start_tag();
        }
        if (rc != IXML_SUCCESS) {
            return rc;
        }
    }
    // The text ended inside an element.
    if (cur_ != &doc_->n) {
        return IXML_SYNTAX_ERR; // an element left open
    }
    *out = doc_;
    doc_ = nullptr;
    return IXML_SUCCESS;
}

int Loader::text_run()
{
    // A text runs to the next '<' or to the end of the input.
    const char *q = static_cast<const char *>(memchr(p_, '<', static_cast<size_t>(end_ - p_)));
    if (!q) {
        q = end_;
    }
    const char *s = p_;
    while (s < q && is_ws(static_cast<unsigned char>(*s))) {
        ++s;
    }
    // Only a run made wholly of white space is dropped; a run with other characters keeps its
    // surrounding white space.
    if (s == q) {
        p_ = q; // white space only
        return IXML_SUCCESS;
    }
    bool direct = false;
    int rc = chars(p_, q, true, &direct);
    if (rc != IXML_SUCCESS) {
        return rc;
    }
    // The raw slice is used when nothing was decoded; otherwise the decoded copy in tmp_ is used.
    IXML_Node *t = direct ? pk_new_text(doc_, p_, static_cast<size_t>(q - p_)) : pk_new_text(doc_, tmp_.p, tmp_.len);
    if (!add_child(t)) {
        return IXML_INSUFFICIENT_MEMORY;
    }
    p_ = q;
    return IXML_SUCCESS;
}

int Loader::comment()
{
    const char *s = p_ + 4;
    const char *q = find(s, end_, "-->", 3);
    // An empty comment is refused, and so is one whose content ends in '-', as in "--->". The
    // content is not otherwise checked.
    if (!q || q == s || q[-1] == '-') {
        return IXML_SYNTAX_ERR;
    }
    if (!add_child(pk_new_comment(doc_, s, static_cast<size_t>(q - s)))) {
        return IXML_INSUFFICIENT_MEMORY;
    }
    p_ = q + 3;
    return IXML_SUCCESS;
}

int Loader::cdata()
{
    // CDATA is refused at top level. An empty section is refused, and its content is checked but
    // never decoded.
    if (cur_ == &doc_->n) {
        return IXML_SYNTAX_ERR;
    }
    const char *s = p_ + 9;
    const char *q = find(s, end_, "]]>", 3);
    if (!q || q == s || !pk_valid_text(s, static_cast<size_t>(q - s))) {
        return IXML_SYNTAX_ERR;
    }
    if (!add_child(pk_new_cdata(doc_, s, static_cast<size_t>(q - s)))) {
        return IXML_INSUFFICIENT_MEMORY;
    }
    p_ = q + 3;
    return IXML_SUCCESS;
}

int Loader::end_tag()
{
    if (cur_ == &doc_->n) {
        return IXML_SYNTAX_ERR;
    }
    const char *s = p_ + 2;
    size_t n = scan_name(s, end_);
    // The closing name must equal the open element's name byte for byte; white space may come
    // before '>'.
    if (n == 0 || strlen(cur_->nodeName) != n || memcmp(cur_->nodeName, s, n) != 0) {
        return IXML_SYNTAX_ERR;
    }
    p_ = s + n;
    skip_ws();
    if (p_ == end_ || *p_ != '>') {
        return IXML_SYNTAX_ERR;
    }
    ++p_;
    // Declarations made by the closing element go out of scope.
    while (!ns_.empty() && ns_.back().depth == depth_) {
        ns_.pop_back();
    }
    --depth_;
    // The closed element becomes its parent's last child, so the next sibling is linked after it.
    last_ = cur_;
    cur_ = cur_->parentNode;
    return IXML_SUCCESS;
}

int Loader::start_tag()
{
    // Only one root element is allowed.
    if (cur_ == &doc_->n && root_seen_) {
        return IXML_SYNTAX_ERR; // a second root element
    }
    const char *s = p_ + 1;
    size_t n = scan_name(s, end_);
    if (n == 0) {
        return IXML_SYNTAX_ERR;
    }
    // The element is linked before its attributes are read. An error later leaves it in doc_,
    // which the destructor releases with the rest.
    IXML_Element *e = pk_new_element(doc_, s, n);
    if (!add_child(reinterpret_cast<IXML_Node *>(e))) {
        return IXML_INSUFFICIENT_MEMORY;
    }
    root_seen_ = true;
    p_ = s + n;
    // The root is level 1, so a 1025th nested level is refused.
    if (++depth_ > kPkMaxDepth) {
        return IXML_SYNTAX_ERR;
    }
    bool empty = false;
    int rc = attributes(e, &empty);
    if (rc != IXML_SUCCESS) {
        return rc;
    }
    rc = set_namespace(e);
    if (rc != IXML_SUCCESS) {
        return rc;
    }
    // An empty element is already last_ through add_child. Only its declarations and depth are
    // undone, and cur_ stays put.
    if (empty) {
        while (!ns_.empty() && ns_.back().depth == depth_) {
            ns_.pop_back();
        }
        --depth_;
    } else {
        cur_ = &e->n;
        last_ = nullptr;
    }
    return IXML_SUCCESS;
}

int Loader::attributes(IXML_Element *e, bool *empty)
{
    IXML_Node *last = nullptr;
    size_t count = 0;
    // The name set is reset for each element, and count restarts at 0.
    names_.clear();
    for (;;) {
        skip_ws();
        if (p_ == end_) {
            return IXML_SYNTAX_ERR;
        }
        if (*p_ == '>') {
            ++p_;
            *empty = false;
            return IXML_SUCCESS;
        }
        if (starts(p_, end_, "/>", 2)) {
            p_ += 2;
            *empty = true;
            return IXML_SUCCESS;
        }
        const char *name = p_;
        size_t nlen = scan_name(p_, end_);
        if (nlen == 0) {
            return IXML_SYNTAX_ERR;
        }
        std::string_view nv(name, nlen);
        // Duplicates are refused, as ixml does.
        if (names_.seen(e, nv, count)) {
            return IXML_SYNTAX_ERR;
        }
        p_ += nlen;
        skip_ws();
        if (p_ == end_ || *p_ != '=') {
            return IXML_SYNTAX_ERR;
        }
        ++p_;
        skip_ws();
        if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) {
            return IXML_SYNTAX_ERR;
        }
        const char quote = *p_++;
        // The value runs to the matching quote, so the other quote may appear inside; a '<' is
        // refused.
        const char *q = static_cast<const char *>(memchr(p_, quote, static_cast<size_t>(end_ - p_)));
        if (!q || memchr(p_, '<', static_cast<size_t>(q - p_))) {
            return IXML_SYNTAX_ERR;
        }
        bool direct = false;
        int rc = chars(p_, q, false, &direct);
        if (rc != IXML_SUCCESS) {
            return rc;
        }
        IXML_Attr *a = direct ? pk_new_attr(doc_, name, nlen, p_, static_cast<size_t>(q - p_))
                              : pk_new_attr(doc_, name, nlen, tmp_.p, tmp_.len);
        if (!a) {
            return IXML_INSUFFICIENT_MEMORY;
        }
        // last is kept locally so each attribute is appended in constant time.
        pk_attr_link_after(e, last, a);
        last = &a->n;
        names_.add(a, count);
        ++count;
        // "xmlns" declares the default namespace and "xmlns:p" declares p. The views point into
        // the attribute's own stored name and value.
        if (nlen >= 5 && memcmp(name, "xmlns", 5) == 0 && (nlen == 5 || name[5] == ':')) {
            std::string_view prefix = nlen == 5 ? std::string_view() : std::string_view(a->n.nodeName + 6, nlen - 6);
            ns_.push_back({prefix, a->n.nodeValue, depth_});
        }
        p_ = q + 1;
    }
}

int Loader::set_namespace(IXML_Element *e)
{
    if (ns_.empty()) {
        return IXML_SUCCESS;
    }
    std::string_view prefix = e->n.prefix ? std::string_view(e->n.prefix) : std::string_view();
    // Searches from the innermost declaration outward. The element's own declarations are already
    // pushed, so <p:a xmlns:p="u"> resolves to u.
    for (auto it = ns_.rbegin(); it != ns_.rend(); ++it) {
        if (it->prefix == prefix) {
            // An empty URI, as in xmlns="", leaves the element without a namespace URI.
            if (!it->uri.empty()) {
                e->n.namespaceURI = strndup(it->uri.data(), it->uri.size());
                if (!e->n.namespaceURI) {
                    return IXML_INSUFFICIENT_MEMORY;
                }
            }
            break;
        }
    }
    return IXML_SUCCESS;
}

} // namespace

int pk_parse(const char *text, size_t len, IXML_Document **doc)
{
    *doc = nullptr;
    // A NUL anywhere in the text is a syntax error, refused before parsing starts.
    if (memchr(text, '\0', len)) {
        return IXML_SYNTAX_ERR;
    }
    try {
        Loader l(text, len);
        return l.run(doc);
    } catch (...) { // a container that could not grow
        return IXML_INSUFFICIENT_MEMORY;
    }
}

extern "C" {

int Parser_LoadDocument_PK(IXML_Document **doc, const char *text_or_path, int is_file)
{
    if (!doc || !text_or_path) {
        return IXML_INVALID_PARAMETER;
    }
    *doc = nullptr;
    if (!is_file) {
        // In text mode the text ends at the first NUL, so the NUL check in pk_parse never fires
        // here.
        return pk_parse(text_or_path, strlen(text_or_path), doc);
    }
    int fd = open(text_or_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return IXML_NO_SUCH_FILE;
    }
    std::string text;
    bool ok = false;
    try {
        // SIZE_MAX sets no practical cap. The reservation and appends in pk_read_all may throw,
        // which is turned into ENOMEM.
        ok = pk_read_all(fd, text, SIZE_MAX);
    } catch (...) {
        errno = ENOMEM;
    }
    // errno is saved before close can change it. Read errors other than ENOMEM are reported as
    // IXML_NO_SUCH_FILE.
    int err = errno;
    close(fd);
    if (!ok) {
        return err == ENOMEM ? IXML_INSUFFICIENT_MEMORY : IXML_NO_SUCH_FILE;
    }
    // An empty file is a syntax error, not an empty document.
    if (text.empty()) {
        return IXML_SYNTAX_ERR;
    }
    return pk_parse(text.data(), text.size(), doc);
}

int ixmlParseBufferEx_PK(const char *text, IXML_Document **doc)
{
    // An empty text is refused as an invalid parameter, not parsed as a syntax error.
    if (!text || !*text || !doc) {
        return IXML_INVALID_PARAMETER;
    }
    return Parser_LoadDocument_PK(doc, text, 0);
}

int ixmlLoadDocumentEx_PK(const char *path, IXML_Document **doc)
{
    if (!path || !doc) {
        return IXML_INVALID_PARAMETER;
    }
    // A file's content is read whole and parsed by length, so a NUL inside it is a syntax error.
    return Parser_LoadDocument_PK(doc, path, 1);
}

} // extern "C"
