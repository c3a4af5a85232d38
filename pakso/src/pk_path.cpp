// The path language: steps separated by "/" (element names, "*", "@name"), each with
// bracketed predicates (position, last(), attribute tests and comparisons, child tests
// with nested predicates). Evaluation returns the nodes the last matching step selected
// and the part of the path that matched nothing; path making builds the element chain
// for that rest.
#include "pk_internal.h"

#include <cerrno>
#include <cmath>
#include <vector>

namespace {

// Kinds of predicate item: a numeric position, last(), an attribute test without a value, an
// attribute compared with a value, and a child test whose nested items follow it in the vector.
enum ItemKind { kPosition, kLast, kAttrExists, kCompare, kChild };
// How a comparison value was written: quoted text, an integer, a number with a decimal point, or
// an integer with a "U" suffix that is then compared as a double.
enum ValueKind { kString, kInteger, kReal, kUnsignedReal };
enum Op { kEq = 4, kNe = 5, kGe = 6, kGt = 7, kLe = 8, kLt = 9 };

// One parsed predicate; a step's items sit in one flat vector in text order, and level says how
// deeply inside child tests each one stands.
struct Item {
    // 0 for items directly in the step's brackets; a child test written as "b[" raises it by one
    // for the items inside its own brackets.
    int level;
    ItemKind kind;
    int op;
    std::string name; // child or attribute name ("@a" for attributes), or the position
    ValueKind vkind;
    std::string text;
    long ival;
    double dval;
    // Only set for kPosition; candidates are counted from 0, so "[0]" picks the first.
    long pos;
};

// parse_predicates stops taking items once this many have been collected.
constexpr size_t kMaxItems = 256;

// strtok_r over a set of delimiters that also tells which delimiter ended the token
// ('\0' at the end of the text). Leading delimiters are skipped.
char *token(char **save, const char *delims, char *ended)
{
    char *s = *save;
    s += strspn(s, delims);
    if (!*s) {
        *save = s;
        *ended = '\0';
        return nullptr;
    }
    // For "a/b" with the delimiter "/", e stops at the slash, ended becomes '/', and the slash is
    // overwritten with a NUL so the token reads "a".
    char *e = s + strcspn(s, delims);
    *ended = *e;
    // At the end of the text save stays on the terminator, so the next call returns null.
    if (*e) {
        *e = '\0';
        *save = e + 1;
    } else {
        *save = e;
    }
    return s;
}

// Closes the levels that further "]" right at p stand for.
char *closing(char *p, int *level)
{
    while (*p == ']') {
        // Extra "]" beyond the open levels are passed over without going below 0.
        if (*level > 0) {
            --*level;
        }
        ++p;
    }
    return p;
}

// Turns bracketed predicate text into items, writing NULs into text as it goes; the opening "[" is
// skipped as a leading delimiter, so items in the outermost brackets get level 0. Unknown syntax
// ends parsing and keeps the items already made.
void parse_predicates(char *text, std::vector<Item> &items)
{
    static const char kDelims[] = "[]<>=! ";
    int level = 0;
    char *save = text;
    while (items.size() < kMaxItems) {
        char ended = '\0';
        char *tok = token(&save, kDelims, &ended);
        if (!tok) {
            return;
        }
        // A space is not an operator: the first non-space character after it is taken as the
        // delimiter instead, so "@a = 1" reads like "@a=1".
        if (ended == ' ') {
            save += strspn(save, " ");
            ended = *save;
            if (!ended) {
                return;
            }
            ++save;
        }
        Item it {};
        it.level = level;
        // "b[" opens a child test; the items up to its closing "]" get the next level.
        if (ended == '[') {
            it.kind = tok[0] == '@' ? kAttrExists : kChild;
            it.name = tok;
            items.push_back(it);
            ++level;
            continue;
        }
        if (ended == ']') {
            char *end = nullptr;
            errno = 0;
            // Parsed before the kind is chosen; the token counts as a position only when strtol
            // consumed all of it, so "2" is a position and "2x" a child name.
            long n = strtol(tok, &end, 0);
            if (strcmp(tok, "last()") == 0) {
                it.kind = kLast;
            } else if (tok[0] == '@') {
                it.kind = kAttrExists;
                it.name = tok;
            } else if (*end == '\0' && end != tok) {
                it.kind = kPosition;
                it.pos = n;
            } else {
                it.kind = kChild;
                it.name = tok;
            }
            items.push_back(it);
            // save already stands past the first "]"; each further "]" directly after it closes
            // one level, as in "b[@x]]".
            save = closing(save, &level);
            continue;
        }
        if (ended != '=' && ended != '!' && ended != '<' && ended != '>') {
            return; // nothing the language knows
        }
        it.kind = kCompare;
        it.name = tok;
        // Looks for the "=" of "!=", ">=" or "<="; a lone "!" still gives kNe. The second
        // character is then stepped over so the value starts after it.
        bool eq = *save == '=';
        switch (ended) {
        case '=': it.op = kEq; break;
        case '!': it.op = kNe; break;
        case '>': it.op = eq ? kGe : kGt; break;
        default: it.op = eq ? kLe : kLt; break;
        }
        if (eq && ended != '=') {
            ++save;
        }
        save += strspn(save, " ");
        char *p = save;
        if (*p == '"') {
            char *q = strchr(p + 1, '"');
            it.vkind = kString;
            if (!q) {
                it.text = p + 1; // runs to the end of the step
                items.push_back(it);
                return;
            }
            it.text.assign(p + 1, static_cast<size_t>(q - p - 1));
            p = q + 1;
        } else {
            char *end = nullptr;
            // "1.5" stops strtol at the dot and is parsed again with strtod; "42U" is read with
            // strtoul as 42.0 and end moves past the "U".
            it.ival = strtol(p, &end, 0);
            it.vkind = kInteger;
            if (*end == '.') {
                it.dval = strtod(p, &end);
                it.vkind = kReal;
            } else if (*end == 'U') {
                it.dval = static_cast<double>(strtoul(p, &end, 0));
                it.vkind = kUnsignedReal;
                ++end;
            }
            p = end;
        }
        items.push_back(it);
        // The first "]" after the value closes the comparison, each further one a level.
        p = strchr(p, ']');
        if (!p) {
            return;
        }
        save = closing(p + 1, &level);
    }
}

// First attribute of element n named exactly name; non-elements have none.
IXML_Node *first_attr(IXML_Node *n, const char *name)
{
    if (n->nodeType != eELEMENT_NODE) {
        return nullptr;
    }
    for (IXML_Node *a = n->firstAttr; a; a = a->nextSibling) {
        if (a->nodeName && strcmp(a->nodeName, name) == 0) {
            return a;
        }
    }
    return nullptr;
}

template <class T>
int sign(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Only attribute items compare, their name being "@" plus the attribute name. s is the sign of the
// attribute value against the item value, then mapped through op.
bool compare(IXML_Node *n, const Item &it)
{
    if (it.name[0] != '@') {
        return false;
    }
    IXML_Node *a = first_attr(n, it.name.c_str() + 1);
    if (!a || !a->nodeValue) {
        return false;
    }
    int s = 0;
    switch (it.vkind) {
    case kString: s = strcmp(a->nodeValue, it.text.c_str()); break;
    case kInteger:
        // Both sides are converted to int32_t before comparing, so integer tests use 32-bit
        // values.
        s = sign(static_cast<int32_t>(strtol(a->nodeValue, nullptr, 0)), static_cast<int32_t>(it.ival));
        break;
    default: {
        double v = strtod(a->nodeValue, nullptr);
        // A NaN on either side gives -1, so such a test holds only for !=, <= and <.
        s = std::isnan(v) || std::isnan(it.dval) ? -1 : sign(v, it.dval);
        break;
    }
    }
    switch (it.op) {
    case kEq: return s == 0;
    case kNe: return s != 0;
    case kGe: return s >= 0;
    case kGt: return s > 0;
    case kLe: return s <= 0;
    default: return s < 0;
    }
}

bool named_element(IXML_Node *n, const char *name)
{
    return n->nodeType == eELEMENT_NODE && n->nodeName && strcmp(n->nodeName, name) == 0;
}

size_t eval_items(IXML_Node *n, long pos, const std::vector<Item> &items, size_t start);

// How many items the item at i used for candidate n at position pos (0: it does not hold).
size_t eval_item(IXML_Node *n, long pos, const std::vector<Item> &items, size_t i)
{
    const Item &it = items[i];
    switch (it.kind) {
    case kPosition: return pos == it.pos ? 1 : 0;
    // Always holds: eval_step has already cut the candidates down to the last one.
    case kLast: return 1;
    case kAttrExists:
        if (n->nodeType != eELEMENT_NODE) {
            return 0;
        }
        if (it.name == "@*") {
            return n->firstAttr ? 1 : 0;
        }
        return first_attr(n, it.name.c_str() + 1) ? 1 : 0;
    case kCompare: return compare(n, it) ? 1 : 0;
    case kChild: {
        // k counts only the children with the tested name, so a nested position is the child's
        // place among its same-named siblings.
        long k = 0;
        for (IXML_Node *c = n->firstChild; c; c = c->nextSibling) {
            if (!named_element(c, it.name.c_str())) {
                continue;
            }
            // With no items after the child test, any child of that name satisfies it.
            if (i + 1 == items.size()) {
                return 1; // a child of that name is enough
            }
            // The items after the child test are tried against each such child in turn; the first
            // child they hold for decides.
            size_t used = eval_items(c, k, items, i + 1);
            if (used) {
                // Reports the child test plus its nested items as used, so the caller skips past
                // them.
                return 1 + used;
            }
            ++k;
        }
        return 0;
    }
    }
    return 0;
}

// Items from start on while they stand at start's level; how many were used, 0 when
// one does not hold.
size_t eval_items(IXML_Node *n, long pos, const std::vector<Item> &items, size_t start)
{
    // The level of the first item bounds the run; deeper items are reached only through the child
    // test that owns them.
    int level = items[start].level;
    size_t i = start;
    while (i < items.size() && items[i].level == level) {
        size_t used = eval_item(n, pos, items, i);
        if (!used) {
            return 0;
        }
        i += used;
    }
    // For "[b[@x]][@y]" started at 0: b uses 2 items (itself and @x, checked on the child), @y
    // uses 1, giving 3.
    return i - start;
}

// The matches of one step under one context node, appended to out.
bool eval_step(IXML_Node *ctx, const char *name, const std::vector<Item> &items, bool has_last,
               std::vector<IXML_Node *> &out)
{
    // Candidates are gathered in document order; their index is the position that position items
    // test.
    std::vector<IXML_Node *> cand;
    if (name[0] == '@') {
        if (strcmp(name, "@*") != 0 && ctx->nodeType == eELEMENT_NODE) {
            for (IXML_Node *a = ctx->firstAttr; a; a = a->nextSibling) {
                if (a->nodeName && strcmp(a->nodeName, name + 1) == 0) {
                    cand.push_back(a);
                }
            }
        }
    } else if (ctx->nodeType != eATTRIBUTE_NODE) {
        bool any = strcmp(name, "*") == 0;
        for (IXML_Node *c = ctx->firstChild; c; c = c->nextSibling) {
            if (c->nodeType == eELEMENT_NODE && (any || named_element(c, name))) {
                cand.push_back(c);
            }
        }
    }
    // With last() anywhere in the step, only the final candidate is kept before predicates run,
    // and it then stands at position 0.
    if (has_last && !cand.empty()) {
        cand.erase(cand.begin(), cand.end() - 1);
    }
    if (items.empty()) {
        out.insert(out.end(), cand.begin(), cand.end());
        return true;
    }
    for (size_t p = 0; p < cand.size(); ++p) {
        // A candidate matches only if every item was used, not just a leading run of them.
        if (eval_items(cand[p], static_cast<long>(p), items, 0) == items.size()) {
            out.push_back(cand[p]);
        }
    }
    return true;
}

} // namespace

// Evaluates path step by step from node, replacing the context set with all matches of each step;
// matched slashes in path are left as NULs.
void pk_eval_path(IXML_Node *node, char *path, char **rest, std::vector<IXML_Node *> &result)
{
    // Starts from node itself, so if the first step matches nothing, result holds node and rest
    // begins at that first step.
    std::vector<IXML_Node *> ctx {node};
    char *save = path;
    for (;;) {
        char ended = '\0';
        char *step = token(&save, "/", &ended);
        if (!step) {
            *rest = save; // the empty text at the end
            break;
        }
        std::vector<Item> items;
        char *bracket = strchr(step, '[');
        std::string name = bracket ? std::string(step, static_cast<size_t>(bracket - step)) : std::string(step);
        if (bracket) {
            std::string pred(bracket); // parsed on a copy: the step stays whole for the rest
            parse_predicates(&pred[0], items);
        }
        bool has_last = false;
        for (const Item &it : items) {
            has_last = has_last || it.kind == kLast;
        }
        std::vector<IXML_Node *> next;
        for (IXML_Node *c : ctx) {
            eval_step(c, name.c_str(), items, has_last, next);
        }
        if (next.empty()) {
            if (ended) {
                // token replaced this slash with a NUL; putting it back lets rest read as the
                // whole unmatched tail, e.g. "b/c" when "a/b/c" fails at b.
                save[-1] = ended; // put the "/" back
            }
            *rest = step;
            break;
        }
        // Only a non-empty set becomes the next context, so result never ends up empty.
        ctx.swap(next);
    }
    result.swap(ctx);
}

// Builds the element chain for rest (see ixmlNode_pathMakeNode_PK); NULL on failure.
IXML_Node *pk_make_chain(IXML_Document *doc, const std::vector<IXML_Node *> &parents, const char *rest,
                         IXML_Node **deepest)
{
    // Copied because token writes NULs into the text it splits.
    std::string text(rest ? rest : "");
    char *save = &text[0];
    char ended = '\0';
    IXML_Node *top = nullptr;
    IXML_Node *last = nullptr;
    bool first = true;
    for (char *step; (step = token(&save, "/", &ended)) != nullptr; first = false) {
        if (!isalpha(static_cast<unsigned char>(step[0]))) {
            pk_free(top);
            return nullptr;
        }
        char *bracket = strchr(step, '[');
        long n = 0;
        if (bracket) {
            char *end = nullptr;
            // An index is digits closed by "]" at the very end of the step, as in "item[2]"; steps
            // after the first may only use [0].
            if (!isdigit(static_cast<unsigned char>(bracket[1]))) {
                pk_free(top);
                return nullptr;
            }
            n = strtol(bracket + 1, &end, 10);
            if (*end != ']' || end[1] != '\0' || (!first && n != 0)) {
                pk_free(top);
                return nullptr;
            }
            *bracket = '\0';
        }
        size_t len = strlen(step);
        if (!pk_valid_name(step, len)) {
            pk_free(top);
            return nullptr;
        }
        // For "item[2]" every parent must already have at least two children named item; the count
        // looks at the names of children of any node type.
        if (first && n > 0) {
            // Appended after the n existing children of that name, it becomes number n.
            for (IXML_Node *p : parents) {
                long have = 0;
                for (IXML_Node *c = p->firstChild; c; c = c->nextSibling) {
                    have += c->nodeName && strcmp(c->nodeName, step) == 0;
                }
                if (have < n) {
                    pk_free(top);
                    return nullptr;
                }
            }
        }
        // The bracket was cut off, so the element is named after the bare step.
        IXML_Element *e = pk_new_element(doc, step, len);
        if (!e) {
            pk_free(top);
            return nullptr;
        }
        // The first element becomes top; each later one is linked to the one made before it
        // through pk_link_after.
        if (last) {
            pk_link_after(last, nullptr, &e->n);
        } else {
            top = &e->n;
        }
        last = &e->n;
    }
    // An empty rest makes no element and is reported as failure.
    if (!top) {
        return nullptr;
    }
    if (deepest) {
        *deepest = last;
    }
    return top;
}

extern "C" {

// Returns the matches as a node list and rest as the unmatched tail of path; null on bad arguments
// or when memory runs out.
IXML_NodeList *ixmlNode_parsePath_PK(IXML_Node *node, char *path, char **rest)
{
    if (!node || !path || !rest) {
        return nullptr;
    }
    try {
        std::vector<IXML_Node *> found;
        pk_eval_path(node, path, rest, found);
        IXML_NodeList *head = nullptr;
        IXML_NodeList **at = &head;
        // found always holds at least node, so a successful call returns a non-empty list.
        for (IXML_Node *n : found) {
            // pk_list_add gives the next link to fill, or null when it fails.
            if (!(at = pk_list_add(at, n))) {
                ixmlNodeList_free(head);
                return nullptr; // NOLINT(clang-analyzer-unix.Malloc): ixmlNodeList_free released the list
            }
        }
        return head;
    } catch (...) {
        return nullptr;
    }
}

// Collects the parents into a vector, builds the chain for rest and returns its top element; *last
// receives the deepest one only on success.
IXML_Element *ixmlNode_pathMakeNode_PK(IXML_Document *doc, IXML_NodeList *parents, char *rest, IXML_Element **last)
{
    if (!doc || !rest) {
        return nullptr;
    }
    try {
        std::vector<IXML_Node *> ps;
        for (IXML_NodeList *l = parents; l; l = l->next) {
            ps.push_back(l->nodeItem);
        }
        IXML_Node *deepest = nullptr;
        IXML_Node *top = pk_make_chain(doc, ps, rest, &deepest);
        if (top && last) {
            *last = reinterpret_cast<IXML_Element *>(deepest);
        }
        return reinterpret_cast<IXML_Element *>(top);
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"
