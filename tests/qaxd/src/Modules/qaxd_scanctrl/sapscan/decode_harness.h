// Feeds a streaming decoder its input in chunks, the way the scanner does:
// what a call leaves unconsumed is offered again in front of the next chunk,
// and only the last chunk is final. Every call gets an exact-size heap copy of
// its input and an output room followed by poisoned guard bytes, so a read or
// write outside the lengths given is caught (by AddressSanitizer where it runs,
// by the guard check everywhere).
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "sapscan_test_util.h"
#include "scan_ctx.h"

#include "kz_sanitizer.h"
#ifdef KZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

// An exact-size heap copy, so a read past the end is a heap overflow.
inline std::unique_ptr<uint8_t[]> heap_copy(const bytes_t &b)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[b.size()]);
    if (!b.empty())
        memcpy(p.get(), b.data(), b.size());
    return p;
}

// (input, length, output, &output length, final) -> input consumed.
using decode_fn = std::function<size_t(const uint8_t *, size_t, uint8_t *, size_t *, bool)>;

struct stream_result {
    bytes_t out;
    size_t left = 0;      // bytes still unconsumed at the end
    bool guard_ok = true; // nothing written past the room, nothing consumed past the input
};

// A room of exactly `room` bytes with 16 guard bytes behind it.
class guarded_room {
public:
    explicit guarded_room(size_t room) : room_(room), mem_(new uint8_t[room + kGuard])
    {
        memset(mem_.get(), 0xEE, room + kGuard);
#ifdef KZ_ASAN
        ASAN_POISON_MEMORY_REGION(mem_.get() + room_, kGuard);
#endif
    }
    ~guarded_room()
    {
#ifdef KZ_ASAN
        ASAN_UNPOISON_MEMORY_REGION(mem_.get() + room_, kGuard);
#endif
    }
    uint8_t *data() { return mem_.get(); }
    size_t size() const { return room_; }
    bool intact()
    {
#ifdef KZ_ASAN
        ASAN_UNPOISON_MEMORY_REGION(mem_.get() + room_, kGuard);
#endif
        bool ok = true;
        for (size_t k = 0; k < kGuard; k++)
            ok = ok && mem_[room_ + k] == 0xEE;
#ifdef KZ_ASAN
        ASAN_POISON_MEMORY_REGION(mem_.get() + room_, kGuard);
#endif
        return ok;
    }

private:
    static const size_t kGuard = 16;
    size_t room_;
    std::unique_ptr<uint8_t[]> mem_;
};

// splits: offsets where chunks end (ascending, below in.size()). room_of(k)
// gives the room of the k-th call (0: plenty).
inline stream_result feed_chunks(const decode_fn &dec, const bytes_t &in, const std::vector<size_t> &splits,
                                 const std::function<size_t(size_t)> &room_of, bool final_last = true,
                                 const std::function<void()> &reset = nullptr)
{
    if (reset)
        reset(); // decoder state lives in the caller's closure
    stream_result res;
    bytes_t pending;
    size_t pos = 0, call = 0;
    for (size_t k = 0; k <= splits.size(); k++) {
        size_t end = k < splits.size() ? splits[k] : in.size();
        pending.insert(pending.end(), in.begin() + (long)pos, in.begin() + (long)end);
        pos = end;
        bool final = final_last && k == splits.size();
        bool stalled = false;
        for (int guard = 0; guard < 100000; guard++) {
            size_t room = room_of(call++);
            // A small room may not fit the next character: retry once with more.
            if (room == 0 || stalled)
                room = pending.size() * 4 + 16;
            std::unique_ptr<uint8_t[]> inbuf = heap_copy(pending);
            guarded_room out(room);
            size_t ol = room;
            size_t used = dec(inbuf.get(), pending.size(), out.data(), &ol, final);
            if (ol > room || used > pending.size() || !out.intact()) {
                res.guard_ok = false;
                return res;
            }
            res.out.insert(res.out.end(), out.data(), out.data() + ol);
            pending.erase(pending.begin(), pending.begin() + (long)used);
            if (used == 0 && ol == 0) {
                if (stalled)
                    break;
                stalled = true;
                continue;
            }
            stalled = false;
        }
    }
    res.left = pending.size();
    return res;
}

inline std::function<size_t(size_t)> plenty()
{
    return [](size_t) { return (size_t)0; };
}

// A scanner decoder seen through the harness: each call appends into the
// harness's guarded room, which stands in for the context's free room
// (fill..data_end). The context keeps its mask and pending value between calls.
inline decode_fn ctx_decoder(scan_ctx &ctx, scan_decoder_fn fn, const int &enc, unsigned flags)
{
    return [&ctx, fn, &enc, flags](const uint8_t *in, size_t n, uint8_t *out, size_t *ol, bool final) {
        ctx.data = ctx.fill = out;
        ctx.data_end = out + *ol;
        size_t got = 12345;
        size_t used = fn(&ctx, in, n, &got, enc, flags | (final ? 1u : 0u));
        EXPECT_EQ(got, (size_t)(ctx.fill - out));
        *ol = (size_t)(ctx.fill - out);
        return used;
    };
}
