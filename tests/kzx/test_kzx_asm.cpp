// The exec-code assembler in process: lines and their instructions, edit strings,
// pragmas, registers, counters, the opcode tables and the final fix-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cfg_asm.h"
#include "cfg_driver.h"
#include "kzx_testutil.h"

namespace {

// Where a line is assembled.
enum Where {
    RULE,    // a payload filter's rule (state 3, depth 0, code open)
    EVENT,   // an event rule of a filter
    CTX,     // a context or subroutine (state 2, depth 1)
    TYPE,    // a type definition (state 1)
    CONTYPE, // directly inside an application type (state 6)
};

// A parser state as the payload language leaves it: a filter with id 9 whose strings
// begin at offset 1 (three bytes were added since), names of every kind, and the
// opcode tables the assembler sets up.
struct Fixture {
    // Each Fixture owns a fresh parser state, so every row or case starts with empty instruction,
    // pool and error state and nothing leaks between rows.
    std::unique_ptr<pinfo> p = std::make_unique<pinfo>();
    // Set by open_memstream to the growing text of all diagnostics; it is freed only in the
    // destructor, after the stream is closed.
    char *buf = nullptr;
    size_t len = 0;
    // Exit status taken from a kzx_end_exception thrown while feeding text; stays 0 if no
    // exception is thrown.
    int status = 0;

    // With at = 40, opcode-1 instructions are added until ops.n is 40, so the line's first
    // instruction lands at index 40 and "jump 3" resolves to S = 43.
    Fixture(Where w, int at = 1)
    {
        // Diagnostics go to memory so that Err can compare their exact text, newlines included.
        p->opt.err = open_memstream(&buf, &len);
        // The opcode tables must exist before any instruction is added; OpcodeTablesOfTheRun
        // checks them straight after construction.
        kzx_asm_setup(p.get());
        kzx_add_op(p.get(), 1);
        // The default at = 1 leaves exactly one instruction, which is why GenericMnemonics expects
        // ops.n of 3 after two lines.
        while (p->ops.n < at)
            kzx_add_op(p.get(), 1);
        p->fltdef.add();
        kzx_fltdef *f = p->fltdef.next();
        // The id is the prefix of the filter's own variables: "9:loc" resolves as "loc" inside
        // this filter's rules, while a context line gets "undefined variable name loc".
        f->id = 9;
        // Edit strings are encoded relative to this offset; after "xyz" is stored, a new edit
        // string sits 4 past it, which gives the low half 4 in the replace and insert rows.
        f->poolsize = static_cast<uint32_t>(p->pool.n);
        // Storing a string first keeps the relative offset of later edit strings from being zero.
        addstr_nt(&p->pool, "xyz");
        (void)smap_add(&p->subs, "s:main", 7);
        (void)smap_add(&p->event_names, "ev", 2);
        (void)smap_add(&p->type_names, "t:http", 3);
        (void)smap_add(&p->global_vars, "g:count", 4);
        (void)smap_add(&p->conn_vars, "h:v", 5);
        (void)smap_add(&p->conn_var_types, "h:v", 2);
        (void)smap_add(&p->conn_vars, "9:loc", 1);
        (void)smap_add(&p->conn_var_types, "9:loc", 3);
        // RULE and EVENT differ only in KZX_CF_EVENT, which makes startcount and signal report
        // errors. The other three are at depth 1 with no code flags, so the rule-only opcodes are
        // refused there.
        switch (w) {
        case RULE:
            p->state = PS_FILTER;
            p->code_flags = KZX_CF_RULE;
            break;
        case EVENT:
            p->state = PS_FILTER;
            p->code_flags = KZX_CF_RULE | KZX_CF_EVENT;
            break;
        case CTX:
            p->state = PS_CODE;
            p->depth = 1;
            break;
        case TYPE:
            p->state = PS_TYPE;
            p->depth = 1;
            break;
        case CONTYPE:
            p->state = PS_CONTYPE;
            p->depth = 1;
            break;
        }
    }
    // The stream is closed before buf is freed, because open_memstream only guarantees buf and len
    // after fflush or fclose.
    ~Fixture()
    {
        // Guarded because opt.err is null if open_memstream failed.
        if (p->opt.err)
            (void)fclose(p->opt.err);
        free(buf);
    }
    // Hands the text over as the parser does at the next tag.
    void Feed(const std::string &text)
    {
        // Assembly can end by throwing kzx_end_exception; catching it here records the status
        // instead of aborting the test.
        try {
            // Appending rather than replacing keeps any unfinished text left by earlier text()
            // calls ahead of the new text.
            p->as.pending += text;
            // Handles the whole pending buffer, including a last line without a newline;
            // CharacterDataIsHandedOverAtLineEnds sees pending empty afterwards.
            processTextData(p.get());
        } catch (const kzx_end_exception &e) {
            status = e.status;
        }
    }
    std::string Err()
    {
        (void)fflush(p->opt.err);
        return std::string(buf, len);
    }
};

// One expected instruction; regs and d are OR-ed into a single flags byte when compared.
struct Ins {
    uint16_t op;
    uint8_t regs; // flag bits 4 (S is a register) and 5 (T is a register)
    // Destination register number in the low four bits: r and b registers 0 to 7, c registers 8 to
    // 15, so "c3" gives 11.
    uint8_t d;
    // Immediate or register number in S, and a third operand in T, which only table and modinsert
    // rows use.
    uint32_t s, t;
};

// Splitting flags into the register bits (high nibble) and the destination (low nibble) makes a
// mismatch show which part differs; the reserved field is not printed and is checked on its own.
std::string Show(const kzx_subop &o)
{
    char text[96];
    (void)snprintf(text, sizeof text, "{%u, 0x%x, %u, %#x, %#x}", o.op, o.flags & 0xf0u, o.flags & 15u, o.s, o.t);
    return text;
}

// Rows naming this value in S get it replaced by the pool size before the line, because the text's
// offset depends on what the fixture stored.
const uint32_t POOL = 0xdeadbeef; // S is the pool offset of the row's text

struct Row {
    Where where;
    // Fed with a newline appended, since complete lines are what get assembled.
    std::string line;
    // The exact instruction sequence: a rejected line still emits one instruction (often all
    // zeros), and an empty vector means none at all.
    std::vector<Ins> expect;
    std::vector<std::string> diags; // ": error: ..." / ": note: ..." texts, in order
    const char *text = nullptr;     // the NUL-terminated text S names (POOL rows)
    int at = 1;                     // instruction index of the line's first instruction
};

TEST(KzxAsm, LinesAndInstructions)
{
    // Variable operands carry the variable's type in the high half and its number in the low half:
    // "h:v" is type 2 number 5, "9:loc" type 3 number 1.
    const uint32_t hv = (2u << 16) | 5u, loc = (3u << 16) | 1u;
    const std::vector<Row> rows = {
        // Generic decoding and registers.
        {RULE, "add r1 5", {{11, 0, 1, 5, 0}}, {}},
        {RULE, "add r1 r2", {{11, 0x10, 1, 2, 0}}, {}},
        {RULE, "add 5", {{11, 0, 0, 5, 0}}, {}},
        {RULE, "add r3", {{11, 0x10, 3, 3, 0}}, {}},
        {RULE, "add c3 0x10", {{11, 0, 11, 16, 0}}, {}},
        {RULE, "sub b7 010", {{13, 0, 7, 8, 0}}, {}},
        {RULE, "or r1 c7", {{14, 0x10, 1, 15, 0}}, {}},
        {RULE, "add t3 1", {{11, 0, 3, 1, 0}}, {}},
        {RULE, "add r8 1", {{11, 0, 0, 1, 0}}, {": error: invalid register\n"}},
        {RULE, "add r10 1", {{11, 0, 0, 1, 0}}, {": error: invalid register r10\n"}},
        {RULE, "add r1 \"7\"", {{11, 0, 1, 7, 0}}, {}},
        {RULE, "add r1 -1", {{11, 0, 1, 0xffffffff, 0}}, {}},
        // Negation: only the forms of the opcode table exist.
        {RULE, "!eq r0 1", {{130, 0, 0, 1, 0}}, {}},
        {RULE, "!add r0 1", {{0, 0, 0, 0, 0}}, {": error: internal op table check failed, instruction add\n"}},
        {RULE, "!pgtest r1 2", {{163, 0, 1, 2, 0}}, {}},
        {RULE, "!ifopen uri", {{189, 0, 0, 2, 0}}, {}},
        {RULE, "pgcntne r1 3", {{165, 0, 1, 3, 0}}, {}},
        {RULE, "!pgcntne r1 3", {{37, 0, 1, 3, 0}}, {}},
        // Every mnemonic with an encoding of its own.
        {RULE, "stateset 5", {{21, 0, 0, 5, 0}}, {}},
        {RULE, "setstate r2 7", {{21, 0, 0, 7, 0}}, {}},
        {RULE, "loadle r1 2", {{25, 0, 1, 0, 0}}, {}},
        {RULE, "loadle r1 4 r3", {{27, 0x10, 1, 3, 0}}, {}},
        {RULE, "loadbe r1 2 8", {{24, 0, 1, 8, 0}}, {}},
        {RULE, "loadbe 4", {{26, 0, 0, 0, 0}}, {}},
        {RULE, "loadle 2 r5 x", {{25, 0x10, 0, 5, 0}}, {}},
        {RULE, "loadle r1 3", {{0, 0, 1, 0, 0}}, {": error: invalid load size\n"}},
        {RULE, "loadvar r1 h:v", {{28, 0, 1, hv, 0}}, {}},
        {RULE, "storevar r2 loc", {{29, 0, 2, loc, 0}}, {}},
        {CTX, "loadvar r1 loc", {{28, 0, 1, 0, 0}}, {": error: undefined variable name loc\n"}},
        {RULE, "gloadvar r1 g:count", {{30, 0, 1, 4, 0}}, {}},
        {RULE, "gadd r1 g:count", {{32, 0, 1, 4, 0}}, {}},
        {RULE, "gstorevar r1 g:nope", {{31, 0, 1, 0xffffffff, 0}}, {": error: undefined variable name g:nope\n"}},
        {RULE, "open uri", {{57, 0, 0, 2, 0}}, {}},
        {RULE, "open BWD", {{57, 0, 0, 1, 0}}, {}},
        {RULE, "open r1 uriquery", {{57, 0, 1, 3, 0}}, {}},
        {RULE, "ifopen \"#5\"", {{61, 0, 0, 5, 0}}, {}},
        {RULE, "ifopen #5", {{61, 0, 0, 0, 0}}, {}}, // "#" outside quotes starts a comment
        {RULE, "close 0", {{58, 0, 0, 0, 0}}, {}},
        {RULE, "close", {{58, 0, 0, 0, 0}}, {}},
        {RULE, "open 16", {{57, 0, 0, 0, 0}}, {": error: tag out of range\n"}},
        {RULE, "open \"#x\"", {{57, 0, 0, 0, 0}}, {": error: invalid tag name\n"}},
        {RULE, "open nosuch", {{57, 0, 0, 0, 0}}, {": error: invalid tag name\n"}},
        {RULE, "flush -2", {{60, 0, 0, 0xfffffffe, 0}}, {}},
        {RULE, "flush r2", {{60, 0x10, 2, 2, 0}}, {}},
        {RULE, "break 5", {{1, 0, 0, 0, 0}}, {}},
        {RULE, "skip", {{62, 0x10, 0, 0, 0}}, {}},
        {RULE, "skip r3", {{62, 0x10, 3, 3, 0}}, {}},
        {RULE, "skip 4", {{62, 0, 0, 4, 0}}, {}},
        {RULE, "jump 3", {{64, 0, 0, 43, 0}}, {}, nullptr, 40},
        {RULE, "jump 0", {{64, 0, 0, 40, 0}}, {": note: invalid non forward jump\n"}, nullptr, 40},
        {RULE, "jump -2", {{64, 0, 0, 38, 0}}, {": note: invalid non forward jump\n"}, nullptr, 40},
        {RULE, "log \"hello world\"", {{55, 0, 0, POOL, 0}}, {}, "hello world"},
        {RULE, "drop bad", {{51, 0, 0, POOL, 0}}, {}, "bad"},
        {CTX, "dropq q", {{52, 0, 0, POOL, 0}}, {}, "q"},
        {CTX, "setdrop s", {{53, 0, 0, POOL, 0}}, {}, "s"},
        {TYPE, "dump \"d\"", {{113, 0, 0, POOL, 0}}, {}, "d"},
        {RULE, "clrdrop 7", {{54, 0, 0, 0, 0}}, {}},
        {RULE, "startcount", {{49, 0x10, 0, 0, 0}}, {}},
        {RULE, "startcount r2", {{49, 0x10, 2, 2, 0}}, {}},
        {EVENT, "startcount", {{49, 0x10, 0, 0, 0}}, {": error: cannot use startcount in sub\n"}},
        {CTX,
         "startcount",
         {{0, 0, 0, 0, 0}},
         {": error: cannot use startcount in sub\n", ": error: instruction not allowed in this context\n"}},
        {RULE, "counter 5", {{0, 0, 0, 0, 0}}, {": error: internal op table check failed, instruction counter\n"}},
        {RULE, "pg", {{33, 0, 0, 1, 0}}, {}},
        {CTX, "pg", {{33, 0, 0, 0, 0}}, {": error: can't use 'pg' in sub, use explicit pgset instead\n"}},
        {RULE, "pgnone", {{37, 0, 0, 0, 0}}, {}},
        {RULE, "pgany", {{165, 0, 0, 0, 0}}, {}},
        {RULE, "pgall", {{37, 0, 0, 255, 0}}, {}},
        {RULE, "pgnotall", {{165, 0, 0, 255, 0}}, {}},
        {RULE, "!pgany", {{37, 0, 0, 0, 0}}, {}},
        {CTX, "call s:main", {{63, 0, 0, 7, 0}}, {}},
        {CTX, "call s:none", {{63, 0, 0, 0xffffffff, 0}}, {": error: sub name not found\n"}},
        {RULE, "lex t:http", {{67, 0, 0, 3, 0}}, {}},
        {RULE, "lex t:none", {{0, 0, 0, 0, 0}}, {": error: lex type not defined\n"}},
        {RULE, "lexregion t:http", {{68, 0, 0, 3, 0}, {58, 0, 0, 0, 0}, {71, 0, 0, 1, 0}}, {}},
        {RULE, "lexregion t:none", {{0, 0, 0, 0, 0}}, {": error: lex type not defined\n"}},
        {RULE, "modinsert scan 4", {{70, 0, 1, 4, 0}}, {}},
        {RULE, "modinsert lex", {{70, 0, 2, 0, 0}}, {}},
        {RULE, "modinsert base64 1", {{70, 0, 3, 1, 0}}, {}},
        {RULE, "modinsert uri 2", {{70, 0, 4, 2, 0}}, {}},
        {RULE, "modinsert r5 zed 2", {{70, 0, 5, 2, 0}}, {}},
        {RULE, "modinsert t:http 7", {{70, 0, 2, 7, 3}}, {}},
        {RULE, "modinsert bogus 1", {{70, 0, 0, 1, 0}}, {": error: unrecognised module/type name\n"}},
        {RULE, "strset r1 3 4", {{82, 0, 1, 0x304, 0}}, {}},
        {RULE, "strsubstr r1 1 2", {{85, 0, 1, 0x102, 0}}, {}},
        {RULE, "strload r1 \"ab\"", {{76, 0, 1, 5, 0}}, {}},
        // copy, fill and delete: a negative low half keeps the high half.
        {RULE, "copy r1 7 2", {{46, 0, 1, 0x00020007, 0}}, {}},
        {RULE, "copy r1 -1 5", {{46, 0, 1, 0x0005ffff, 0}}, {}},
        {RULE, "fill 5 r2", {{43, 0x10, 0, 0x00020005, 0}}, {}},
        {RULE, "fill -1 9", {{43, 0, 0, 0x0009ffff, 0}}, {}},
        {RULE, "delete -3 7", {{45, 0, 0, 0x0007fffd, 0}}, {}},
        {CTX, "drule_alloc later", {{87, 0, 0, 65537, 0}}, {}},
        {CTX, "drule_incoming FALSE", {{96, 0, 0, 0, 0}}, {}},
        {CTX, "drule_incoming 0", {{96, 0, 0, 0, 0}}, {}},
        {CTX, "drule_incoming yes", {{96, 0, 0, 1, 0}}, {}},
        {CTX, "drule_incoming r1 false", {{96, 0, 1, 0, 0}}, {}},
        {CTX, "drule_proto tcp", {{94, 0, 0, 6, 0}}, {}},
        {CTX, "drule_proto udp", {{94, 0, 0, 17, 0}}, {}},
        {CTX, "drule_proto 47", {{94, 0, 0, 47, 0}}, {}},
        {CTX, "drule_proto r2", {{94, 0x10, 2, 2, 0}}, {}},
        {RULE, "packet_ip_header_lex t:http", {{109, 0, 0, 3, 0}}, {}},
        {RULE, "packet_transport_header_lex t:http", {{108, 0, 0, 3, 0}}, {}},
        {RULE, "packet_ip_header_lex t:none", {{109, 0, 0, 0, 0}}, {": error: lex type not defined\n"}},
        {RULE, "signal ev", {{111, 0, 0, 2, 0}}, {}},
        {RULE, "signal nope", {{111, 0, 0, 0, 0}}, {": error: event name 'nope' not defined\n"}},
        {EVENT, "signal ev", {{111, 0, 0, 2, 0}}, {": error: cannot signal another event from inside an event rule\n"}},
        // Edit instructions: the string's offset from the filter's first string (4 here).
        {RULE, "replace \"abc\" 5", {{42, 0, 0, 0x00050004, 0}}, {}},
        {RULE, "insert \"a\" r2", {{44, 0x10, 0, 0x00020004, 0}}, {}},
        {RULE, "tokcmp x", {{0, 0, 0, 0, 0}}, {}},
        {CTX, "replace \"a\" 1", {{0, 0, 0, 0, 0}}, {": error: unrecognised instruction\n"}},
        {CTX, "fill 1 2", {{0, 0, 0, 0, 0}}, {": error: unrecognised instruction\n"}},
        {TYPE, "tokcmp", {{0, 0, 0, 0, 0}}, {": error: unrecognised instruction\n"}},
        {RULE, "bogus 1", {{0, 0, 0, 0, 0}}, {": error: unrecognised instruction\n"}},
        // Context checks: the edit and reporting opcodes belong to a filter's rules.
        {CTX, "log x", {{0, 0, 0, 0, 0}}, {": error: instruction not allowed in this context\n"}},
        {TYPE, "log x", {{0, 0, 0, 0, 0}}, {": error: instruction not allowed in this context\n"}},
        {CONTYPE, "drop x", {{0, 0, 0, 0, 0}}, {": error: instruction not allowed in this context\n"}},
        {CTX, "logr r1", {{0, 0, 0, 0, 0}}, {": error: instruction not allowed in this context\n"}},
        {RULE, "logr r1", {{56, 0x10, 1, 1, 0}}, {}},
        // Table instructions.
        {RULE, "table_set t1 \"k\" r2", {{116, 0x20, 1, POOL, 2}}, {}, "k"},
        {RULE, "table_set t1 r3 5", {{116, 0x10, 1, 3, 5}}, {}},
        {RULE, "table_get t0 \"key\" r1", {{115, 0x20, 0, POOL, 1}}, {}, "key"},
        {RULE, "table_find t2 r1 t3", {{117, 0x10, 2, 1, 3}}, {}},
        {RULE, "table_first t1 t2 r3", {{118, 0x20, 1, 2, 3}}, {}},
        {RULE, "table_next t1 t2 r3", {{119, 0x20, 1, 2, 3}}, {}},
        {CTX, "packet_debug r4", {{110, 0, 4, 0, 0}}, {}},
        {CTX, "packet_debug 5", {{0, 0, 0, 0, 0}}, {": error: dst not reg\n"}},
        {RULE, "table_get t0 \"k\"", {{0, 0, 0, 0, 0}}, {": error: incorrect 2 args for table_get (requires 3)\n"}},
        {RULE, "table_get t0 5 r1", {{0, 0, 0, 0, 0}}, {": error: invalid arg 1 type for table_get\n"}},
        {RULE, "table_first r1 t2 r3", {{0, 0, 0, 0, 0}}, {": error: invalid arg 0 type for table_first\n"}},
        // Lines, quotes, comments and operand counts.
        {RULE, "add r1 1; sub r2 2", {{11, 0, 1, 1, 0}, {13, 0, 2, 2, 0}}, {}},
        {RULE, "add r1 1 # a comment ; sub r2 2", {{11, 0, 1, 1, 0}, {13, 0, 2, 2, 0}}, {}},
        {RULE, "  \t\n# only a comment\n;;\n", {}, {}},
        {RULE, "add r1 1#x\nadd r2 2", {{11, 0, 1, 1, 0}, {11, 0, 2, 2, 0}}, {}},
        {RULE, "log \"a;b#c \\\" d\"", {{55, 0, 0, POOL, 0}}, {}, "a;b#c \\\" d"},
        {RULE,
         "log \"open; add r1 1",
         {{55, 0, 0, POOL, 0}},
         {": note: missing end quote on cmd log \"open; add r1 1\n"},
         "open; add r1 1"},
        {RULE, "add r1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", {{11, 0, 1, 1, 0}}, {}},
        {RULE,
         "add r1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
         {{11, 0, 1, 1, 0}},
         {": error: cmd too long in one line\n"}},
    };
    // A new Fixture per row, so each row's instruction count, pool offsets and diagnostics start
    // from a known state.
    for (const Row &row : rows) {
        Fixture fx(row.where, row.at);
        // Equal to row.at, the index of the line's first instruction.
        int before = fx.p->ops.n;
        int pool_before = fx.p->pool.n;
        fx.Feed(row.line + "\n");
        std::string err = fx.Err();
        // The trace carries the line and all its diagnostics, so a failing row can be read without
        // rerunning.
        SCOPED_TRACE(row.line + "\n" + err);
        // An exact count, so an extra or a missing instruction fails the row before any fields are
        // compared.
        ASSERT_EQ(static_cast<int>(row.expect.size()), fx.p->ops.n - before);
        for (size_t i = 0; i < row.expect.size(); i++) {
            const Ins &e = row.expect[i];
            const kzx_subop &o = fx.p->ops[before + static_cast<int>(i)];
            uint32_t s = e.s == POOL ? static_cast<uint32_t>(pool_before) : e.s;
            // The third initializer is not part of Show, so reserved is checked separately on the
            // next line.
            EXPECT_EQ(Show(kzx_subop {e.op, static_cast<uint8_t>(e.regs | e.d), 0, s, e.t}), Show(o));
            EXPECT_EQ(0, o.reserved);
        }
        if (row.text) {
            EXPECT_STREQ(row.text, fx.p->pool.v + pool_before);
        }
        // Each diagnostic is searched from the end of the previous match, so the listed texts must
        // appear in order.
        size_t at = 0;
        for (const std::string &d : row.diags) {
            size_t found = err.find(d, at);
            EXPECT_NE(std::string::npos, found) << d;
            // If a diagnostic is missing, the start stays where it was, so the remaining
            // diagnostics are still searched.
            at = found == std::string::npos ? at : found + d.size();
        }
        // Counting newlines makes the row fail on any diagnostic that is not listed, since each
        // listed one is a single line.
        int lines = 0;
        for (char c : err)
            lines += c == '\n';
        EXPECT_EQ(static_cast<int>(row.diags.size()), lines);
    }
}

// The mnemonics with the generic encoding only: D and S as decoded.
TEST(KzxAsm, GenericMnemonics)
{
    // Mnemonics paired with their opcodes; "load" and "loadimm" share opcode 21.
    const std::vector<std::pair<const char *, uint16_t>> generic = {
        {"eq", 2},
        {"mask", 3},
        {"and", 4},
        {"gt", 5},
        {"lt", 6},
        {"ugt", 7},
        {"ult", 8},
        {"mgt", 9},
        {"mlt", 10},
        {"add", 11},
        {"xor", 12},
        {"sub", 13},
        {"or", 14},
        {"mul", 15},
        {"div", 16},
        {"mod", 17},
        {"shiftl", 18},
        {"shiftr", 19},
        {"load", 21},
        {"loadimm", 21},
        {"loadimmh", 22},
        {"load1", 23},
        {"pgset", 33},
        {"pgclr", 34},
        {"pgtest", 35},
        {"pgreset", 36},
        {"pgcnteq", 37},
        {"pgcnteqx", 38},
        {"clrcount", 50},
        {"logr", 56},
        {"cancel", 59},
        {"modscope", 72},
        {"modremove", 71},
        {"stralloc", 73},
        {"strfree", 74},
        {"strcat", 75},
        {"strtod", 77},
        {"strtox", 78},
        {"strfmtx", 79},
        {"strfmtd", 80},
        {"strget", 81},
        {"strlen", 83},
        {"strtrunk", 84},
        {"strnote2", 86},
        {"drule_source_ip", 88},
        {"drule_source_ip_mask", 89},
        {"drule_dest_ip", 90},
        {"drule_dest_ip_mask", 91},
        {"drule_source_ports", 92},
        {"drule_dest_ports", 93},
        {"drule_timeout", 95},
        {"drule_add", 97},
        {"connection_source_port", 98},
        {"connection_dest_port", 99},
        {"connection_source_ip", 100},
        {"connection_dest_ip", 101},
        {"connection_proto", 102},
        {"packet_ip_proto", 103},
        {"packet_interface", 104},
        {"packet_ip_header_len", 105},
        {"packet_transport_header_len", 106},
        {"packet_transport_data_len", 107},
        {"debug", 112},
        {"offset", 114},
        {"pgcntne", 165},
    };
    for (const auto &g : generic) {
        Fixture fx(RULE);
        // "c2 0x7f" gives D = 8 + 2 = 10 with an immediate S of 0x7f and no register bit. "r4 r5"
        // gives D = 4 with S naming register 5, so the flags are 0x10 | 4 = 0x14.
        fx.Feed(std::string(g.first) + " c2 0x7f\n" + g.first + " r4 r5\n");
        SCOPED_TRACE(g.first);
        EXPECT_EQ("", fx.Err());
        // One instruction from the constructor plus one per line.
        ASSERT_EQ(3, fx.p->ops.n);
        EXPECT_EQ(Show(kzx_subop {g.second, 10, 0, 0x7f, 0}), Show(fx.p->ops[1]));
        EXPECT_EQ(Show(kzx_subop {g.second, 0x14, 0, 5, 0}), Show(fx.p->ops[2]));
    }
}

TEST(KzxAsm, CharacterDataIsHandedOverAtLineEnds)
{
    // Inside code (state 2, depth 1) every line is assembled as it completes.
    Fixture fx(CTX);
    // No newline yet, so nothing beyond the constructor's instruction exists.
    text(fx.p.get(), "add r1", 6);
    EXPECT_EQ(1, fx.p->ops.n);
    text(fx.p.get(), " 5\nsub r2", 9);
    EXPECT_EQ(1, fx.p->ops.n); // the piece does not end with a newline
    // The piece now ends with a newline, so "add r1 5" and the held-back "sub r2" plus " 3" are
    // both assembled.
    text(fx.p.get(), " 3\n", 3);
    ASSERT_EQ(3, fx.p->ops.n);
    // Flags 1 is destination r1 with no register bits, and S is the immediate 5.
    EXPECT_EQ(Show(kzx_subop {11, 1, 0, 5, 0}), Show(fx.p->ops[1]));
    EXPECT_EQ(Show(kzx_subop {13, 2, 0, 3, 0}), Show(fx.p->ops[2]));
    // The rest goes at the next tag.
    text(fx.p.get(), "eq r0 1", 7);
    processTextData(fx.p.get());
    EXPECT_EQ(4, fx.p->ops.n);
    EXPECT_TRUE(fx.p->as.pending.empty());
    // Outside code only pragmas and comments belong: anything else is a note.
    fx.p->depth = 0;
    fx.p->state = PS_TOP;
    // Whitespace and comments are accepted silently.
    fx.Feed("  \n# a comment\n");
    EXPECT_EQ("", fx.Err());
    fx.Feed("\nadd r1 1\n");
    // A note and not an error, and no instruction is added, as the next check shows.
    EXPECT_EQ("0: note: spurious non comment text between elements\n", fx.Err());
    EXPECT_EQ(4, fx.p->ops.n);
}

TEST(KzxAsm, Registers)
{
    // kind is kzx_register's return value and number is what it writes through its pointer.
    struct Case {
        const char *token;
        int kind;
        uint32_t number;
        const char *err;
    };
    // b and r both name registers 0 to 7 and c names 8 to 15; a t register returns the table kind
    // instead. Names that do not start as a register name are not errors.
    const std::vector<Case> cases = {
        {"r0", KZX_REG, 0, ""},
        {"b7", KZX_REG, 7, ""},
        {"c0", KZX_REG, 8, ""},
        {"c3", KZX_REG, 11, ""},
        {"c7", KZX_REG, 15, ""},
        {"t3", KZX_TABLE_REG, 3, ""},
        {"r8", KZX_REG, 0, "0: error: invalid register\n"},
        {"r10", KZX_REG, 0, "0: error: invalid register r10\n"},
        {"c3po", KZX_REG, 0, "0: error: invalid register c3po\n"},
        {"x1", KZX_NOT_REG, 0, ""},
        {"r", KZX_NOT_REG, 0, ""},
        {"rx", KZX_NOT_REG, 0, ""},
        {"tcp", KZX_NOT_REG, 0, ""},
        {"", KZX_NOT_REG, 0, ""},
    };
    for (const Case &c : cases) {
        Fixture fx(RULE);
        // Seeded with 99 so the test can see that the error cases write 0; the value is compared
        // only for register kinds.
        uint32_t n = 99;
        EXPECT_EQ(c.kind, kzx_register(fx.p.get(), c.token, &n)) << c.token;
        if (c.kind != KZX_NOT_REG) {
            EXPECT_EQ(c.number, n) << c.token;
        }
        // A token that is not a register name produces no diagnostic, so the caller decides how to
        // read it.
        EXPECT_EQ(c.err, fx.Err()) << c.token;
    }
}

TEST(KzxAsm, EditStrings)
{
    struct Case {
        std::string in;
        std::string bytes; // stored after the length byte
        const char *err;   // or the error
    };
    // 255 bytes is the most the single length byte can hold; 256 is one too many.
    const std::string b255(255, 'q'), b256(256, 'q');
    // 256 hex pairs decode to 256 bytes, so the limit applies to decoded bytes, not to the source
    // text.
    std::string pipe256 = "|";
    for (int i = 0; i < 256; i++)
        pipe256 += "7a";
    pipe256 += "|";
    const std::vector<Case> cases = {
        {"abc", "abc", nullptr},
        {"", "", nullptr},
        {"a\\r\\n", "a\r\n", nullptr},
        {"\\|\\\"\\\\", "|\"\\", nullptr},
        {"\\x41\\x7E\\x00z", std::string("A~\0z", 4), nullptr},
        {"x|41 42-43|y", "xABCy", nullptr},
        {"|0d0A|", "\r\n", nullptr},
        {"||", "", nullptr},
        {b255, b255, nullptr},
        {"abc\\", "", "missing escape char"},
        {"\\q", "", "unrecognised escape char"},
        {"\\x4", "", "missing hex byte"},
        {"\\x", "", "missing hex byte"},
        {"\\xg1", "", "invalid hex byte"},
        {"|4g|", "", "parse error in hexpipe"},
        {"|414|", "", "parse error in hexpipe"},
        {"|4142", "", "unterminated hexpipe"},
        {"|41 ", "", "unterminated hexpipe"},
        {b256, "", "edit string too long"},
        {b255 + "\\n", "", "edit string too long"},
        {pipe256, "", "edit string too long"},
    };
    for (const Case &c : cases) {
        Fixture fx(RULE);
        int before = fx.p->pool.n;
        // Returns the pool offset of the length byte, or -1 on failure.
        int off = addprocstr(fx.p.get(), c.in.c_str());
        std::string err = fx.Err();
        SCOPED_TRACE(c.in.substr(0, 40));
        // A failed string must leave the pool size unchanged: no length byte and no partial bytes.
        if (c.err) {
            EXPECT_EQ(-1, off);
            EXPECT_EQ(std::string("0: error: ") + c.err + "\n", err);
            EXPECT_EQ(before, fx.p->pool.n); // nothing stored
        } else {
            EXPECT_EQ(before, off);
            EXPECT_EQ("", err);
            // The pool grows by one length byte plus the decoded bytes: "x|41 42-43|y" decodes to
            // "xABCy", so it grows by 6 and the length byte is 5.
            ASSERT_EQ(before + 1 + static_cast<int>(c.bytes.size()), fx.p->pool.n);
            EXPECT_EQ(static_cast<unsigned char>(c.bytes.size()), static_cast<unsigned char>(fx.p->pool.v[off]));
            EXPECT_EQ(c.bytes, std::string(fx.p->pool.v + off + 1, c.bytes.size()));
        }
    }
    // "strload" stores its operand the same way; a bad one leaves -1.
    Fixture fx(RULE);
    fx.Feed("strload r1 \"\\q\"\n");
    // Instruction 1 is the line's first; S holds -1 as an unsigned 32-bit value.
    EXPECT_EQ(0xffffffffu, fx.p->ops[1].s);
    EXPECT_TRUE(Has(fx.Err(), ": error: unrecognised escape char\n"));
    // An edit string more than 255 bytes past the filter's first string is refused.
    Fixture far(RULE);
    // 300 bytes pushes the next string more than 255 bytes past the filter's poolsize.
    addstr_nt(&far.p->pool, std::string(300, 'z').c_str());
    far.Feed("replace \"a\" 1\n");
    // Exactly one diagnostic and nothing else for the refused replace.
    EXPECT_EQ("0: error: per filter string data limit exceeded\n", far.Err());
}

TEST(KzxAsm, Pragmas)
{
    Fixture fx(RULE);
    pinfo &p = *fx.p;
    p.state = PS_TOP;
    p.code_flags = 0;
    struct Step {
        std::string text;
        int tag;          // pragma tag afterwards
        std::string errs; // diagnostics of the step
    };
    const std::vector<Step> steps = {
        {"#pragma declare_tag(5, \"myTag\")", 0, ""},
        {"  #pragma use_tag(\"MYTAG\")", 5, ""},
        {"#pragma tag(7)", 7, ""},
        {"#pragma use_tag(\"\")", 0, ""},
        {"#pragma use_tag(\"uri\")", 2, ""},
        {"#pragma use_tag(\"#9\")", 9, ""},
        {"#pragma tag(16)", 0, "0: error: tag out of range\n"},
        {"#pragma tag(-1)", 0, "0: error: tag out of range\n"},
        {"#pragma use_tag(\"nosuch\")", 0, "0: error: invalid tag name\n"},
        {"#pragma declare_tag(2, \"uri\")", 0, ""},
        {"#pragma declare_tag(2, \"web\")", 0, "0: error: tag name already defined\n"},
        {"#pragma declare_tag(20, \"twenty\")", 0, "0: error: invalid tag value\n0: error: tag name already defined\n"},
        {"#pragma declare_tag(-3, \"neg\")", 0, "0: error: invalid tag value\n0: error: tag name already defined\n"},
        {"#pragma declare_tag 5", 0, "0: error: syntax error in declare_tag pragma\n"},
        {"#pragma declare_tag(5, \"0123456789012345678901234567890123\")", 0,
         "0: error: syntax error in declare_tag pragma\n"},
        {"#pragma use_tag(x)", 0, "0: error: syntax error in use_tag pragma\n"},
        {"#pragma tag(x)", 0, "0: error: syntax error in tag pragma\n"},
        {"#pragma once", 0, ""},
        {"#pragma tag(3)\n#pragma tag(4)", 4, ""},
    };
    // Offset into the cumulative diagnostic text that the previous steps used up.
    size_t seen = 0;
    for (const Step &s : steps) {
        // The error count is cleared so that errors from earlier steps are not carried into this
        // one.
        p.nerrors = 0;
        fx.Feed(s.text + "\n");
        std::string err = fx.Err();
        // Only the diagnostics written by this step are compared.
        EXPECT_EQ(s.errs, err.substr(seen)) << s.text;
        seen = err.size();
        EXPECT_EQ(s.tag, p.pragma_tag) << s.text;
    }
    EXPECT_EQ("myTag", p.as.tag_names[5]);
    EXPECT_EQ("web", p.as.tag_names[2]);
    // Both out-of-range declarations gave their error and ended up naming tag 1, the later one
    // last.
    EXPECT_EQ("neg", p.as.tag_names[1]); // tag 20 and -3 named tag 1
    // A built-in name that was never redeclared; "open r1 uriquery" resolves to the same 3.
    EXPECT_EQ("uriquery", p.as.tag_names[3]);
    EXPECT_EQ(1, p.ops.n); // nothing assembled
    // With diagnostics on, an unknown pragma is mentioned.
    kzx_debug = 1;
    fx.Feed("#pragma pack(1)\n");
    kzx_debug = 0;
    // This note carries no "0: " prefix, unlike the other diagnostics.
    EXPECT_EQ("note: unrecognised pragma #pragma pack(1)\n", fx.Err().substr(seen));
    // Tag operands use the declared names in any case.
    EXPECT_EQ(5, kzx_tag_value(&p, "MyTaG"));
    EXPECT_EQ(4, kzx_tag_value(&p, "SETCOUNT"));
    EXPECT_EQ(0, kzx_tag_value(&p, "0"));
    // 15 is the highest tag accepted; 16 is reported as out of range.
    EXPECT_EQ(15, kzx_tag_value(&p, "#15"));
}

TEST(KzxAsm, CountersOfStartcount)
{
    Fixture fx(RULE);
    pinfo &p = *fx.p;
    // Counters are counted per tag, here in tags[3].
    p.cur_tag = 3;
    fx.Feed("startcount\n");
    // The first startcount takes counter 1, marks the rule with flag bit 2 and expects a counter
    // to follow.
    EXPECT_EQ(1, p.tags[3].ncounters);
    EXPECT_EQ(1, p.cur_rule.counter);
    EXPECT_EQ(2, p.cur_rule.flags & 2);
    EXPECT_TRUE(p.counter_expected);
    // A rule with a class-only suffix already holds its number: the next must follow it.
    p.cur_rule = kzx_rule {};
    // trail 1 with counter 1 is the state a class-only suffix leaves; the next startcount must
    // take the following number, 2.
    p.cur_rule.trail = 1;
    p.cur_rule.counter = 1;
    fx.Feed("startcount\n");
    EXPECT_EQ(2, p.tags[3].ncounters);
    EXPECT_EQ("", fx.Err());
    // A held number of 7 does not fit the two counters given out so far, so an internal error is
    // reported.
    p.cur_rule.counter = 7;
    fx.Feed("startcount\n");
    EXPECT_EQ("0: error: internal error on suffix counter\n", fx.Err());
    // At most 8190 counters per tag.
    p.cur_rule = kzx_rule {};
    // One below the limit: the next startcount reaches 8190 and the one after it is refused,
    // leaving the count unchanged.
    p.tags[3].ncounters = 8189;
    fx.Feed("startcount\n");
    EXPECT_EQ(8190, p.tags[3].ncounters);
    fx.Feed("startcount\n");
    EXPECT_EQ(8190, p.tags[3].ncounters);
    EXPECT_TRUE(Has(fx.Err(), "0: error: too many counters\n"));
    // "pg" counts per filter.
    fx.Feed("pg\npg\n");
    EXPECT_EQ(2, p.fltdef[p.fltdef.n].pgcount);
    EXPECT_EQ(0x10, p.cur_rule.flags & 0x10);
}

TEST(KzxAsm, OpcodeTablesOfTheRun)
{
    Fixture fx(RULE);
    pinfo &p = *fx.p;
    // Opcodes the run accepts: the generic and special ranges plus negated forms such as 130 and
    // 189.
    std::set<int> codes;
    for (int c = 0; c <= 19; c++)
        codes.insert(c);
    for (int c = 21; c <= 38; c++)
        codes.insert(c);
    for (int c = 42; c <= 46; c++)
        codes.insert(c);
    for (int c = 49; c <= 65; c++)
        codes.insert(c);
    for (int c = 70; c <= 120; c++)
        codes.insert(c);
    for (int c : {67, 68, 130, 131, 133, 134, 135, 136, 137, 138, 163, 165, 166, 189})
        codes.insert(c);
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(codes.count(c) ? 1 : 0, p.as.opcheck[c]) << c;
    for (int c = 0; c < 256; c++) {
        // Edit opcodes 42 to 45, startcount 49, drop 51, log 55 and logr 56 are barred outside a
        // filter's rules; these are the lines that report "instruction not allowed in this
        // context".
        bool rule_only = c == 42 || c == 43 || c == 44 || c == 45 || c == 49 || c == 51 || c == 55 || c == 56;
        EXPECT_EQ(rule_only ? 0xf7 : 0, p.as.opbar[c]) << c;
    }
    EXPECT_EQ(6, p.as.parsemap.size());
    EXPECT_EQ("", fx.Err());
    // Cleanup empties the parse map and zeroes both 256-entry tables.
    kzx_asm_cleanup(&p);
    EXPECT_EQ(0, p.as.parsemap.size());
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(0, p.as.opcheck[c] | p.as.opbar[c]) << c;
}

TEST(KzxAsm, FixupOfInternalJumpsAndOpcodes)
{
    Fixture fx(RULE);
    pinfo &p = *fx.p;
    // Opcode 66 with label 1 becomes a jump (64) to the label's value 9.
    kzx_add_op(&p, 66, 1);  // label 1 ends at 9
    // Label 5 is never defined, so fixup reports a symbol error and leaves the instruction as
    // opcode 66, which then fails the opcode check too.
    kzx_add_op(&p, 66, 5);  // no label
    kzx_add_op(&p, 69, 0);  // not an opcode of the table
    // 130 is in the table, so it draws no diagnostic.
    kzx_add_op(&p, 130, 0); // a negated one that is
    (void)imap_add(&p.code_labels, 1, 9);
    // Fixup reports its errors without throwing; a throw would fail the test here.
    try {
        kzx_asm_fixup(&p);
    } catch (const kzx_end_exception &) {
        FAIL();
    }
    EXPECT_EQ(Show(kzx_subop {64, 0, 0, 9, 0}), Show(p.ops[1]));
    EXPECT_EQ(66, p.ops[2].op);
    // Exact text, including the empty line that follows each consistency error.
    EXPECT_EQ("0: error: internal symbol fixup error\n0: error: internal consistency error on opcode 66\n\n"
              "0: error: internal consistency error on opcode 69\n\n",
              fx.Err());
}

} // namespace
