// The printer: tab-indented text as the store writes its files.
//
// Elements whose children are elements, comments and processing instructions are written
// one node a line, indented by depth. An element with a text or CDATA child holds mixed
// content: everything inside it is written as it stands, without added line breaks or
// tabs, so that its texts read back unchanged and no sibling is dropped. A document
// whose elements hold either child elements or one text prints as one element a line
// with the text between the start and end tags.
#include "pk_internal.h"

#include <cstdio>
#include <vector>

namespace {

bool escaped(PkBuf &out, const char *s)
{
    if (!s) {
        return true;
    }
    const char *run = s;
    for (const char *p = s; *p; ++p) {
        const char *rep = nullptr;
        switch (*p) {
        case '"': rep = "&quot;"; break;
        case '&': rep = "&amp;"; break;
        case '\'': rep = "&apos;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        default: continue;
        }
        if (!out.add(run, static_cast<size_t>(p - run)) || !out.add(rep)) {
            return false;
        }
        run = p + 1;
    }
    return out.add(run);
}

// Empty texts hold nothing a file could show: they are passed over.
bool shown(IXML_Node *n) { return n->nodeType != eTEXT_NODE || (n->nodeValue && *n->nodeValue); }

IXML_Node *next_shown(IXML_Node *n)
{
    while (n && !shown(n)) {
        n = n->nextSibling;
    }
    return n;
}

bool blank(const char *v) { return !v || strspn(v, " \t\r\n") == strlen(v); }

// Neighbouring texts read back as one. When such a run is white space only (written with
// references in the file it came from), its first character is written as a reference,
// or the loader would drop the run as indentation.
bool text(PkBuf &out, IXML_Node *n)
{
    IXML_Node *prev = n->prevSibling;
    while (prev && !shown(prev)) {
        prev = prev->prevSibling;
    }
    bool ref = n->nodeValue && *n->nodeValue && !(prev && prev->nodeType == eTEXT_NODE);
    for (IXML_Node *t = n; ref && t && t->nodeType == eTEXT_NODE; t = t->nextSibling) {
        ref = blank(t->nodeValue);
    }
    if (!ref) {
        return escaped(out, n->nodeValue);
    }
    char r[8];
    snprintf(r, sizeof r, "&#%d;", *n->nodeValue); // NOLINT(cert-err33-c): fits
    return out.add(r) && out.add(n->nodeValue + 1);
}

// A CDATA section as a section again; "]]>" inside the value splits it in two.
bool cdata(PkBuf &out, const char *v)
{
    if (!out.add("<![CDATA[")) {
        return false;
    }
    const char *s = v ? v : "";
    for (const char *q; (q = strstr(s, "]]>")) != nullptr; s = q + 2) {
        if (!out.add(s, static_cast<size_t>(q - s) + 2) || !out.add("]]><![CDATA[")) {
            return false;
        }
    }
    return out.add(s) && out.add("]]>");
}

bool mixed(IXML_Node *e)
{
    for (IXML_Node *c = next_shown(e->firstChild); c; c = next_shown(c->nextSibling)) {
        if (c->nodeType == eTEXT_NODE || c->nodeType == eCDATA_SECTION_NODE) {
            return true;
        }
    }
    return false;
}

struct Frame {
    IXML_Node *elem;
    IXML_Node *next;
    int depth;
    bool in_mixed;    // the element itself stands in mixed content
    bool child_mixed; // its children do
};

class Printer {
public:
    Printer(PkBuf &out, int to_string) : out_(out), to_string_(to_string != 0) {}
    bool node(IXML_Node *n, int depth);

private:
    bool visit(IXML_Node *n, int d, bool in_mixed);
    bool line_end(int d) { return (to_string_ && d == 0) || out_.add('\n'); }
    bool element_end(const Frame &f);

    PkBuf &out_;
    bool to_string_;
    std::vector<Frame> stack_;
};

bool Printer::visit(IXML_Node *n, int d, bool in_mixed)
{
    switch (n->nodeType) {
    case eELEMENT_NODE: {
        if ((!in_mixed && !out_.tabs(d)) || !out_.add('<') || !out_.add(n->nodeName ? n->nodeName : "")) {
            return false;
        }
        for (IXML_Node *a = n->firstAttr; a; a = a->nextSibling) {
            if (!out_.add(' ') || !out_.add(a->nodeName ? a->nodeName : "") || !out_.add("=\"") ||
                !escaped(out_, a->nodeValue) || !out_.add('"')) {
                return false;
            }
        }
        IXML_Node *first = next_shown(n->firstChild);
        if (!first) {
            return out_.add("/>") && (in_mixed || line_end(d));
        }
        bool child_mixed = in_mixed || mixed(n);
        if (!out_.add('>') || (!child_mixed && !line_end(d))) {
            return false;
        }
        stack_.push_back({n, first, d, in_mixed, child_mixed});
        return true;
    }
    case eTEXT_NODE: return text(out_, n);
    case eCDATA_SECTION_NODE: return cdata(out_, n->nodeValue);
    case eCOMMENT_NODE:
        if (!n->nodeValue || !*n->nodeValue || (to_string_ && d == 0 && !in_mixed)) {
            return true;
        }
        return (in_mixed || out_.tabs(d)) && out_.add("<!--") && out_.add(n->nodeValue) && out_.add("-->") &&
               (in_mixed || out_.add('\n'));
    case ePROCESSING_INSTRUCTION_NODE:
        return (in_mixed || out_.tabs(d)) && out_.add("<?") && out_.add(n->nodeName ? n->nodeName : "") &&
               out_.add(' ') && out_.add(n->nodeValue ? n->nodeValue : "") && out_.add("?>") &&
               (in_mixed || out_.add('\n'));
    case eATTRIBUTE_NODE:
        return out_.add(n->nodeName ? n->nodeName : "") && out_.add("=\"") && escaped(out_, n->nodeValue) &&
               out_.add('"');
    default: return true;
    }
}

bool Printer::element_end(const Frame &f)
{
    if ((!f.child_mixed && !out_.tabs(f.depth)) || !out_.add("</") ||
        !out_.add(f.elem->nodeName ? f.elem->nodeName : "") || !out_.add('>')) {
        return false;
    }
    if (f.in_mixed) {
        return true;
    }
    IXML_Node *next = next_shown(f.elem->nextSibling);
    return (next && next->nodeType == eTEXT_NODE) || line_end(f.depth);
}

bool Printer::node(IXML_Node *n, int depth)
{
    if (n->nodeType == eDOCUMENT_NODE) {
        if (n->nodeValue && (!out_.add("<?") || !out_.add(n->nodeValue) || !out_.add("?>\n"))) {
            return false;
        }
        for (IXML_Node *c = n->firstChild; c; c = c->nextSibling) {
            if (!node(c, depth)) {
                return false;
            }
        }
        return true;
    }
    if (!visit(n, depth, false)) {
        return false;
    }
    while (!stack_.empty()) {
        Frame &f = stack_.back();
        if (f.next) {
            IXML_Node *c = f.next;
            f.next = next_shown(c->nextSibling);
            int d = f.depth + 1;
            bool m = f.child_mixed;
            if (!visit(c, d, m)) { // may grow the stack: f is not used after this
                return false;
            }
            continue;
        }
        if (!element_end(f)) {
            return false;
        }
        stack_.pop_back();
    }
    return true;
}

} // namespace

bool pk_print(IXML_Node *node, int depth, int to_string, PkBuf &out)
{
    if (!node) {
        return false;
    }
    try {
        Printer p(out, to_string);
        return p.node(node, depth);
    } catch (...) { // the stack could not grow
        return false;
    }
}

namespace {

char *print_text(IXML_Node *node, int to_string)
{
    PkBuf out;
    if (!pk_print(node, 0, to_string, out)) {
        return nullptr;
    }
    return out.release();
}

int print_into(IXML_Node *node, pakso_membuf *buf, int depth, int to_string)
{
    if (!node || !buf) {
        return IXML_INVALID_PARAMETER;
    }
    PkBuf out;
    out.p = buf->buf;
    out.len = buf->buf ? buf->length : 0;
    out.cap = buf->buf ? buf->capacity : 0;
    bool ok = pk_print(node, depth, to_string, out);
    buf->buf = out.p;
    buf->length = out.len;
    buf->capacity = out.cap;
    out.p = nullptr;
    return ok ? IXML_SUCCESS : IXML_INSUFFICIENT_MEMORY;
}

} // namespace

extern "C" {

char *ixmlPrintNode_PK(IXML_Node *node) { return print_text(node, 0); }

char *ixmlNodetoString_PK(IXML_Node *node) { return print_text(node, 1); }

int ixmlPrintDomTree_PK(IXML_Node *node, pakso_membuf *buf) { return print_into(node, buf, 0, 0); }

int ixmlPrintDomTreeRecursive_PK(IXML_Node *node, pakso_membuf *buf, int depth)
{
    return print_into(node, buf, depth, 0);
}

int ixmlDomTreetoString_PK(IXML_Node *node, pakso_membuf *buf) { return print_into(node, buf, 0, 1); }

} // extern "C"
