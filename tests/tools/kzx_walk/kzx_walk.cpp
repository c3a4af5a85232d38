// Validation of a tag's tables before they are walked (see kzx_walk.h).
#include "kzx_walk.h"

#include <vector>

namespace {

// Formats up to three unsigned values into a 200-byte buffer, so longer messages are cut short.
std::string fmt(const char *f, unsigned long a, unsigned long b = 0, unsigned long c = 0)
{
    char buf[200];
    (void)snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

} // namespace

// Checks run in a fixed order (counts, table pointers, rule lists, dense rows, one-way lists, fail
// entries, fail chains), and the first failure is returned.
std::string kzx_walk_validate(const kzx_tagauto *ta)
{
    const uint32_t total = ta->total_states;
    const uint32_t ndense = ta->ndense;
    const uint32_t slots = ta->list_slots;
    if (!total || ta->nstates != total)
        return "no states, or the two state counts differ";
    // States below ndense are dense, and both the one-way and the matching ranges start right at
    // ndense.
    if (!ndense || ndense > total || ta->first_oneway != ndense || ta->first_matching != ndense)
        return fmt("dense state count %lu does not fit %lu states", ndense, total);
    if (!ta->dense || !ta->owindex || !ta->fail || !ta->firstrule || !ta->rules)
        return "a table is missing";
    // Rule lists: each starts within the state-list slots and ends there with bit 3.
    std::vector<uint8_t> accepting(total, 0);
    for (uint32_t s = 0; s < total; s++) {
        uint32_t f = ta->firstrule[s];
        if (!f)
            continue;
        if (f > slots)
            return fmt("state %lu: first rule %lu beyond %lu list slots", s, f, slots);
        // Scans the slots from f up to and including slots for a slot with bit 3 set. For example,
        // with f=5 and slots=7 it checks 5, 6 and 7. A state whose list ends this way is marked
        // accepting.
        while (!(ta->rules[f].flags & 8))
            if (++f > slots)
                return fmt("state %lu: rule list does not end within %lu slots", s, slots);
        accepting[s] = 1;
    }
    // An entry's target is e>>2. Bit 1 must be set exactly when the target is one-way, and bit 0
    // exactly when it is accepting. For example, e=0x0B targets state 2 and needs ndense<=2 and
    // accepting[2].
    auto target_ok = [&](uint32_t e) {
        uint32_t t = e >> 2;
        return t < total && ((e & 2) != 0) == (t >= ndense) && ((e & 1) != 0) == (accepting[t] != 0);
    };
    // The product is taken in 64 bits so that ndense*256 cannot wrap.
    for (uint64_t i = 0; i < static_cast<uint64_t>(ndense) * 256; i++)
        if (!target_ok(ta->dense[i]))
            return fmt("dense row %lu byte %lu: bad entry %#lx", i / 256, i % 256, ta->dense[i]);
    for (uint32_t s = ndense; s < total; s++) {
        uint32_t at = ta->owindex[s];
        int prev = -1;
        for (;; at++) {
            if (at >= ta->nowlist)
                return fmt("state %lu: one-way list runs past %lu entries", s, ta->nowlist);
            uint32_t x = ta->owlist[at];
            if (x == 256)
                break;
            if (x & 0xf00)
                return fmt("state %lu: one-way entry %#lx has bits 8-11 set", s, x);
            int b = static_cast<int>(x & 0xff);
            // Bytes must rise strictly and be folded, because the walker folds its input and stops
            // at the first listed byte that is at least that value.
            if (b <= prev || (b >= 'A' && b <= 'Z'))
                return fmt("state %lu: one-way byte %lu out of order or not folded", s, b);
            prev = b;
            if (!target_ok(x >> 12))
                return fmt("state %lu: one-way entry %#lx has a bad target", s, x);
        }
    }
    for (uint32_t s = 0; s < total; s++) {
        uint32_t f = ta->fail[s];
        // A fail entry holds its target state in f>>1, and bit 0 must be set exactly when that
        // target is one-way.
        if ((f >> 1) >= total || ((f & 1) != 0) != ((f >> 1) >= ndense))
            return fmt("state %lu: bad fail entry %#lx", s, f);
    }
    // Every fail chain of a one-way state reaches a dense state.
    std::vector<uint8_t> ok(total, 0);
    for (uint32_t s = 0; s < ndense; s++)
        ok[s] = 1;
    // Each chain stops at any state already proven, and its whole path is then marked, so later
    // chains end early. A path longer than total must repeat a state.
    for (uint32_t s = ndense; s < total; s++) {
        std::vector<uint32_t> path;
        uint32_t t = s;
        while (!ok[t]) {
            if (path.size() > total)
                return fmt("state %lu: fail chain loops", s);
            path.push_back(t);
            t = ta->fail[t] >> 1;
        }
        for (uint32_t p : path)
            ok[p] = 1;
    }
    return "";
}
