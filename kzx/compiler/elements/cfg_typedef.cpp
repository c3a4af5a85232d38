// Type definitions: the elements of a type (parse state 1) compiled into lexer
// instructions (pinfo::lex, pairs of code and argument) with their side tables of
// literal strings, regular expressions and byte sets; exec code inside types; the
// type-label fix-up after the document.
#include <cstring>
#include <initializer_list>

#include "bpstring.h"
#include "cfg_attr.h"
#include "cfg_diag.h"
#include "cfg_state.h"

#include "cfg_asm.h"
#include "cfg_payload_int.h"
#include "cfg_typedef.h"
#include "hpstring.h"

namespace {

// Lexer instruction codes.
enum {
    L_BYTE = 0,
    L_INT2LE = 1,
    L_INTLE = 2,
    L_INT2BE = 3,
    L_INTBE = 4,
    L_BLOB = 5,
    L_STRUCT = 6,
    L_STRING = 7,
    L_STRING_HOLD = 8,
    // A dstring always takes three instructions in a row: this one, a string-or-hold with no
    // literal index, and L_DSTRING_END.
    L_DSTRING = 10,
    L_DSTRING_NOCASE = 11,
    L_DSTRING_END = 12,
    L_REGEX = 13,
    L_BYTESCAN = 14,
    L_MUNCH = 15,
    // L_TOK's argument is the pool offset of the delimiter set. It is preceded by L_TOKCLR unless
    // the element continues or appends.
    L_TOK = 16,
    L_PEEK = 17,
    L_BASE = 18,
    L_CHOICE = 20,
    L_CHOICE_END = 21,
    L_CASE = 22,
    L_CASE_DEFAULT = 23,
    L_MIN = 24,
    L_MAX = 25,
    L_SCAN_BREAK = 26,
    L_SCAN = 27, // also the first of skip and the marker before module-changing exec code
    L_SKIP2 = 28,
    L_SCAN_TAG = 29,
    L_EXEC = 30,
    L_LOOP = 31,
    L_REP = 32,
    L_CASE_END = 33,
    L_ONERROR = 34,
    L_JUMP_LABEL = 35,
    // L_JUMP carries a lex index. L_JUMP_LABEL carries a block label and is turned into L_JUMP by
    // kzx_typedef_fixup once every label has a position.
    L_JUMP = 36,
    L_THEN = 37,
    L_DO = 38,
    L_LEAVE = 39,
    L_LIMIT = 40,
    L_LIMIT_END = 41,
    L_TRY = 42,
    L_TRY_END = 43,
    L_CATCH = 44,
    L_CATCH_END = 45,
    L_TOKBUF = 46,
    L_TOKBUF_END = 47,
    L_TOKCLR = 48,
    L_TOKCMP = 49,
    L_NUM = 50,
    L_PLUG = 51,
    L_DBG = 52,
    L_TRUE = 53,
    L_FALSE = 54,
    L_TYPE = 55 // start and end of a type, ret
};

// integer() compares only against ENDIAN_NONE and ENDIAN_BIG, so any other value selects the
// little-endian codes.
enum { ENDIAN_NONE = 0, ENDIAN_LITTLE = 1, ENDIAN_BIG = 3 };

// Maps a plug name to the number stored in L_PLUG. Names are compared case-sensitively.
struct Plug {
    const char *name;
    uint32_t number;
};
const Plug kPlugs[] = {{"http:uri", 1},         {"http:response", 2}, {"http:header", 3}, {"http:value", 4},
                       {"http:post", 5},        {"http:get", 6},      {"http:method", 7}, {"http:connect", 8},
                       {"http:headers_end", 9}, {"http:socks", 16}};

// Returns the index of the new instruction so that callers can patch its argument later, as jump
// and try targets are.
int lex_add(pinfo *p, uint32_t code, uint32_t arg = 0)
{
    kzx_symbol *s = p->lex.add();
    s->code = code;
    s->arg = arg;
    return p->lex.n - 1;
}

// Reports every attribute that is not one of the names.
void only(pinfo *p, const char **attrs, std::initializer_list<const char *> names)
{
    // Compares case-sensitively and reports every unknown attribute, but does not stop the caller
    // from using the known ones.
    for (int i = 0; attrs[i]; i += 2) {
        bool known = false;
        for (const char *n : names)
            known = known || strcmp(attrs[i], n) == 0;
        if (!known)
            errf(p, "unrecognised attribute");
    }
}

// intattr's result is cast to unsigned, so "-1" becomes 0xffffffff. min, max and len values are
// therefore compared as unsigned numbers.
uint32_t num(const char *text) { return static_cast<uint32_t>(intattr(text)); }

// Code written directly in the type since the last element boundary: referenced from
// the lexer program where it stands, and closed with the separator.
void flush_code(pinfo *p)
{
    kzx_payload_state &pl = p->pl;
    // Called at every start and end tag inside a type, so each run of directly written code gets
    // its own L_EXEC, placed in order among the element instructions. The mark is moved even when
    // no code was written, so the next run starts here.
    if (p->ops.n > pl.type_code_mark) {
        lex_add(p, L_EXEC, static_cast<uint32_t>(pl.type_code_mark));
        kzx_add_op(p, 1);
        kzx_add_op(p, 1);
    }
    pl.type_code_mark = p->ops.n;
}

// Returns the innermost open block, or null when none is open. A push onto the vector may move its
// elements, so a pointer from here must not be held across push().
kzx_block *top(pinfo *p) { return p->pl.stack.empty() ? nullptr : &p->pl.stack.back(); }

// The lexer block this element is directly inside, when it is of the kind.
kzx_block *parent(pinfo *p, uint32_t kind)
{
    kzx_block *b = top(p);
    // Matches only a lexer block (code unset) of this kind that was opened exactly one XML level
    // up, so <then/> or <catch> nested deeper inside another element is refused.
    return b && b->kind == kind && !b->code && b->xml_depth == p->xml_depth - 1 ? b : nullptr;
}

// The lexer block that this end tag closes, when it is of the kind.
kzx_block *closing(pinfo *p, uint32_t kind)
{
    kzx_block *b = top(p);
    // Matches only when the end tag is at the same XML depth that push() recorded for the block.
    return b && b->kind == kind && !b->code && b->xml_depth == p->xml_depth ? b : nullptr;
}

// Each block gets a fresh label. Its end binds the label to a lex position in pl.type_labels, and
// kzx_typedef_fixup resolves the jumps that use it. a holds a lex position whose meaning depends
// on the kind.
void push(pinfo *p, uint32_t kind, uint32_t a)
{
    kzx_block b;
    b.kind = kind;
    b.a = a;
    b.xml_depth = p->xml_depth;
    b.label = p->pl.next_label++;
    p->pl.stack.push_back(b);
}

// type_names maps a type name to the lex index just after its opening L_TYPE, so an L_STRUCT
// argument is where that type's body starts. The result is negative for unknown names.
int type_number(pinfo *p, const char *name) { return smap_find(&p->type_names, name); }

// ---- elements ----

void integer(pinfo *p, const char *name, const char **attrs)
{
    kzx_payload_state &pl = p->pl;
    only(p, attrs, {"min", "max"});
    // "byte" emits one instruction with argument 1. "int2" gets the 2-byte codes, and "int" and
    // "int4" both get the 4-byte codes.
    if (strcmp(name, "byte") == 0) {
        lex_add(p, L_BYTE, 1);
    } else {
        // The report does not stop emission. With no endian given, the little-endian code is
        // chosen because only ENDIAN_BIG selects big.
        if (pl.endian == ENDIAN_NONE)
            errf(p, "no preceeding default endian in type");
        const bool big = pl.endian == ENDIAN_BIG;
        if (strcmp(name, "int2") == 0)
            lex_add(p, big ? L_INT2BE : L_INT2LE);
        else
            lex_add(p, big ? L_INTBE : L_INTLE);
    }
    bool have_min = false, have_max = false;
    uint32_t lo = 0, hi = 0;
    // Each of min and max emits its own instruction right after the integer, in attribute order.
    for (int i = 0; attrs[i]; i += 2) {
        if (strcmp(attrs[i], "min") == 0) {
            lo = num(attrs[i + 1]);
            have_min = true;
            lex_add(p, L_MIN, lo);
        } else if (strcmp(attrs[i], "max") == 0) {
            hi = num(attrs[i + 1]);
            have_max = true;
            lex_add(p, L_MAX, hi);
        }
    }
    // The comparison is unsigned, so min="-1" max="5" is reported because 0xffffffff > 5, and
    // min="10" max="5" is reported as well.
    if (have_min && have_max && hi < lo)
        errf(p, "int constraint error min > max");
}

void literal(pinfo *p, const char *name, const char **attrs)
{
    only(p, attrs, {"pat", "nocase", "hold"});
    const char *pat = attr(attrs, "pat");
    const char *nocase = attr(attrs, "nocase");
    const char *hold = attr(attrs, "hold");
    // "istr" always ignores case. "str" and "string" do so only when nocase is present and
    // nonzero.
    const bool fold = strcmp(name, "istr") == 0 || (nocase && num(nocase) != 0);
    if (!pat) {
        errf(p, "missing pat attribute");
        return;
    }
    // addprocstr gives a pool offset of a length-prefixed byte string, read here as bytes[0] for
    // the length followed by the bytes. A negative offset stops the element without emitting
    // anything.
    const int off = addprocstr(p, pat);
    if (off < 0)
        return;
    kzx_hpstring *h = p->literals.add();
    auto *bytes = reinterpret_cast<uint8_t *>(p->pool.v + off);
    hp_prep(bytes + 1, bytes[0], h, fold ? 1 : 0);
    h->pat = static_cast<uint32_t>(off);
    // The argument is the index of the new literal in p->literals. A nonzero hold selects the hold
    // variant.
    lex_add(p, hold && num(hold) != 0 ? L_STRING_HOLD : L_STRING, static_cast<uint32_t>(p->literals.n - 1));
}

void dstring(pinfo *p, const char **attrs)
{
    only(p, attrs, {"reg", "nocase", "hold"});
    const char *reg = attr(attrs, "reg");
    const char *nocase = attr(attrs, "nocase");
    const char *hold = attr(attrs, "hold");
    if (!reg) {
        errf(p, "missing <reg> for dstring");
        return;
    }
    uint32_t r = 0;
    // reg is first tried as a register name, and only when it is not one is it read as a number.
    if (kzx_register(p, reg, &r) == KZX_NOT_REG)
        r = num(reg);
    lex_add(p, nocase && num(nocase) != 0 ? L_DSTRING_NOCASE : L_DSTRING, r);
    // The all-ones argument stands in place of a literal index, because the matched text comes
    // from the register rather than from p->literals.
    lex_add(p, hold && num(hold) != 0 ? L_STRING_HOLD : L_STRING, 0xffffffffu);
    lex_add(p, L_DSTRING_END, 1);
}

void regex(pinfo *p, const char **attrs)
{
    only(p, attrs, {"pat"});
    const char *pat = attr(attrs, "pat");
    if (!pat) {
        errf(p, "missing pat attribute");
        return;
    }
    // The table entry is added even when compilation fails, so the L_REGEX index still equals
    // regexes.n-1.
    kzx_bpreg *t = p->regexes.add();
    if (bpreg_compile(pat, strlen(pat), t) < 0)
        errf(p, "error in regexp");
    lex_add(p, L_REGEX, static_cast<uint32_t>(p->regexes.n - 1));
}

void bytescan(pinfo *p, const char **attrs)
{
    only(p, attrs, {"byte", "pat"});
    // The first byte of pat is taken unsigned: a byte from 128 on is that value, not a
    // negative number that would pass the range test.
    unsigned long value = 256;
    // When both attributes are given, the later one wins. byte values containing '-' are forced to
    // 256 and rejected. With neither attribute, value stays 256 and the error below is reported.
    // pat="A" gives 65, while byte="300" is rejected.
    for (int i = 0; attrs[i]; i += 2) {
        if (strcmp(attrs[i], "byte") == 0) {
            const char *v = attrs[i + 1];
            value = strchr(v, '-') ? 256 : intattr(v);
        } else if (strcmp(attrs[i], "pat") == 0) {
            value = static_cast<unsigned char>(attrs[i + 1][0]);
        }
    }
    if (value >= 256) {
        errf(p, "byte scan out of range");
        return;
    }
    lex_add(p, L_BYTESCAN, static_cast<uint32_t>(value));
}

void munch(pinfo *p, const char **attrs)
{
    only(p, attrs, {"pat"});
    const char *pat = attr(attrs, "pat");
    if (!pat) {
        errf(p, "missing munch set");
        return;
    }
    // A leading '^' is dropped from the stored string and inverts the set. pat="^ab" gives every
    // byte except 'a' and 'b', and "^" alone gives all 256 bytes.
    const bool complement = pat[0] == '^';
    const int off = addprocstr(p, complement ? pat + 1 : pat);
    if (off < 0)
        return;
    kzx_byteset set {};
    const auto *bytes = reinterpret_cast<const uint8_t *>(p->pool.v + off);
    // The loop marks each byte of the length-prefixed string, so duplicate bytes in the pattern
    // are harmless.
    for (int i = 0; i < bytes[0]; i++)
        set.member[bytes[1 + i]] = 1;
    if (complement)
        for (uint8_t &m : set.member)
            m = m ? 0 : 1;
    *p->bytesets.add() = set;
    lex_add(p, L_MUNCH, static_cast<uint32_t>(p->bytesets.n - 1));
}

void number_element(pinfo *p, const char *name, const char **attrs)
{
    // hex means base 16 and dec means base 10. num defaults to 10 and takes a base attribute; a
    // base above 16 is reported but still emitted.
    uint32_t base = 10;
    if (strcmp(name, "hex") == 0) {
        only(p, attrs, {});
        base = 16;
    } else if (strcmp(name, "dec") == 0) {
        only(p, attrs, {});
    } else {
        only(p, attrs, {"base"});
        if (const char *b = attr(attrs, "base"))
            base = num(b);
        if (base > 16)
            errf(p, "unsupported base");
    }
    lex_add(p, L_NUM);
    lex_add(p, L_BASE, base);
}

void try_start(pinfo *p)
{
    // The argument is 0 for now. catch_element or try_end patches it to the index of L_CATCH, and
    // the block's a keeps this L_TRY index.
    int at = lex_add(p, L_TRY, 0);
    push(p, KZX_BLK_TRY, static_cast<uint32_t>(at));
}

void catch_element(pinfo *p)
{
    kzx_block *b = parent(p, KZX_BLK_TRY);
    if (!b) {
        errf(p, "catch must be at top level inside try block");
        return;
    }
    // The try body ends with a jump to the block label, which try_end binds past the catch part.
    // L_TRY is then pointed at the L_CATCH emitted next, and the kind becomes CATCH so that a
    // second <catch> no longer finds a TRY parent.
    lex_add(p, L_JUMP_LABEL, static_cast<uint32_t>(b->label));
    p->lex[static_cast<int>(b->a)].arg = static_cast<uint32_t>(p->lex.n);
    lex_add(p, L_CATCH, b->a);
    b->kind = KZX_BLK_CATCH;
}

void try_end(pinfo *p)
{
    kzx_block *b = top(p);
    if (!b || b->code || b->xml_depth != p->xml_depth || (b->kind != KZX_BLK_TRY && b->kind != KZX_BLK_CATCH)) {
        errf(p, "internal error parsing try block");
        return;
    }
    // With a catch, the code is TRY body JUMP_LABEL CATCH handler CATCH_END TRY_END, and the label
    // lands on TRY_END.
    const uint32_t t = b->a;
    int at = lex_add(p, L_CATCH_END, t);
    if (b->kind == KZX_BLK_TRY) {
        // No catch: the body's end leaves over an empty catch part.
        p->lex[at].code = L_JUMP_LABEL;
        p->lex[at].arg = static_cast<uint32_t>(b->label);
        p->lex[static_cast<int>(t)].arg = static_cast<uint32_t>(p->lex.n);
        lex_add(p, L_CATCH, t);
        lex_add(p, L_CATCH_END, t);
    }
    (void)imap_add(&p->pl.type_labels, b->label, p->lex.n);
    lex_add(p, L_TRY_END, t);
    p->pl.stack.pop_back();
}

void do_element(pinfo *p)
{
    kzx_block *b = parent(p, KZX_BLK_LOOP);
    if (!b) {
        errf(p, "do must be inside while loop");
        return;
    }
    // L_DO's argument is patched by while_end to the first index after the loop. b->b records the
    // index after L_DO, which is never 0, so while_end can tell a loop that has a <do/>.
    lex_add(p, L_DO, 0);
    b->b = static_cast<uint32_t>(p->lex.n);
}

void while_end(pinfo *p)
{
    kzx_block *b = closing(p, KZX_BLK_LOOP);
    if (!b || b->b == 0) {
        errf(p, "error in while loop, possible missing <do/> clause?");
        if (b)
            p->pl.stack.pop_back();
        return;
    }
    // The closing jump goes back to b->a, the first instruction of the condition. L_DO, just
    // before b->b, and the break label both get the index after that jump.
    lex_add(p, L_JUMP, b->a);
    const int after = p->lex.n;
    p->lex[static_cast<int>(b->b) - 1].arg = static_cast<uint32_t>(after);
    (void)imap_add(&p->pl.type_labels, b->label, after);
    p->pl.stack.pop_back();
}

void leave(pinfo *p, bool is_break)
{
    const std::vector<kzx_block> &st = p->pl.stack;
    uint32_t count = 0;
    // Walks from the innermost block outward. Each LIMIT, TRY or TOKBUF it passes is counted for
    // L_LEAVE, IF and CATCH are passed over, and any other block ends the walk with an error. For
    // example, break inside while, try and limit emits L_LEAVE 2 and then a jump to the loop's
    // label.
    for (size_t i = st.size(); i-- > 0;) {
        const kzx_block &b = st[i];
        if (!b.code && (b.kind == KZX_BLK_LIMIT || b.kind == KZX_BLK_TRY || b.kind == KZX_BLK_TOKBUF)) {
            count++;
        } else if (!b.code && (b.kind == KZX_BLK_IF || b.kind == KZX_BLK_CATCH)) {
            // passed without counting
        } else if (!b.code && b.kind == KZX_BLK_LOOP) {
            if (count)
                lex_add(p, L_LEAVE, count);
            // break uses the loop's label, which while_end binds past the loop. continue jumps
            // straight back to the condition at b.a.
            if (is_break)
                lex_add(p, L_JUMP_LABEL, static_cast<uint32_t>(b.label));
            else
                lex_add(p, L_JUMP, b.a);
            return;
        } else {
            errf(p, "internal error break/continue inside unexpected scope");
            return;
        }
    }
    errf(p, "break/continue not within loop");
}

// a records where the condition's instructions begin.
void lex_if(pinfo *p) { push(p, KZX_BLK_IF, static_cast<uint32_t>(p->lex.n)); }

void lex_then(pinfo *p)
{
    kzx_block *b = parent(p, KZX_BLK_IF);
    if (!b) {
        errf(p, "<then/> not directly inside <if>");
        return;
    }
    // b->b is nonzero after a <then/> in the current branch, or after an else. The new <then/>
    // still takes over b->b.
    if (b->b != 0)
        errf(p, "misplaced <then/> clause");
    // b->b holds the index of this L_THEN. Its argument is overwritten by lex_else or lex_if_end
    // with the start of the next branch or the end of the if.
    b->b = static_cast<uint32_t>(p->lex.n);
    lex_add(p, L_THEN, b->a);
}

void lex_else(pinfo *p, bool elseif)
{
    kzx_block *b = parent(p, KZX_BLK_IF);
    if (!b) {
        errf(p, "else/elsif not directly inside <if>");
        return;
    }
    if (b->b == 0) {
        errf(p, "else without preceding <then> clause");
        return;
    }
    if (b->after_else) {
        errf(p, "extraneous else clause");
        return;
    }
    // The branch just finished jumps to the end of the if. Its L_THEN is pointed at the next
    // instruction, which starts the else or elseif part.
    lex_add(p, L_JUMP_LABEL, static_cast<uint32_t>(b->label));
    p->lex[static_cast<int>(b->b)].arg = static_cast<uint32_t>(p->lex.n);
    // An elseif clears b->b so that it must have its own <then/>. A plain else keeps a nonzero
    // value and sets after_else, so any further else or elseif is refused.
    b->b = elseif ? 0 : b->a;
    b->after_else = !elseif;
}

void lex_if_end(pinfo *p, kzx_block *b)
{
    // b->b is 0 with no <then/>, including after an elseif that lacked one. Without an else, the
    // last L_THEN skips to here. For example, with the condition at 20 to 21, L_THEN at 22 and a
    // body at 23, the end at 24 becomes L_THEN's argument and the label's position.
    if (b->b == 0)
        errf(p, "missing <then> clause");
    else if (!b->after_else)
        p->lex[static_cast<int>(b->b)].arg = static_cast<uint32_t>(p->lex.n);
    (void)imap_add(&p->pl.type_labels, b->label, p->lex.n);
    p->pl.stack.pop_back();
}

void choice_start(pinfo *p)
{
    // Only one choice can be open per type, so every L_CASE_END between start and end belongs to
    // it.
    if (p->code_flags & KZX_CF_CHOICE)
        errf(p, "choices can not be nested");
    p->pl.choice_start = lex_add(p, L_CHOICE, 0);
    p->code_flags |= KZX_CF_CHOICE;
}

void choice_end(pinfo *p)
{
    lex_add(p, L_CHOICE_END, 0);
    const auto after = static_cast<uint32_t>(p->lex.n);
    // Every L_CASE_END written by </case> jumps to the instruction after L_CHOICE_END.
    if (p->pl.choice_start >= 0)
        for (int i = p->pl.choice_start; i < p->lex.n; i++)
            if (p->lex[i].code == L_CASE_END)
                p->lex[i].arg = after;
    p->pl.choice_start = -1;
    p->code_flags &= static_cast<uint8_t>(~KZX_CF_CHOICE);
}

void case_element(pinfo *p, const char **attrs)
{
    only(p, attrs, {"val", "default"});
    if (!(p->code_flags & KZX_CF_CHOICE))
        errf(p, "case can only be used inside a choice");
    // val emits L_CASE with its number and default emits L_CASE_DEFAULT, so a case with both
    // attributes gets two instructions.
    for (int i = 0; attrs[i]; i += 2) {
        if (strcmp(attrs[i], "val") == 0)
            lex_add(p, L_CASE, num(attrs[i + 1]));
        else if (strcmp(attrs[i], "default") == 0)
            lex_add(p, L_CASE_DEFAULT, 0);
    }
}

void limit_start(pinfo *p, const char **attrs)
{
    only(p, attrs, {"len"});
    const char *len = attr(attrs, "len");
    if (!len)
        errf(p, "limit missing required len attribute");
    // A missing len is reported and a length of 0 is emitted. The block's a is the index just
    // after L_LIMIT, which limit_end uses to see whether the body was empty.
    lex_add(p, L_LIMIT, len ? num(len) : 0);
    push(p, KZX_BLK_LIMIT, static_cast<uint32_t>(p->lex.n));
}

void limit_end(pinfo *p, kzx_block *b)
{
    // If nothing was emitted since the limit opened, no L_LIMIT_END is written now.
    // kzx_typedef_end writes one with argument 0 at the next end tag it handles, after any code
    // flushed there.
    if (p->lex.n == static_cast<int>(b->a))
        p->pl.limit_pending = true; // an empty limit: it ends with the next element
    else
        lex_add(p, L_LIMIT_END, b->a);
    p->pl.stack.pop_back();
}

void tok(pinfo *p, const char **attrs)
{
    only(p, attrs, {"pat", "delim", "cont", "append"});
    const char *set = attr(attrs, "pat");
    if (!set)
        set = attr(attrs, "delim");
    if (!set) {
        errf(p, "missing delim set");
        return;
    }
    const int off = addprocstr(p, set);
    if (off < 0)
        return;
    // The token buffer is cleared first unless cont or append is present, with any value, so even
    // cont="0" keeps the buffer.
    if (!attr(attrs, "cont") && !attr(attrs, "append"))
        lex_add(p, L_TOKCLR, 0);
    lex_add(p, L_TOK, static_cast<uint32_t>(off));
}

void tokcmp(pinfo *p, const char **attrs)
{
    only(p, attrs, {"pat"});
    const char *pat = attr(attrs, "pat");
    if (!pat) {
        errf(p, "missing tokcmp pat");
        return;
    }
    const int off = addprocstr(p, pat);
    if (off >= 0)
        lex_add(p, L_TOKCMP, static_cast<uint32_t>(off));
}

void scan(pinfo *p, const char *name, const char **attrs)
{
    // scan adds an L_SCAN_TAG after its scan instruction, using the tag's value or 0. process
    // emits only the scan instruction. The break attribute counts by presence alone.
    const bool is_scan = strcmp(name, "scan") == 0;
    if (is_scan)
        only(p, attrs, {"tag", "break"});
    else
        only(p, attrs, {"break"});
    lex_add(p, attr(attrs, "break") ? L_SCAN_BREAK : L_SCAN, 0);
    if (is_scan) {
        const char *tag = attr(attrs, "tag");
        lex_add(p, L_SCAN_TAG, tag ? static_cast<uint32_t>(kzx_tag_value(p, tag)) : 0);
    }
}

// Shared by <struct> and <onerror>: the named attribute must name a type already defined, and its
// body index becomes the argument of the emitted code.
void named_type(pinfo *p, const char **attrs, const char *attribute, const char *missing, const char *unknown,
                uint32_t code)
{
    only(p, attrs, {attribute});
    const char *name = attr(attrs, attribute);
    if (!name) {
        errf(p, "%s", missing);
        return;
    }
    int t = type_number(p, name);
    if (t < 0) {
        errf(p, "%s", unknown);
        return;
    }
    lex_add(p, code, static_cast<uint32_t>(t));
}

void plug(pinfo *p, const char **attrs)
{
    only(p, attrs, {"plug"});
    const char *name = attr(attrs, "plug");
    if (!name) {
        errf(p, "missing plugin name");
        return;
    }
    // Names must match exactly. An unknown name is only noted and emits nothing.
    for (const Plug &pl : kPlugs)
        if (strcmp(pl.name, name) == 0) {
            lex_add(p, L_PLUG, pl.number);
            return;
        }
    notef(p, "plug name '%s' not known", name);
}

void exec_start(pinfo *p, const char **attrs)
{
    only(p, attrs, {});
    kzx_payload_state &pl = p->pl;
    // L_EXEC is given the index of the first op that the exec code will write. exec_ref remembers
    // where the L_EXEC sits so that kzx_exec_end can drop or rewrite it. PS_CODE sends the
    // elements that follow to the code parser until kzx_exec_end.
    pl.exec_ref = lex_add(p, L_EXEC, static_cast<uint32_t>(p->ops.n));
    pl.exec_start = p->ops.n;
    pl.code_owner = KZX_OWNER_EXEC;
    kzx_set_state(p, PS_CODE);
}

} // namespace

void kzx_type_start(pinfo *p, const char **attrs)
{
    kzx_payload_state &pl = p->pl;
    const char *name = attr(attrs, "name");
    bool ok = false;
    // A bad name is reported but does not stop the function. L_TYPE is still emitted and the
    // per-type state is still reset; only registration is skipped.
    if (!name)
        errf(p, "missing <name> for type");
    else if (!strchr(name, ':'))
        errf(p, "type name %s is not of form prefix:name", name);
    else if (smap_find(&p->type_names, name) >= 0)
        errf(p, "duplicate type definition %s", name);
    else
        ok = true;
    const int off = name ? addstr_nt(&p->pool, name) : 0;
    lex_add(p, L_TYPE, static_cast<uint32_t>(off));
    // The stored value is the index after L_TYPE, where the type's body starts. A return of -2
    // means out of memory.
    if (ok && smap_add(&p->type_names, name, p->lex.n) == -2)
        errf(p, "out of memory");
    // The type's name labels the separator before its code, for dumps.
    if (p->ops.n > 0)
        p->ops[p->ops.n - 1].s = static_cast<uint32_t>(off);
    // Entering a type clears any CHOICE or LIMIT flag left from before.
    p->code_flags = static_cast<uint8_t>((p->code_flags | KZX_CF_TYPE) & ~(KZX_CF_CHOICE | KZX_CF_LIMIT));
    p->depth++;
    kzx_set_state(p, PS_TYPE);
    pl.endian = ENDIAN_NONE;
    pl.loop_start = 0;
    // Resetting the mark to the current op count keeps code emitted before this type out of the
    // first flush_code.
    pl.type_code_mark = p->ops.n;
    pl.choice_start = -1;
    pl.limit_pending = false;
}

void parseTypedef(pinfo *p, const char *name, const char **attrs)
{
    kzx_payload_state &pl = p->pl;
    // flush_code runs before anything else, so code written ahead of this element is referenced
    // before the element's own instructions.
    flush_code(p);
    if (!(p->code_flags & KZX_CF_TYPE))
        errf(p, "not in type def");
    auto is = [name](const char *n) { return strcmp(name, n) == 0; };
    if (is("string") || is("str") || is("istr")) {
        literal(p, name, attrs);
    } else if (is("dstring")) {
        dstring(p, attrs);
    } else if (is("regex")) {
        regex(p, attrs);
    } else if (is("limit")) {
        limit_start(p, attrs);
    } else if (is("bytescan")) {
        bytescan(p, attrs);
    } else if (is("munch")) {
        munch(p, attrs);
    } else if (is("byte") || is("int") || is("int2") || is("int4")) {
        integer(p, name, attrs);
    } else if (is("peek")) {
        only(p, attrs, {});
        lex_add(p, L_PEEK, 1);
    } else if (is("hex") || is("dec") || is("num")) {
        number_element(p, name, attrs);
    } else if (is("blob")) {
        only(p, attrs, {"len"});
        const char *len = attr(attrs, "len");
        lex_add(p, L_BLOB, len ? num(len) : 0);
    } else if (is("try")) {
        only(p, attrs, {});
        try_start(p);
    } else if (is("catch")) {
        only(p, attrs, {});
        catch_element(p);
    } else if (is("while")) {
        only(p, attrs, {});
        push(p, KZX_BLK_LOOP, static_cast<uint32_t>(p->lex.n));
    } else if (is("do")) {
        only(p, attrs, {});
        do_element(p);
    } else if (is("break") || is("continue")) {
        only(p, attrs, {});
        leave(p, is("break"));
    } else if (is("if")) {
        only(p, attrs, {});
        lex_if(p);
    } else if (is("then")) {
        only(p, attrs, {});
        lex_then(p);
    } else if (is("else") || is("elseif")) {
        only(p, attrs, {});
        lex_else(p, is("elseif"));
    } else if (is("loop")) {
        only(p, attrs, {});
        // pl.loop_start of 0 means no loop is open. A loop's start is always after the type's
        // L_TYPE, so it is never 0.
        if (pl.loop_start)
            errf(p, "nested loop not allowed");
        lex_add(p, L_LOOP, 0);
        pl.loop_start = p->lex.n;
    } else if (is("rep")) {
        only(p, attrs, {});
        if (!pl.loop_start) {
            errf(p, "no loop start defined for rep");
        } else {
            // rep jumps back to the first instruction after L_LOOP and closes the loop, so a later
            // <loop> is allowed again.
            lex_add(p, L_REP, static_cast<uint32_t>(pl.loop_start));
            pl.loop_start = 0;
        }
    } else if (is("skip")) {
        only(p, attrs, {"levels"});
        const char *levels = attr(attrs, "levels");
        // Both instructions carry the same levels count, which is 0 when the attribute is missing.
        const uint32_t n = levels ? num(levels) : 0;
        lex_add(p, L_SCAN, n);
        lex_add(p, L_SKIP2, n);
    } else if (is("scan") || is("process")) {
        scan(p, name, attrs);
    } else if (is("choice")) {
        only(p, attrs, {});
        choice_start(p);
    } else if (is("case")) {
        case_element(p, attrs);
    } else if (is("struct")) {
        named_type(p, attrs, "name", "missing <name> for type", "struct name not found", L_STRUCT);
    } else if (is("tokbuf")) {
        only(p, attrs, {});
        lex_add(p, L_TOKBUF, 0);
        push(p, KZX_BLK_TOKBUF, static_cast<uint32_t>(p->lex.n));
    } else if (is("tokclr")) {
        only(p, attrs, {});
        lex_add(p, L_TOKCLR, 0);
    } else if (is("tok")) {
        tok(p, attrs);
    } else if (is("tokcmp")) {
        tokcmp(p, attrs);
    } else if (is("plug")) {
        plug(p, attrs);
    } else if (is("dbg")) {
        only(p, attrs, {"dbg"});
        const char *text = attr(attrs, "dbg");
        if (!text)
            errf(p, "missing dbg name");
        else
            lex_add(p, L_DBG, static_cast<uint32_t>(addstr_nt(&p->pool, text)));
    } else if (is("ret") || is("t") || is("f")) {
        only(p, attrs, {});
        // ret emits the same L_TYPE 0 that closes a type.
        lex_add(p, is("ret") ? L_TYPE : is("t") ? L_TRUE : L_FALSE, 0);
    } else if (is("onerror")) {
        named_type(p, attrs, "handler", "missing handler= for <onerror>", "handler struct name not found", L_ONERROR);
    } else if (is("be") || is("bigendian")) {
        only(p, attrs, {});
        // Endian elements emit nothing. They only choose the codes for the int elements that
        // follow in this type.
        pl.endian = ENDIAN_BIG;
    } else if (is("le") || is("littleendian")) {
        only(p, attrs, {});
        pl.endian = ENDIAN_LITTLE;
    } else if (is("exec")) {
        exec_start(p, attrs);
    } else {
        // Any other element name that matches a defined type acts like <struct name="..."/>.
        int t = type_number(p, name);
        if (t < 0) {
            errf(p, "unrecognised element");
        } else {
            only(p, attrs, {});
            lex_add(p, L_STRUCT, static_cast<uint32_t>(t));
        }
    }
}

int kzx_typedef_end(pinfo *p, const char *name)
{
    kzx_payload_state &pl = p->pl;
    // Code written inside the element that just ended is flushed before its closing instruction.
    flush_code(p);
    if (pl.limit_pending) {
        lex_add(p, L_LIMIT_END, 0);
        pl.limit_pending = false;
    }
    // </type> writes the closing L_TYPE 0 and returns the parser to PS_CONTYPE. kzx_closes decides
    // whether this end tag belongs to the type.
    if (strcmp(name, "type") == 0 && kzx_closes(p, PS_TYPE)) {
        lex_add(p, L_TYPE, 0);
        p->depth--;
        p->code_flags &= static_cast<uint8_t>(~(KZX_CF_TYPE | KZX_CF_CHOICE));
        p->state = PS_CONTYPE;
        pl.c6_depth = -1;
        return 0;
    }
    // For if, limit and tokbuf, an end tag that does not match the innermost block is ignored
    // silently. while and try report the mismatch instead.
    if (strcmp(name, "if") == 0) {
        if (kzx_block *b = closing(p, KZX_BLK_IF))
            lex_if_end(p, b);
    } else if (strcmp(name, "while") == 0) {
        while_end(p);
    } else if (strcmp(name, "try") == 0) {
        try_end(p);
    } else if (strcmp(name, "limit") == 0) {
        if (kzx_block *b = closing(p, KZX_BLK_LIMIT))
            limit_end(p, b);
    } else if (strcmp(name, "tokbuf") == 0) {
        if (kzx_block *b = closing(p, KZX_BLK_TOKBUF)) {
            lex_add(p, L_TOKBUF_END, b->a);
            pl.stack.pop_back();
        }
    } else if (strcmp(name, "case") == 0) {
        // Written for every </case>, inside a choice or not. Only those inside a choice get a
        // target from choice_end.
        lex_add(p, L_CASE_END, 0);
    } else if (strcmp(name, "choice") == 0) {
        choice_end(p);
    }
    return 0;
}

void kzx_exec_end(pinfo *p)
{
    kzx_payload_state &pl = p->pl;
    p->state = PS_TYPE;
    // An empty exec is noted, and its L_EXEC is removed if it is still the last instruction. The
    // freed slot is zeroed.
    if (p->ops.n == pl.exec_start) {
        notef(p, "empty exec block");
        if (pl.exec_ref == p->lex.n - 1) {
            p->lex.n--;
            p->lex[p->lex.n] = kzx_symbol {};
        }
    } else {
        bool modules = false;
        // The first exec instruction turns into L_SCAN 0, and a fresh L_EXEC follows it. This only
        // happens when op 70 or 71 occurs in the block and the L_EXEC is still the last
        // instruction.
        for (int i = pl.exec_start; i < p->ops.n; i++)
            modules = modules || p->ops[i].op == 70 || p->ops[i].op == 71;
        if (modules && pl.exec_ref == p->lex.n - 1) {
            p->lex[pl.exec_ref] = kzx_symbol {L_SCAN, 0};
            lex_add(p, L_EXEC, static_cast<uint32_t>(pl.exec_start));
        }
        kzx_add_op(p, 1);
        kzx_add_op(p, 1);
    }
    // Moving the mark past the exec code and its separator stops flush_code from referencing this
    // code a second time.
    pl.exec_ref = -1;
    pl.type_code_mark = p->ops.n;
}

// Runs after the whole document, once every block has bound its label. Each L_JUMP_LABEL becomes
// an L_JUMP to the recorded position. A label that was never bound, such as one from a block left
// open, is reported and left unchanged.
void kzx_typedef_fixup(pinfo *p)
{
    for (int i = 0; i < p->lex.n; i++) {
        kzx_symbol &s = p->lex[i];
        if (s.code != L_JUMP_LABEL)
            continue;
        int target = imap_find(&p->pl.type_labels, static_cast<int>(s.arg));
        if (target < 0) {
            errf(p, "internal symbol fixup error");
            continue;
        }
        s.code = L_JUMP;
        s.arg = static_cast<uint32_t>(target);
    }
}
