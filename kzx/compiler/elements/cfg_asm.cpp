// The exec-code assembler (see cfg_asm.h): lines and operands, the instruction set and
// its encodings, the context and opcode-table checks, edit strings, pragma lines, and
// the fix-up of the finished instruction array.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <vector>

#include "cfg_attr.h"
#include "cfg_diag.h"
#include "cfg_state.h"

#include "cfg_asm.h"
#include "cfg_ctype.h"

namespace {

// ---- the opcode table: every code the rule machine knows ----

struct OpName {
    // Mnemonic spelling as it appears in the opcode table; only `code` is used by kzx_asm_setup.
    const char *name;
    // Opcode number; a negated form is the base code with bit 0x80 set, e.g. "!EQ" is 2 | 0x80 =
    // 130.
    int code;
};
// kzx_asm_setup marks each code here in opcheck. instruction() and kzx_asm_fixup then refuse any
// code not listed, so a negated form such as "!ADD" (11 ^ 0x80 = 139) is rejected because it has
// no entry.
const OpName kOpInitTab[] = {
    {"NOP", 0},
    {"BREAK", 1},
    {"EQ", 2},
    {"!EQ", 130},
    {"MASK", 3},
    {"!MASK", 131},
    {"GT", 5},
    {"!GT", 133},
    {"LT", 6},
    {"!LT", 134},
    {"UGT", 7},
    {"!UGT", 135},
    {"ULT", 8},
    {"!ULT", 136},
    {"MGT", 9},
    {"!MGT", 137},
    {"MLT", 10},
    {"!MLT", 138},
    {"AND", 4},
    {"ADD", 11},
    {"XOR", 12},
    {"SUB", 13},
    {"OR", 14},
    {"MUL", 15},
    {"DIV", 16},
    {"MOD", 17},
    {"SHIFTL", 18},
    {"SHIFTR", 19},
    {"LOADIMM", 21},
    {"LOADIMMH", 22},
    {"LOAD1", 23},
    {"LOAD2BE", 24},
    {"LOAD2LE", 25},
    {"LOAD4BE", 26},
    {"LOAD4LE", 27},
    {"LOADVAR", 28},
    {"STOREVAR", 29},
    {"GLOADVAR", 30},
    {"GSTOREVAR", 31},
    {"GADD", 32},
    {"PGSET", 33},
    {"PGCLR", 34},
    {"PGTEST", 35},
    {"!PGTEST", 163},
    {"PGRESET", 36},
    {"PGCMPEQ", 37},
    {"!PGCMPEQ", 165},
    {"PGCMPEQNODUP", 38},
    {"!PGCMPEQNODUP", 166},
    {"EDREPLACE", 42},
    {"EDREPLACEFILL", 43},
    {"EDINSERT", 44},
    {"EDDELETE", 45},
    {"EDCOPY", 46},
    {"STARTCOUNT", 49},
    {"CLRCOUNT", 50},
    {"DROP", 51},
    {"DROPQ", 52},
    {"SETDROP", 53},
    {"CLRDROP", 54},
    {"LOG", 55},
    {"LOGR", 56},
    {"IFTHEN", 65},
    {"JUMP", 64},
    {"OPEN", 57},
    {"CLOSE", 58},
    {"CANCEL", 59},
    {"FLUSH", 60},
    {"IFOPEN", 61},
    {"!IFOPEN", 189},
    {"SKIP", 62},
    {"CALL", 63},
    {"LEX", 67},
    {"LEXREGION", 68},
    {"MODINSERT", 70},
    {"MODREMOVE", 71},
    {"MODSCOPE", 72},
    {"STRALLOC", 73},
    {"STRFREE", 74},
    {"STRCAT", 75},
    {"STRLOAD", 76},
    {"STRTOD", 77},
    {"STRTOX", 78},
    {"STRFMTX", 79},
    {"STRFMTD", 80},
    {"STRGET", 81},
    {"STRSET", 82},
    {"STRLEN", 83},
    {"STRTRUNK", 84},
    {"STRSUBSTR", 85},
    {"STRNOTE2", 86},
    {"DRULE_ALLOC", 87},
    {"DRULE_SOURCE_IP", 88},
    {"DRULE_SOURCE_IP_MASK", 89},
    {"DRULE_DEST_IP", 90},
    {"DRULE_DEST_IP_MASK", 91},
    {"DRULE_SOURCE_PORTS", 92},
    {"DRULE_DEST_PORTS", 93},
    {"DRULE_PROTO", 94},
    {"DRULE_TIMEOUT", 95},
    {"DRULE_INCOMING", 96},
    {"DRULE_ADD", 97},
    {"SOURCE_PORT", 98},
    {"DEST_PORT", 99},
    {"SOURCE_IP", 100},
    {"DEST_IP", 101},
    {"CONN_PROTO", 102},
    {"PACKET_IP_PROTO", 103},
    {"PACKET_INTERFACE", 104},
    {"PACKET_IP_HEADER_LEN", 105},
    {"PACKET_TRANSPORT_HEADER_LEN", 106},
    {"PACKET_TRANSPORT_DATA_LEN", 107},
    {"PACKET_TRANSPORT_HEADER_LEX", 108},
    {"PACKET_IP_HEADER_LEX", 109},
    {"PACKET_DEBUG", 110},
    {"SIGNAL", 111},
    {"DEBUG", 112},
    {"DUMP", 113},
    {"OFFSET", 114},
    {"TABLE_GET", 115},
    {"TABLE_SET", 116},
    {"TABLE_FIND", 117},
    {"TABLE_FIRST", 118},
    {"TABLE_NEXT", 119},
    {"TABLE_ENDFOR", 120},
};

// Opcodes allowed only in the code of a payload filter's rule (parse state 3).
const int kRuleOnly[] = {55, 56, 51, 49, 42, 43, 44, 45};

// ---- the mnemonics ----

// How a mnemonic's operands are encoded beyond the generic decoding.
enum Enc {
    // Destination register from a leading register operand, source value and register flag from
    // the operand after it, or from the first operand when it is alone.
    E_GENERIC,
    E_STATE,
    E_LOADLE,
    E_LOADBE,
    E_LOADVAR,
    E_GVAR,
    E_TAG,
    E_FLUSH,
    E_BREAK,
    E_SKIP,
    E_JUMP,
    E_TEXT,
    // Operand ignored; the instruction carries s = 0.
    E_ZERO,
    E_STARTCOUNT,
    E_COUNTER,
    E_PG,
    // The instruction's s comes from Mnemonic::arg rather than from any operand.
    E_CONST,
    E_CALL,
    E_LEX,
    E_LEXREGION,
    E_MODINSERT,
    E_STRSET,
    E_STRLOAD,
    E_COPY,
    E_DRULE_ALLOC,
    E_DRULE_INCOMING,
    E_DRULE_PROTO,
    E_HEADER_LEX,
    E_SIGNAL,
    E_EDIT,
    E_FILL,
    // Accepted only at the top level and always assembled as an all-zero instruction.
    E_TOKCMP,
};

// One assembler mnemonic: its base opcode, and the encoding that instruction() uses to turn
// operands into the destination, flags, s and t fields.
struct Mnemonic {
    const char *name;
    uint16_t op;
    Enc enc;
    uint32_t arg; // E_CONST: the first operand
};

// Unsorted; find_mnemonic builds a sorted index over it. Names are matched case-sensitively and
// must be unique, since the lookup returns only the first match in sorted order.
const Mnemonic kMnemonics[] = {
    {"eq", 2, E_GENERIC, 0},
    {"mask", 3, E_GENERIC, 0},
    {"and", 4, E_GENERIC, 0},
    {"gt", 5, E_GENERIC, 0},
    {"lt", 6, E_GENERIC, 0},
    {"ugt", 7, E_GENERIC, 0},
    {"ult", 8, E_GENERIC, 0},
    {"mgt", 9, E_GENERIC, 0},
    {"mlt", 10, E_GENERIC, 0},
    {"add", 11, E_GENERIC, 0},
    {"xor", 12, E_GENERIC, 0},
    {"sub", 13, E_GENERIC, 0},
    {"or", 14, E_GENERIC, 0},
    {"mul", 15, E_GENERIC, 0},
    {"div", 16, E_GENERIC, 0},
    {"mod", 17, E_GENERIC, 0},
    {"shiftl", 18, E_GENERIC, 0},
    {"shiftr", 19, E_GENERIC, 0},
    {"load", 21, E_GENERIC, 0},
    {"loadimm", 21, E_GENERIC, 0},
    {"loadimmh", 22, E_GENERIC, 0},
    {"load1", 23, E_GENERIC, 0},
    {"pgset", 33, E_GENERIC, 0},
    {"pgclr", 34, E_GENERIC, 0},
    {"pgtest", 35, E_GENERIC, 0},
    {"pgreset", 36, E_GENERIC, 0},
    {"pgcnteq", 37, E_GENERIC, 0},
    {"pgcnteqx", 38, E_GENERIC, 0},
    {"pgcntne", 165, E_GENERIC, 0},
    {"clrcount", 50, E_GENERIC, 0},
    {"logr", 56, E_GENERIC, 0},
    {"cancel", 59, E_GENERIC, 0},
    {"modscope", 72, E_GENERIC, 0},
    {"modremove", 71, E_GENERIC, 0},
    {"stralloc", 73, E_GENERIC, 0},
    {"strfree", 74, E_GENERIC, 0},
    {"strcat", 75, E_GENERIC, 0},
    {"strtod", 77, E_GENERIC, 0},
    {"strtox", 78, E_GENERIC, 0},
    {"strfmtx", 79, E_GENERIC, 0},
    {"strfmtd", 80, E_GENERIC, 0},
    {"strget", 81, E_GENERIC, 0},
    {"strlen", 83, E_GENERIC, 0},
    {"strtrunk", 84, E_GENERIC, 0},
    {"strnote2", 86, E_GENERIC, 0},
    {"drule_source_ip", 88, E_GENERIC, 0},
    {"drule_source_ip_mask", 89, E_GENERIC, 0},
    {"drule_dest_ip", 90, E_GENERIC, 0},
    {"drule_dest_ip_mask", 91, E_GENERIC, 0},
    {"drule_source_ports", 92, E_GENERIC, 0},
    {"drule_dest_ports", 93, E_GENERIC, 0},
    {"drule_timeout", 95, E_GENERIC, 0},
    {"drule_add", 97, E_GENERIC, 0},
    {"connection_source_port", 98, E_GENERIC, 0},
    {"connection_dest_port", 99, E_GENERIC, 0},
    {"connection_source_ip", 100, E_GENERIC, 0},
    {"connection_dest_ip", 101, E_GENERIC, 0},
    {"connection_proto", 102, E_GENERIC, 0},
    {"packet_ip_proto", 103, E_GENERIC, 0},
    {"packet_interface", 104, E_GENERIC, 0},
    {"packet_ip_header_len", 105, E_GENERIC, 0},
    {"packet_transport_header_len", 106, E_GENERIC, 0},
    {"packet_transport_data_len", 107, E_GENERIC, 0},
    {"debug", 112, E_GENERIC, 0},
    {"offset", 114, E_GENERIC, 0},
    {"stateset", 21, E_STATE, 0},
    {"setstate", 21, E_STATE, 0},
    {"loadle", 0, E_LOADLE, 0},
    {"loadbe", 0, E_LOADBE, 0},
    {"loadvar", 28, E_LOADVAR, 0},
    {"storevar", 29, E_LOADVAR, 0},
    {"gloadvar", 30, E_GVAR, 0},
    {"gstorevar", 31, E_GVAR, 0},
    {"gadd", 32, E_GVAR, 0},
    {"open", 57, E_TAG, 0},
    {"ifopen", 61, E_TAG, 0},
    {"close", 58, E_TAG, 0},
    {"flush", 60, E_FLUSH, 0},
    {"break", 1, E_BREAK, 0},
    {"skip", 62, E_SKIP, 0},
    {"jump", 64, E_JUMP, 0},
    {"log", 55, E_TEXT, 0},
    {"drop", 51, E_TEXT, 0},
    {"dropq", 52, E_TEXT, 0},
    {"setdrop", 53, E_TEXT, 0},
    {"clrdrop", 54, E_ZERO, 0},
    {"startcount", 49, E_STARTCOUNT, 0},
    {"counter", 69, E_COUNTER, 0},
    {"pg", 33, E_PG, 0},
    {"pgnone", 37, E_CONST, 0},
    {"pgany", 165, E_CONST, 0},
    {"pgall", 37, E_CONST, 255},
    {"pgnotall", 165, E_CONST, 255},
    {"call", 63, E_CALL, 0},
    {"lex", 67, E_LEX, 0},
    {"lexregion", 68, E_LEXREGION, 0},
    {"modinsert", 70, E_MODINSERT, 0},
    {"strset", 82, E_STRSET, 0},
    {"strsubstr", 85, E_STRSET, 0},
    {"strload", 76, E_STRLOAD, 0},
    {"copy", 46, E_COPY, 0},
    {"drule_alloc", 87, E_DRULE_ALLOC, 0},
    {"drule_incoming", 96, E_DRULE_INCOMING, 0},
    {"drule_proto", 94, E_DRULE_PROTO, 0},
    {"packet_ip_header_lex", 109, E_HEADER_LEX, 0},
    {"packet_transport_header_lex", 108, E_HEADER_LEX, 0},
    {"dump", 113, E_TEXT, 0},
    {"signal", 111, E_SIGNAL, 0},
    {"replace", 42, E_EDIT, 0},
    {"insert", 44, E_EDIT, 0},
    {"fill", 43, E_FILL, 0},
    {"delete", 45, E_FILL, 0},
    {"tokcmp", 0, E_TOKCMP, 0},
};

const Mnemonic *find_mnemonic(std::string_view name)
{
    // Built once on the first call. It holds pointers into kMnemonics, ordered by strcmp so binary
    // search can find names without copying the table.
    static const std::vector<const Mnemonic *> sorted = [] {
        std::vector<const Mnemonic *> v;
        for (const Mnemonic &m : kMnemonics)
            v.push_back(&m);
        std::sort(v.begin(), v.end(),
                  [](const Mnemonic *a, const Mnemonic *b) { return strcmp(a->name, b->name) < 0; });
        return v;
    }();
    // The string_view ordering agrees with the strcmp ordering used for the sort, which
    // lower_bound needs to land on the right entry.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                               [](const Mnemonic *m, std::string_view n) { return std::string_view(m->name) < n; });
    // lower_bound only gives the first name not less than the key, so equality is checked to
    // reject near misses such as "loa".
    return it != sorted.end() && (*it)->name == name ? *it : nullptr;
}

// Operand kinds of the table instructions.
enum { K_TREG = 1, K_REG = 2, K_TEXT = 4, K_NUM = 8 };

struct TableRow {
    const char *name;
    uint16_t op;
    // Exact operand count required; table_instruction rejects any other count.
    int nargs;
    // Per operand, the bitmask of K_* kinds accepted.
    int mask[3];
};
// The row index is registered in the parse map by kzx_asm_setup. instruction() looks these names
// up before kMnemonics, so they take precedence.
const TableRow kParseTab[] = {
    {"table_set", 116, 3, {K_TREG, K_REG | K_TEXT, K_REG | K_NUM}},
    {"table_get", 115, 3, {K_TREG, K_REG | K_TEXT, K_REG}},
    {"table_find", 117, 3, {K_TREG, K_REG | K_TEXT, K_TREG}},
    {"table_first", 118, 3, {K_TREG, K_TREG, K_REG}},
    {"table_next", 119, 3, {K_TREG, K_TREG, K_REG}},
    {"packet_debug", 110, 1, {K_REG | K_NUM, 0, 0}},
};

// ---- lines and operands ----

constexpr int kMaxOperands = 16;

struct Operand {
    std::string text; // as written; a quoted text without its quotes
    bool quoted = false;
    // Set by decode so the register lookup, and its error messages, run once per operand.
    bool decoded = false;
    // K_NUM until decoded.
    int kind = K_NUM;
    uint32_t value = 0;
};

// The cast keeps isspace defined for bytes above 127 when char is signed.
bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The operand's kind and value, decoded once (a bad register is reported once).
const Operand &decode(pinfo *p, Operand &o)
{
    if (o.decoded)
        return o;
    o.decoded = true;
    if (o.quoted) {
        o.kind = K_TEXT;
        // A quoted operand is text; its value is its numeric reading if any, so "\"12\"" gives 12
        // and non-numeric text gives 0.
        o.value = static_cast<uint32_t>(strtoul(o.text.c_str(), nullptr, 0));
        return o;
    }
    uint32_t n = 0;
    int r = kzx_register(p, o.text.c_str(), &n);
    if (r == KZX_REG) {
        o.kind = K_REG;
        o.value = n;
    } else if (r == KZX_TABLE_REG) {
        o.kind = K_TREG;
        o.value = n;
    } else {
        o.kind = K_NUM;
        // Base 0 accepts hex and octal prefixes, so "0x10" gives 16 and "010" gives 8; an
        // unparsable word gives 0.
        o.value = static_cast<uint32_t>(strtoul(o.text.c_str(), nullptr, 0));
    }
    return o;
}

// Counts table registers as registers too.
bool is_reg(pinfo *p, Operand &o) { return decode(p, o).kind & (K_REG | K_TREG); }

// The filter being defined (its record sits at fltdef.n until it ends), if any.
kzx_fltdef *open_filter(pinfo *p)
{
    // While a filter is being defined its record is the slot one past the committed count, so that
    // slot is returned only in PS_FILTER state and only while it lies within capacity.
    return p->state == PS_FILTER && p->fltdef.v && p->fltdef.n < p->fltdef.cap ? &p->fltdef[p->fltdef.n] : nullptr;
}

struct Line {
    std::string mnemonic;
    // Set when the mnemonic was written with a leading '!'; instruction() then flips bit 0x80 of
    // the opcode.
    bool negate = false;
    std::vector<Operand> ops;
};

// Splits one line into the mnemonic and at most 16 operands.
bool tokenize(pinfo *p, const std::string &line, Line *out)
{
    size_t i = 0, n = line.size();
    bool first = true;
    while (true) {
        while (i < n && is_space(line[i]))
            i++;
        if (i >= n)
            break;
        Operand o;
        if (line[i] == '"') {
            o.quoted = true;
            size_t j = i + 1;
            // A backslash skips the next character so an escaped quote does not end the operand;
            // the escapes stay in the text for later processing.
            while (j < n && line[j] != '"') {
                if (line[j] == '\\' && j + 1 < n)
                    j++;
                j++;
            }
            o.text = line.substr(i + 1, j - i - 1);
            // An unterminated quote takes the rest of the line.
            i = j < n ? j + 1 : n;
        } else {
            size_t j = i;
            while (j < n && !is_space(line[j]))
                j++;
            o.text = line.substr(i, j - i);
            i = j;
        }
        if (first) {
            first = false;
            out->mnemonic = o.text;
            // Only an unquoted leading '!' negates, so "!eq" becomes mnemonic "eq" with negate
            // set.
            if (!o.quoted && !out->mnemonic.empty() && out->mnemonic[0] == '!') {
                out->negate = true;
                out->mnemonic.erase(0, 1);
            }
            continue;
        }
        // The 17th operand triggers the error and the rest of the line is discarded, but the
        // instruction is still assembled from the first 16.
        if (static_cast<int>(out->ops.size()) == kMaxOperands) {
            errf(p, "cmd too long in one line");
            break;
        }
        out->ops.push_back(std::move(o));
    }
    // False only for a blank line, so no instruction slot is used for it.
    return !first;
}

// ---- instructions ----

void table_instruction(pinfo *p, const TableRow &row, Line &l)
{
    // Zeroed, so a rejected line still appends one all-zero instruction and keeps one slot per
    // assembled line.
    kzx_subop ins {};
    int nops = static_cast<int>(l.ops.size());
    bool ok = true;
    if (nops != row.nargs) {
        errf(p, "incorrect %d args for %s (requires %d)", nops, row.name, row.nargs);
        ok = false;
    } else {
        for (int i = 0; i < nops; i++)
            if (!(decode(p, l.ops[i]).kind & row.mask[i])) {
                errf(p, "invalid arg %d type for %s", i, row.name);
                ok = false;
            }
        // The first operand must be a register even when its mask allows a number, so
        // "packet_debug 5" passes the mask check but fails here.
        if (ok && !is_reg(p, l.ops[0])) {
            errf(p, "dst not reg");
            ok = false;
        }
    }
    if (ok) {
        ins.op = row.op;
        // The low four bits of flags hold the destination register number (0 to 15).
        ins.flags = static_cast<uint8_t>(l.ops[0].value & 15);
        // Text operands are stored in the string pool and replaced by their pool offset. Only
        // plain registers set the register bit (0x10 for s, 0x20 for t); table registers put their
        // number in the field without a flag.
        auto value = [&](Operand &o, uint8_t regflag, uint32_t *field) {
            if (o.kind == K_TEXT)
                *field = static_cast<uint32_t>(addstr_nt(&p->pool, o.text.c_str()));
            else
                *field = o.value;
            if (o.kind == K_REG)
                ins.flags |= regflag;
        };
        if (nops > 1)
            value(l.ops[1], 0x10, &ins.s);
        if (nops > 2)
            value(l.ops[2], 0x20, &ins.t);
    }
    *p->ops.add() = ins;
}

// Type number of a type name, or -1.
int type_number(pinfo *p, const Operand *o) { return o ? smap_find(&p->type_names, o->text.c_str()) : -1; }

// "startcount": the next counter number of the rule's tag.
void allocate_counter(pinfo *p)
{
    // An out-of-range current tag falls back to tag 0.
    int tag = p->cur_tag >= 0 && p->cur_tag < KZX_NTAGS ? p->cur_tag : 0;
    kzx_tagblock &tb = p->tags[tag];
    // Counters are numbered from 1 within each tag.
    int n = ++tb.ncounters;
    // A rule with trail 0 records its own counter number. Otherwise the new number must directly
    // follow the counter already recorded for the rule.
    if (p->cur_rule.trail == 0)
        p->cur_rule.counter = static_cast<uint16_t>(n);
    else if (n != p->cur_rule.counter + 1)
        errf(p, "internal error on suffix counter");
    // Over the limit the increment is undone, so the tag's count stays at 8190.
    if (n > 8190) {
        tb.ncounters--;
        errf(p, "too many counters");
    }
    p->counter_expected = true;
}

void instruction(pinfo *p, Line &l)
{
    kzx_asm_state &as = p->as;
    // Table instructions bypass the generic decoding entirely. The bound check keeps a stray map
    // entry from indexing past kParseTab.
    int row = smap_find(&as.parsemap, l.mnemonic.c_str());
    if (row >= 0 && row < static_cast<int>(sizeof kParseTab / sizeof kParseTab[0])) {
        table_instruction(p, kParseTab[row], l);
        return;
    }
    // The position this instruction will take, used by "jump" to turn a relative distance into an
    // absolute index.
    const int index = p->ops.n;
    kzx_subop ins {};
    const Mnemonic *m = find_mnemonic(l.mnemonic);
    bool edit = m && (m->enc == E_EDIT || m->enc == E_FILL || m->enc == E_TOKCMP);
    // Edit mnemonics (replace, insert, fill, delete, tokcmp) are treated as unknown inside a sub.
    if (!m || (edit && p->depth != 0)) {
        errf(p, "unrecognised instruction");
        *p->ops.add() = ins;
        return;
    }

    // Generic decoding.
    int nops = static_cast<int>(l.ops.size());
    Operand *o0 = nops > 0 ? &l.ops[0] : nullptr;
    Operand *o1 = nops > 1 ? &l.ops[1] : nullptr;
    Operand *o2 = nops > 2 ? &l.ops[2] : nullptr;
    int src_i = 0;
    uint32_t d = 0;
    // A leading register is the destination, and the source becomes the next operand if there is
    // one. For example "add r1 5" gives d = 1 and s = 5, while "add r1" gives d = 1 with source r1
    // itself (s = 1, flag 0x10).
    if (o0 && is_reg(p, *o0)) {
        d = o0->value;
        if (nops >= 2)
            src_i = 1;
    }
    Operand *src = nops > src_i ? &l.ops[src_i] : nullptr;
    uint8_t flags = 0;
    uint32_t s = 0, t = 0;
    if (src) {
        if (is_reg(p, *src))
            flags |= 0x10;
        s = src->value;
    }
    // These always describe the second operand, whatever the source turned out to be; several
    // encodings read it directly.
    uint32_t v1 = o1 ? decode(p, *o1).value : 0;
    bool r1 = o1 && is_reg(p, *o1);
    uint16_t op = m->op;
    bool nop = false;
    auto text_of = [](const Operand *o) { return o ? o->text.c_str() : ""; };
    // Used by encodings that replace s with something other than a register number.
    auto clear_reg = [&] { flags &= static_cast<uint8_t>(~0x10u); };

    switch (m->enc) {
    case E_GENERIC: break;
    // Forces the destination register field to 0 whatever operand was written.
    case E_STATE: d = 0; break;
    case E_LOADLE:
    case E_LOADBE: {
        bool le = m->enc == E_LOADLE;
        // Here s is the size operand, which picks the opcode: "loadle r1 4" becomes LOAD4LE (27).
        // Any other size is reported and leaves op 0.
        if (s == 2)
            op = le ? 25 : 24;
        else if (s == 4)
            op = le ? 27 : 26;
        else
            errf(p, "invalid load size");
        clear_reg();
        s = 0;
        // With three operands the operand after the size is the offset; it replaces s and may be a
        // register, as in "loadle r1 2 r3".
        if (nops == 3 && src_i + 1 < nops) {
            Operand &off = l.ops[src_i + 1];
            s = decode(p, off).value;
            if (is_reg(p, off))
                flags |= 0x10;
        }
        break;
    }
    case E_LOADVAR: {
        clear_reg();
        const char *name = text_of(o1);
        int idx = smap_find(&p->conn_vars, name);
        int type = smap_find(&p->conn_var_types, name);
        std::string scoped;
        if ((idx < 0 || type < 0) && p->depth == 0) {
            kzx_fltdef *f = open_filter(p);
            // At the top level an unknown name is retried with the open filter's id as a prefix,
            // e.g. "3:x" for variable x in filter 3, or "0:x" when no filter is open.
            scoped = std::to_string(f ? f->id : 0) + ":" + name;
            idx = smap_find(&p->conn_vars, scoped.c_str());
            type = smap_find(&p->conn_var_types, scoped.c_str());
        }
        if (idx < 0 || type < 0)
            errf(p, "undefined variable name %s", name);
        else
            s = (static_cast<uint32_t>(type) << 16) | (static_cast<uint32_t>(idx) & 0xffff);
        break;
    }
    case E_GVAR: {
        clear_reg();
        int idx = smap_find(&p->global_vars, text_of(o1));
        if (idx < 0) {
            errf(p, "undefined variable name %s", text_of(o1));
            // An unknown global leaves an all-ones index in the instruction after the error.
            s = 0xffffffffu;
        } else {
            s = static_cast<uint32_t>(idx);
        }
        break;
    }
    case E_TAG:
        clear_reg();
        // The tag may be a number or a declared or built-in tag name.
        s = src ? static_cast<uint32_t>(kzx_tag_value(p, src->text.c_str())) : 0;
        break;
    case E_FLUSH:
        if (src && !is_reg(p, *src))
            s = static_cast<uint32_t>(strtol(src->text.c_str(), nullptr, 0));
        break;
    case E_BREAK:
    case E_ZERO:
        clear_reg();
        s = 0;
        break;
    case E_SKIP:
        // A zero count becomes the register form reading register d, so "skip" with no operand
        // reads r0.
        if (s == 0) {
            flags |= 0x10;
            s = d;
        }
        break;
    case E_JUMP: {
        clear_reg();
        auto dist = static_cast<int32_t>(s);
        if (dist < 1)
            notef(p, "invalid non forward jump");
        // Relative to this instruction: at index 10, "jump 3" targets 13. A non-positive distance
        // only draws a note, but the target is still recorded.
        s = static_cast<uint32_t>(index) + static_cast<uint32_t>(dist);
        if (s > p->max_jump)
            p->max_jump = s;
        break;
    }
    case E_TEXT:
        clear_reg();
        // The first operand's text goes to the string pool, and s is its offset.
        s = static_cast<uint32_t>(addstr_nt(&p->pool, text_of(o0)));
        break;
    case E_STARTCOUNT:
        // Same zero-count rule as skip: the count then comes from register d.
        if (s == 0) {
            flags |= 0x10;
            s = d;
        }
        // Only top-level rule code outside event rules may start a counter. Doing so sets rule
        // flag 2 and takes the next counter of the tag.
        if (p->depth != 0 || (p->code_flags & KZX_CF_EVENT)) {
            errf(p, "cannot use startcount in sub");
        } else {
            p->cur_rule.flags |= 2;
            allocate_counter(p);
        }
        break;
    case E_COUNTER:
        clear_reg();
        s = o0 ? static_cast<uint32_t>(strtoul(o0->text.c_str(), nullptr, 0)) : 0;
        break;
    case E_PG:
        clear_reg();
        if (p->depth != 0) {
            errf(p, "can't use 'pg' in sub, use explicit pgset instead");
        } else {
            kzx_fltdef *f = open_filter(p);
            // Each "pg" in a filter takes that filter's next pg number, starting at 1; with no
            // open filter it gets 0.
            s = f ? ++f->pgcount : 0;
            p->cur_rule.flags |= 0x10;
        }
        break;
    case E_CONST:
        clear_reg();
        // pgall and pgnotall carry 255, pgnone and pgany 0.
        s = m->arg;
        break;
    case E_CALL: {
        clear_reg();
        int entry = smap_find(&p->subs, text_of(o0));
        if (entry < 0) {
            errf(p, "sub name not found");
            // Unknown sub names leave an all-ones entry after the error.
            s = 0xffffffffu;
        } else {
            s = static_cast<uint32_t>(entry);
        }
        break;
    }
    case E_LEX:
    case E_LEXREGION:
    case E_HEADER_LEX: {
        clear_reg();
        int type = type_number(p, o0);
        if (type < 0) {
            errf(p, "lex type not defined");
            // An undefined type turns lex and lexregion into all-zero instructions, but the
            // header-lex forms are still emitted with their generic operand value.
            nop = m->enc != E_HEADER_LEX;
        } else {
            s = static_cast<uint32_t>(type);
        }
        break;
    }
    case E_MODINSERT: {
        static const char *const kModules[] = {"scan", "lex", "base64", "uri", "zed"};
        clear_reg();
        // The operand after the module or type name is a number in s, e.g. "modinsert base64 4"
        // gives d = 3 and s = 4.
        s = src_i + 1 < nops ? static_cast<uint32_t>(strtoul(l.ops[src_i + 1].text.c_str(), nullptr, 0)) : 0;
        t = 0;
        int module = 0;
        // Module names map to 1 to 5 and are checked first, so a type with a module's name is
        // never used.
        for (int i = 0; i < 5 && src; i++)
            if (src->text == kModules[i])
                module = i + 1;
        int type = module ? -1 : type_number(p, o0);
        if (module) {
            d = static_cast<uint32_t>(module);
        } else if (type >= 0) {
            // A type name reuses d = 2, the same value as the "lex" module, and puts the type
            // number in t.
            d = 2;
            t = static_cast<uint32_t>(type);
        } else {
            errf(p, "unrecognised module/type name");
        }
        break;
    }
    case E_STRSET:
        clear_reg();
        // Second operand in the bits above 8, third in the low byte: "strset r1 2 5" gives s =
        // 0x205.
        s = (v1 << 8) | (o2 ? decode(p, *o2).value : 0);
        break;
    case E_STRLOAD:
        clear_reg();
        // The text goes through escape and hexpipe processing; a failed string yields an all-ones
        // offset.
        s = static_cast<uint32_t>(addprocstr(p, text_of(o1)));
        break;
    case E_COPY:
        // The low half is a signed 16-bit value, kept to its 16 bits so that it does not
        // overwrite the high half.
        clear_reg();
        // For "copy r1 -2 4": -2 reads as 0xfffffffe, keeps 0xfffe, and s = 0x4fffe.
        s = ((o2 ? decode(p, *o2).value : 0) << 16) | (v1 & 0xffffu);
        break;
    case E_DRULE_ALLOC:
        clear_reg();
        // A virtual port reference; kzx_asm_fixup replaces it with the mapped value.
        s = kzx_dynport_ref(p, text_of(o0));
        break;
    case E_DRULE_INCOMING:
        clear_reg();
        s = static_cast<uint32_t>(boolattr(text_of(src)));
        break;
    case E_DRULE_PROTO:
        // "tcp" and "udp" become IP protocol numbers 6 and 17. Any other operand keeps the generic
        // value, so a register operand is read at run time.
        if (o0 && (o0->text == "tcp" || o0->text == "udp")) {
            clear_reg();
            s = o0->text == "tcp" ? 6 : 17;
        }
        break;
    case E_SIGNAL: {
        clear_reg();
        // Reported, but the event is still looked up and encoded.
        if (p->code_flags & KZX_CF_EVENT)
            errf(p, "cannot signal another event from inside an event rule");
        int ev = smap_find(&p->event_names, text_of(o0));
        if (ev < 0)
            errf(p, "event name '%s' not defined", text_of(o0));
        else
            s = static_cast<uint32_t>(ev);
        break;
    }
    case E_EDIT: {
        int off = addprocstr(p, text_of(o0));
        uint32_t low = 0;
        if (off >= 0) {
            kzx_fltdef *f = open_filter(p);
            // The edit string must start within 255 bytes of the open filter's pool start. For
            // poolsize 1000 and offset 1040, rel is 40, and "replace \"ab\" 3" gives s = 0x30028.
            int64_t rel = static_cast<int64_t>(off) - (f ? f->poolsize : 0);
            if (rel < 0 || rel > 255)
                errf(p, "per filter string data limit exceeded");
            // Out of range is reported but still encoded, truncated to 16 bits.
            low = static_cast<uint32_t>(rel) & 0xffffu;
        }
        s = (v1 << 16) | low;
        // The register flag describes only the second operand (the high half), not the edit
        // string.
        flags = static_cast<uint8_t>((flags & ~0x10u) | (r1 ? 0x10u : 0u));
        break;
    }
    case E_FILL:
        // The low half (the source) is a signed 16-bit value, kept to its 16 bits.
        s = (v1 << 16) | (s & 0xffffu);
        flags = static_cast<uint8_t>((flags & ~0x10u) | (r1 ? 0x10u : 0u));
        break;
    case E_TOKCMP: nop = true; break;
    }

    if (!nop) {
        // Final checks: the parse state, the negation, the opcode table.
        int base = op & ~0x80;
        // opbar holds one bit per parse state and is indexed by the opcode without its negation
        // bit, so "!x" is barred exactly where "x" is. States outside the range skip this check.
        if (base < 256 && p->state >= 0 && p->state < PS_NSTATES && (as.opbar[base] & (1u << p->state))) {
            errf(p, "instruction not allowed in this context");
            nop = true;
        } else {
            // Negation is applied after the context check: "!eq" becomes 2 ^ 0x80 = 130, and
            // "!pgcntne" turns 165 back into 37.
            if (l.negate)
                op ^= 0x80;
            if (op >= 256 || !as.opcheck[op]) {
                errf(p, "internal op table check failed, instruction %s", l.mnemonic.c_str());
                nop = true;
            }
        }
    }
    if (nop) {
        *p->ops.add() = kzx_subop {};
        return;
    }
    ins.op = op;
    // Bits 0x10 and 0x20 mark s and t as registers; the low four bits carry the destination
    // register.
    ins.flags = static_cast<uint8_t>((flags & 0x30) | (d & 15));
    ins.s = s;
    ins.t = t;
    *p->ops.add() = ins;
    // A lexregion line emits two more instructions, CLOSE (58) and MODREMOVE (71) with argument 1,
    // so it occupies three slots that jump distances must count.
    if (m->enc == E_LEXREGION) {
        kzx_add_op(p, 58);
        kzx_add_op(p, 71, 1);
    }
}

// Assembles the text: lines at newlines and at ";" outside quotes, "#" comments.
void assemble(pinfo *p, const std::string &text)
{
    size_t i = 0, n = text.size();
    while (i < n) {
        std::string line;
        bool quoted = false, comment = false;
        for (; i < n; i++) {
            char c = text[i];
            // Inside quotes a backslash pair is copied whole, and newlines, ';' and '#' do not
            // split or start a comment.
            if (quoted) {
                line += c;
                if (c == '\\' && i + 1 < n)
                    line += text[++i];
                else if (c == '"')
                    quoted = false;
                continue;
            }
            // A newline or ';' ends the line even inside a comment.
            if (c == '\n' || c == ';') {
                i++;
                break;
            }
            // A comment drops everything up to the line end, including quote characters.
            if (comment)
                continue;
            if (c == '#') {
                comment = true;
                continue;
            }
            if (c == '"')
                quoted = true;
            line += c;
        }
        Line l;
        // An open quote means the scan ran to the end of the text. The line is only noted and is
        // still tokenised and assembled.
        if (quoted) {
            // The line runs to the end of the text; its final line break is not part of it.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            size_t b = line.find_first_not_of(" \t\r\n\f\v");
            notef(p, "missing end quote on cmd %s", b == std::string::npos ? "" : line.c_str() + b);
        }
        if (tokenize(p, line, &l))
            instruction(p, l);
    }
}

// ---- pragmas ----

void pragma(pinfo *p, const std::string &line)
{
    kzx_asm_state &as = p->as;
    const char *s = line.c_str();
    char name[40] = {0};
    char word[40] = {0};
    long n = 0;
    int end = -1;
    // The form declare_tag(n, "name"). The name stops at a quote or parenthesis, and %n is set
    // only if the closing ")" matched.
    if (sscanf(s, " #pragma declare_tag(%ld, \"%32[^\")]\")%n", &n, name, &end) == 2 && end >= 0) {
        if (n < 0 || n > 15) {
            errf(p, "invalid tag value");
            // An out-of-range value is reported and the name is then stored at tag 1.
            n = 1;
        }
        std::string &slot = as.tag_names[n];
        // Repeating the same name for the same number is accepted silently.
        if (!slot.empty() && slot != name)
            errf(p, "tag name already defined");
        slot = name;
        return;
    }
    if (sscanf(s, " #pragma declare_tag%32s", word) == 1) {
        errf(p, "syntax error in declare_tag pragma");
        return;
    }
    end = -1;
    // The scanset stops only at ')', so the name keeps its closing quote until the next step
    // strips it.
    if (sscanf(s, " #pragma use_tag(\"%32[^)])%n", name, &end) == 1 && end >= 0) {
        size_t len = strlen(name);
        if (len && name[len - 1] == '"')
            name[len - 1] = '\0';
        // An empty name selects tag 0.
        p->pragma_tag = name[0] ? kzx_tag_value(p, name) : 0;
        return;
    }
    if (sscanf(s, " #pragma use_tag%32s", word) == 1) {
        errf(p, "syntax error in use_tag pragma");
        return;
    }
    end = -1;
    if (sscanf(s, " #pragma tag(%ld)%n", &n, &end) == 1 && end >= 0) {
        if (n < 0 || n > 15) {
            errf(p, "tag out of range");
            n = 0;
        }
        p->pragma_tag = static_cast<int>(n);
        return;
    }
    if (sscanf(s, " #pragma tag%32s", word) == 1) {
        errf(p, "syntax error in tag pragma");
        return;
    }
    if (kzx_debug)
        (void)fprintf(p->opt.err, "note: unrecognised pragma %s\n", s);
}

// Outside code: only pragma lines, comments and whitespace belong here.
void scan_pragmas(pinfo *p, const std::string &text)
{
    bool spurious = false;
    size_t i = 0, n = text.size();
    while (i < n) {
        size_t eol = text.find('\n', i);
        if (eol == std::string::npos)
            eol = n;
        size_t b = i;
        while (b < eol && is_space(text[b]))
            b++;
        if (b < eol) {
            if (text.compare(b, 7, "#pragma") == 0)
                pragma(p, text.substr(b, eol - b));
            else if (text[b] != '#')
                spurious = true;
        }
        i = eol + 1;
    }
    if (spurious)
        notef(p, "spurious non comment text between elements");
}

} // namespace

int kzx_register(pinfo *p, const char *token, uint32_t *number)
{
    char c = token[0];
    // A register is b, r, c or t followed by a digit, so words like "tcp" or "0x10" are not
    // registers.
    if ((c != 'b' && c != 'r' && c != 'c' && c != 't') || !isdigit(static_cast<unsigned char>(token[1])))
        return KZX_NOT_REG;
    uint32_t n = static_cast<uint32_t>(token[1] - '0');
    bool bad = true;
    // Only one digit is allowed: "r12" is an error, and so is "r8" since the digit must be at most
    // 7.
    if (token[2] != '\0' && !is_space(token[2]))
        errf(p, "invalid register %s", token);
    else if (n > 7)
        errf(p, "invalid register");
    else
        bad = false;
    if (bad)
        *number = 0;
    else
        *number = c == 'c' ? n + 8 : n;
    // A malformed register still counts as a register, numbered 0, after the error.
    return c == 't' ? KZX_TABLE_REG : KZX_REG;
}

int kzx_tag_value(pinfo *p, const char *text)
{
    const char *s = text;
    // A leading '#' forces the numeric form, so "#3" is tag 3 while "#bwd" is invalid.
    bool hash = *s == '#';
    if (hash)
        s++;
    if (isdigit(static_cast<unsigned char>(*s))) {
        unsigned long n = strtoul(s, nullptr, 0);
        if (n >= KZX_NTAGS) {
            errf(p, "tag out of range");
            return 0;
        }
        return static_cast<int>(n);
    }
    if (!hash)
        for (int t = 0; t < KZX_NTAGS; t++)
            if (!p->as.tag_names[t].empty() && strcasecmp(p->as.tag_names[t].c_str(), text) == 0)
                return t;
    errf(p, "invalid tag name");
    return 0;
}

int addprocstr(pinfo *p, const char *text)
{
    // The result is a length byte followed by the content, added to the pool as raw bytes; the
    // return value is its pool offset, or -1 on any error.
    std::string out(1, '\0'); // the length byte, filled at the end
    const char *s = text;
    while (*s) {
        char c = *s++;
        if (c == '\\') {
            if (!*s) {
                errf(p, "missing escape char");
                return -1;
            }
            char e = *s++;
            switch (e) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case '|':
            case '"':
            case '\\': out += e; break;
            case 'x': {
                if (!s[0] || !s[1]) {
                    errf(p, "missing hex byte");
                    return -1;
                }
                // \x takes exactly two hex digits.
                int hi = kzx_hexval(s[0]), lo = kzx_hexval(s[1]);
                if (hi < 0 || lo < 0) {
                    errf(p, "invalid hex byte");
                    return -1;
                }
                out += static_cast<char>(hi << 4 | lo);
                s += 2;
                break;
            }
            default: errf(p, "unrecognised escape char"); return -1;
            }
        } else if (c == '|') {
            // Between pipes, hex digit pairs become bytes, and spaces and dashes are ignored.
            // "a|01-02|" yields content 'a', 0x01, 0x02 with length byte 3. An odd digit count is
            // a parse error.
            int high = -1;
            for (;;) {
                if (!*s) {
                    errf(p, "unterminated hexpipe");
                    return -1;
                }
                char h = *s++;
                if (h == '|') {
                    if (high >= 0) {
                        errf(p, "parse error in hexpipe");
                        return -1;
                    }
                    break;
                }
                if (h == ' ' || h == '-')
                    continue;
                int v = kzx_hexval(h);
                if (v < 0) {
                    errf(p, "parse error in hexpipe");
                    return -1;
                }
                if (high < 0) {
                    high = v;
                } else {
                    out += static_cast<char>(high << 4 | v);
                    high = -1;
                    // Stops early so the length check below can report the overflow.
                    if (out.size() > 256)
                        break;
                }
            }
        } else {
            out += c;
        }
        if (out.size() > 256) { // 256 bytes or more after the length byte
            errf(p, "edit string too long");
            return -1;
        }
    }
    // The length checks keep the content at 255 bytes or fewer, so it fits the byte.
    out[0] = static_cast<char>(out.size() - 1);
    return addstrn(&p->pool, out.data(), out.size());
}

// Expat character-data handler. Text may arrive in pieces, so it is buffered and processed only
// when a piece ends with a newline; a trailing partial line waits for more text or a later
// processTextData call.
void XMLCALL text(void *user, const XML_Char *s, int len)
{
    auto *p = static_cast<pinfo *>(user);
    if (len <= 0)
        return;
    p->as.pending.append(s, static_cast<size_t>(len));
    if (s[len - 1] == '\n')
        processTextData(p);
}

void processTextData(pinfo *p)
{
    if (p->as.pending.empty())
        return;
    std::string text;
    // The buffer is emptied before processing, so text is never processed twice.
    text.swap(p->as.pending);
    if (p->depth != 0 || (p->code_flags & KZX_CF_RULE))
        assemble(p, text);
    else
        scan_pragmas(p, text);
}

void kzx_asm_setup(pinfo *p)
{
    kzx_asm_state &as = p->as;
    memset(as.opcheck, 0, sizeof as.opcheck);
    memset(as.opbar, 0, sizeof as.opbar);
    for (const OpName &e : kOpInitTab) {
        // opcheck entries are limited to codes 0 to 248. Out-of-range and repeated entries are
        // reported and skipped.
        if (e.code < 0 || e.code >= 249) {
            errf(p, "internal error in optable, invalid op");
            continue;
        }
        if (as.opcheck[e.code]) {
            errf(p, "internal error in optable, repeat entry");
            continue;
        }
        as.opcheck[e.code] = 1;
    }
    for (int code : kRuleOnly)
        as.opbar[code] = static_cast<uint8_t>(0xff & ~(1u << PS_FILTER));
    for (size_t i = 0; i < sizeof kParseTab / sizeof kParseTab[0]; i++)
        if (smap_add(&as.parsemap, kParseTab[i].name, static_cast<int>(i)) == -2)
            errf(p, "out of memory");
    static const char *const kBuiltinTags[] = {"", "bwd", "uri", "uriquery", "setcount"};
    for (int t = 0; t < KZX_NTAGS; t++)
        as.tag_names[t] = t < 5 ? kBuiltinTags[t] : "";
}

void kzx_asm_fixup(pinfo *p)
{
    // The mapped value of the most recent drule_alloc, 0 before any.
    uint32_t last = 0;
    for (int i = 0; i < p->ops.n; i++) {
        kzx_subop &o = p->ops[i];
        // Runs once over the finished array in order. Each DRULE_ALLOC's virtual port is replaced
        // by its mapped value, and each DRULE_ADD takes the value of the nearest preceding
        // DRULE_ALLOC.
        if (o.op == 87) {
            uint32_t kzm = 0;
            // An unmapped port draws only a note and stores 0.
            if (!kzx_dynport_kzm(p, o.s, &kzm))
                notef(p, "could not map virtual port %d", static_cast<int>(o.s));
            o.s = kzm;
            last = kzm;
        } else if (o.op == 97) {
            o.s = last;
        } else if (o.op == 66) {
            int target = imap_find(&p->code_labels, static_cast<int>(o.s));
            if (target < 0) {
                errf(p, "internal symbol fixup error");
            } else {
                o.op = 64;
                o.s = static_cast<uint32_t>(target);
            }
        }
        // Every final opcode, including rewritten ones, must have an opcheck entry.
        if (o.op >= 256 || !p->as.opcheck[o.op])
            errf(p, "internal consistency error on opcode %d\n", o.op);
    }
}

// Undoes kzx_asm_setup's tables and parse-map entries; tag names are left as they are.
void kzx_asm_cleanup(pinfo *p)
{
    kzx_asm_state &as = p->as;
    memset(as.opcheck, 0, sizeof as.opcheck);
    memset(as.opbar, 0, sizeof as.opbar);
    for (const TableRow &row : kParseTab)
        (void)smap_del(&as.parsemap, row.name);
}
