// How the test inventory module answers one metadata query. The test hands a script
// through the query's caller pointer (which the real inventory never reads), so every
// query says itself how it wants to be answered.
#pragma once
#include <cstdint>

struct FakeInvScript {
    int32_t rc = 0;     // written into the payload's rc
    bool answer = true; // false: leave the output untouched
    const char *signers[4] = {nullptr, nullptr, nullptr, nullptr};
    uint32_t signer_count = 0;
    uint32_t cache = 0; // cache-existence flag written into the answer
    int32_t type = 0, subtype = 0;
    uint32_t drop_flags = 0; // result bits not to report although asked
};

// Process queries: the descriptor's value1 says how many records come back (one per
// process, pid counting up from the descriptor's pid); a negative pid fails with rc 5.
// The process-table question is answered with the int 0 (table disabled).
// Credential queries: user N becomes "user<N>", group N "group<N>".
