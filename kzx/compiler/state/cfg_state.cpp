// Parse states, instructions and the lexer-instruction table of the parser state.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cfg_state.h"

// Stores the state even when it is negative or at least PS_NSTATES; only states inside the table
// get the current XML depth recorded for kzx_closes.
void kzx_set_state(pinfo *p, int state)
{
    p->state = state;
    if (state >= 0 && state < PS_NSTATES)
        p->state_depth[state] = p->xml_depth;
}

// True only when this state is current and the XML depth is the one recorded on entering it, so
// the same state at another depth does not match.
bool kzx_closes(const pinfo *p, int state)
{
    return p->state == state && state >= 0 && state < PS_NSTATES && p->state_depth[state] == p->xml_depth;
}

int kzx_add_op(pinfo *p, uint16_t op, uint32_t s, uint32_t t, uint8_t flags)
{
    kzx_subop *o = p->ops.add();
    o->op = op;
    o->flags = flags;
    o->s = s;
    o->t = t;
    return p->ops.n - 1;
}

bool kzx_lex_room(pinfo *p)
{
    kzx_vec<kzx_symbol> &lex = p->lex;
    int cap = lex.v ? lex.cap : 0;
    if (lex.v && lex.n + 16 < cap)
        return true;
    int want = lex.v ? cap : 32;
    // Grows by half until more than 16 slots stay free past n. For example, n 20 and cap 32 need
    // 36 < want, so want goes from 32 to 48.
    while (lex.n + 16 >= want) {
        if (want > INT_MAX / 4)
            return false;
        want = want < 2 ? want + 16 : want + want / 2;
    }
    // On failure the old block and cap are kept. On success only the slots from the old cap onward
    // are zeroed.
    void *np = realloc(lex.v, static_cast<size_t>(want) * sizeof(kzx_symbol));
    if (!np)
        return false;
    auto *v = static_cast<kzx_symbol *>(np);
    memset(v + cap, 0, static_cast<size_t>(want - cap) * sizeof(kzx_symbol));
    lex.v = v;
    lex.cap = want;
    return true;
}
