// Bit-parallel regular expressions (see bpstring.h).
#include "bpstring.h"

#include <cstring>

namespace {

// True for the thirteen letters that name a class: a d w s p c and ".", plus the upper-case
// complements of the six letters; "." has no upper-case form.
bool is_class_letter(int c)
{
    switch (c) {
    case 'a':
    case 'd':
    case 'w':
    case 's':
    case 'p':
    case 'c':
    case '.':
    case 'A':
    case 'D':
    case 'W':
    case 'S':
    case 'P':
    case 'C': return true;
    default: return false;
    }
}

// 256 members as bytes (a bracket class or one position's set).
struct byteset {
    // Indexed by byte value; bpreg_compile reuses one instance for every position, so it is
    // cleared before each fill.
    bool m[256];
};

// What one escape stands for: a byte or a class letter.
struct escaped {
    // False when the escape is cut off or unknown; the other fields are then 0.
    bool ok;
    bool is_class;
    int value; // the byte, or the class letter
};

// The escape after a backslash at *s (the backslash already consumed).
escaped read_escape(const uint8_t *&s, const uint8_t *e)
{
    // A backslash as the last byte of the text is an error.
    if (s == e)
        return {false, false, 0};
    int d = *s++;
    switch (d) {
    case 'r': return {true, false, 13};
    case 'n': return {true, false, 10};
    case '|':
    case '"':
    case '\\':
    case '?':
    case '*':
    case '+':
    case '[':
    case '^':
    case '-':
    case ']': return {true, false, d};
    // Exactly two hex digits must follow, so "\x41" gives 4 * 16 + 1 = 65; on failure s stays just
    // past the x.
    case 'x': {
        if (e - s < 2)
            return {false, false, 0};
        int hi = kzx_hexval(s[0]);
        int lo = kzx_hexval(s[1]);
        if (hi < 0 || lo < 0)
            return {false, false, 0};
        s += 2;
        return {true, false, hi * 16 + lo};
    }
    // Any other byte after a backslash is an error rather than itself. Note that "\." is a class
    // (every byte), while an unescaped "." is an ordinary byte.
    default:
        if (is_class_letter(d))
            return {true, true, d};
        return {false, false, 0};
    }
}

} // namespace

bool bpreg_member(int letter, int b)
{
    // Only ASCII letters and digits count, so bytes 128-255 belong to none of a d w s p and fall
    // into every upper-case complement.
    bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    bool digit = b >= '0' && b <= '9';
    switch (letter) {
    case '.': return true;
    case 'a': return alpha;
    case 'd': return digit;
    case 'w': return alpha || digit;
    case 's': return b == 9 || b == 10 || b == 13 || b == 32;
    case 'p': return b >= 33 && b <= 126 && !alpha && !digit;
    case 'c': return false;
    case 'A':
    case 'D':
    case 'W':
    case 'S':
    case 'P':
    // An upper-case letter lies 32 below its lower-case one, so "D" of '5' is !member('d', '5') =
    // false, and "C" holds every byte.
    case 'C': return !bpreg_member(letter + 32, b);
    default: return false;
    }
}

bool fillspecial(kzx_bpreg *table, int position, int letter, uint8_t *set)
{
    if (!is_class_letter(letter))
        return false;
    // Bits are only ORed in and never cleared, so repeated calls for one position build a union.
    for (int b = 0; b < 256; b++) {
        if (!bpreg_member(letter, b))
            continue;
        if (set)
            set[b] = 1;
        else
            table->mask[b] |= 1u << position;
    }
    return true;
}

namespace {

// Reads a bracket class after its "[" into set; every item inside (bytes, escapes, "^",
// "-", the closing "]") counts as a token. BPREG_OK or an error.
int read_bracket(const uint8_t *&s, const uint8_t *e, byteset &set, int &ntok)
{
    // The caller's set may still hold the previous position's members, so it is cleared first.
    memset(set.m, 0, sizeof set.m);
    bool negated = false;
    bool have_prev = false;
    int prev = 0;
    for (;;) {
        if (s == e)
            return BPREG_SYNTAX; // not closed
        // Counted before the byte is read, so the closing "]" counts too; ntok carries on the
        // whole expression's count.
        if (++ntok > 255)
            return BPREG_TOKENS;
        int c = *s++;
        if (c == ']')
            break;
        // "^" may stand anywhere in the class, but only once. It breaks a pending range start, so
        // "[a^-c]" fails. The set is inverted only after the closing "]".
        if (c == '^') {
            if (negated)
                return BPREG_SYNTAX;
            negated = true;
            have_prev = false;
            continue;
        }
        if (c == '-') {
            // A range needs a byte before it and a byte after it.
            if (!have_prev || s == e)
                return BPREG_SYNTAX;
            // The upper end of a range is a token of its own.
            if (++ntok > 255)
                return BPREG_TOKENS;
            int hi = *s++;
            if (hi == ']' || hi == '^' || hi == '-')
                return BPREG_SYNTAX;
            if (hi == '\\') {
                escaped x = read_escape(s, e);
                if (!x.ok || x.is_class)
                    return BPREG_SYNTAX;
                hi = x.value;
            }
            // The range is inclusive from prev: "[a-c]" marks 97..99, while "[c-a]" fails. Because
            // have_prev is cleared afterwards, "[a-c-e]" fails too.
            if (hi < prev)
                return BPREG_SYNTAX;
            for (int b = prev; b <= hi; b++)
                set.m[b] = true;
            have_prev = false;
            continue;
        }
        if (c == '\\') {
            escaped x = read_escape(s, e);
            if (!x.ok)
                return BPREG_SYNTAX;
            // A class escape adds its members but cannot start a range.
            if (x.is_class) {
                for (int b = 0; b < 256; b++)
                    set.m[b] = set.m[b] || bpreg_member(x.value, b);
                have_prev = false;
                continue;
            }
            c = x.value;
        }
        set.m[c] = true;
        have_prev = true;
        prev = c;
    }
    // Negation covers everything collected, so "[^a-c]" holds the other 253 bytes and "[^]" holds
    // every byte; "[]" holds none, giving a position that never matches.
    if (negated)
        for (bool &m : set.m)
            m = !m;
    return BPREG_OK;
}

} // namespace

int bpreg_compile(const char *text, size_t length, kzx_bpreg *table)
{
    // Masks and bit fields are only ORed into below, so they must start empty.
    memset(table, 0, sizeof *table);
    const auto *s = reinterpret_cast<const uint8_t *>(text);
    const uint8_t *e = s + length;
    int ntok = 0;
    bool anchored = false;
    // The anchor counts as one token but is not a position.
    if (s < e && *s == '^') {
        anchored = true;
        s++;
        ntok++;
    }
    table->flags = anchored ? 1u : 0u;

    // The kind of the previous token decides where "|" and quantifiers may stand and how the text
    // may end.
    enum { NONE, POSITION, QUANTIFIER, ALTERNATION } last = NONE;
    // Index of the last position, -1 before the first; bit p of mask[b] says the position accepts
    // byte b.
    int p = -1;
    uint32_t optional = 0;
    byteset set;
    while (s < e) {
        if (++ntok > 255)
            return BPREG_TOKENS;
        int c = *s++;
        // position is false for operators; letter is non-zero for a class escape, which fills the
        // masks directly instead of going through set.
        bool position = true;
        int letter = 0; // a class escape
        if (c == '[') {
            int rc = read_bracket(s, e, set, ntok);
            if (rc != BPREG_OK)
                return rc;
        } else if (c == '|' || c == '?' || c == '*' || c == '+') {
            position = false;
        } else {
            if (c == '\\') {
                escaped x = read_escape(s, e);
                if (!x.ok)
                    return BPREG_SYNTAX;
                if (x.is_class)
                    letter = x.value;
                c = x.value;
            }
            // A plain or escaped byte becomes a one-member set, so every non-class position shares
            // the mask loop below.
            if (!letter) {
                memset(set.m, 0, sizeof set.m);
                set.m[c] = true;
            }
        }
        // Nothing may follow the 32nd position, not even a quantifier.
        if (p == 31)
            return BPREG_POSITIONS;
        if (position) {
            p++;
            if (letter)
                fillspecial(table, p, letter, nullptr);
            else
                for (int b = 0; b < 256; b++)
                    if (set.m[b])
                        table->mask[b] |= 1u << p;
            last = POSITION;
        } else if (c == '|') {
            // "|" makes p accepting and p + 1 initial. It is refused in anchored expressions and
            // after anything but a position, so "|a" and "a||b" fail.
            if (last != POSITION || anchored)
                return BPREG_SYNTAX;
            table->accepting |= 1u << p;
            table->initial |= 1u << (p + 1);
            last = ALTERNATION;
        } else {
            // A quantifier needs a position before it.
            if (last != POSITION && last != QUANTIFIER)
                return BPREG_SYNTAX;
            // Quantifiers combine: "a?+" marks the position both optional and repeatable, as "a*"
            // does.
            if (c == '?' || c == '*')
                optional |= 1u << p;
            if (c == '+' || c == '*')
                table->repeatable |= 1u << p;
            last = QUANTIFIER;
        }
    }
    if (last == QUANTIFIER)
        return BPREG_TRAILING_Q;
    if (last == ALTERNATION)
        return BPREG_SYNTAX;
    // Only "" or a lone "^" get here, since an operator before any position has already failed.
    if (p < 0) {
        // An empty expression: an empty table (it never matches).
        memset(table, 0, sizeof *table);
        table->flags = anchored ? 1u : 0u;
        return BPREG_OK;
    }
    table->accepting |= 1u << p;
    // Position 0 always starts a match; further starting positions come from "|".
    table->initial |= 1u;
    table->optional = optional;
    // For each run of optional positions: the position before it (modulo 32) starts the
    // block, its last position ends it.
    for (int i = 0; i <= p; i++) {
        // Skips positions that do not begin an optional run. For "ab?c?d" the positions are 0-3
        // and bits 1 and 2 form one run, so block_start gets bit 0 and block_end bit 2; a run that
        // begins at position 0 takes bit 31 as its start.
        if (!(optional & (1u << i)) || (i > 0 && (optional & (1u << (i - 1)))))
            continue;
        int j = i;
        while (j + 1 <= p && (optional & (1u << (j + 1))))
            j++;
        table->block_start |= 1u << ((i + 31) % 32);
        table->block_end |= 1u << j;
    }
    return BPREG_OK;
}

long bpreg_scan(const kzx_bpreg *table, uint32_t *state, const uint8_t *bytes, size_t count)
{
    const uint32_t optional = table->optional;
    const uint32_t start = table->block_start;
    const uint32_t end = table->block_end;
    const uint32_t repeatable = table->repeatable;
    const uint32_t initial = table->initial;
    const uint32_t accepting = table->accepting;
    const bool anchored = (table->flags & 1u) != 0;
    uint32_t s = *state;
    for (size_t i = 0; i < count; i++) {
        const uint32_t m = table->mask[bytes[i]];
        // A position becomes active when the one before it was active, when it repeats itself, or
        // when it is initial, each only if the byte is in its mask.
        const uint32_t t = ((s << 1) & m) | (s & repeatable & m) | (initial & m);
        const uint32_t x = t | end;
        // The subtraction carries an active bit forward through the optional run after it, so
        // skippable positions count as matched. For "ab?c?d" after "a": t = 0b1, x = 0b101, x -
        // start = 0b100, and (~0b100 ^ 0b101) & 0b110 = 0b110. This gives s = 0b111, so a
        // following "d" reaches accepting bit 3.
        s = ((~(x - start) ^ x) & optional) | t;
        // Stops at the first byte that reaches an accepting position, with the state kept for a
        // later call.
        if (s & accepting) {
            *state = s;
            return static_cast<long>(i);
        }
        // An anchored expression ends once no position survives; an unanchored one goes on, since
        // initial positions can start again at any byte.
        if (!s && anchored) {
            *state = 0;
            return static_cast<long>(i);
        }
    }
    *state = s;
    return -1;
}
