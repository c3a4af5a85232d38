// Test doubles for the inventory engine: a scriptable helper and a capture of the
// engine's log through its callback.
#pragma once
#include "kzinveng.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A helper whose answer is scripted: return code, bits it sets, file type, latency, and
// a gate that holds every call until released.
struct FakeHelper {
    // The value Call returns; a nonzero rc skips every write to out, so a failing helper leaves
    // the output record as the caller passed it.
    std::atomic<int> rc {0};
    // Result bits OR-ed into out->resultFlags on success; each bit also selects which digest or
    // type fields get filled.
    std::atomic<uint32_t> bits {0};
    // Copied to out->fileType, and subtype to out->fileSubType, only when bits includes
    // METAINV_RESULT_FILE_TYPE.
    std::atomic<int32_t> type {0};
    std::atomic<int32_t> subtype {0};
    std::atomic<int> latencyMs {0};
    // calls counts every entry, including calls still parked at the gate; inside counts calls
    // between entry and normal return, so a test can see how many are blocked behind Hold.
    std::atomic<int> calls {0};
    std::atomic<int> inside {0};

    // Closes the gate: a Call that reaches its wait after this blocks until Release; calls already
    // past the wait are unaffected.
    void Hold()
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
        }
        // held is cleared under the mutex before notify_all, so a waiter cannot test held, miss
        // the wake-up and sleep for good.
        cond.notify_all();
    }
    // Order per call: count, wait at the gate, sleep latencyMs, then fill out; the input record is
    // ignored.
    int Call(metadata_input_s *, metadata_output_s *out)
    {
        calls++;
        inside++;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate form rechecks held after each wake-up, so spurious wake-ups do not let
            // a call through while held.
            cond.wait(lock, [this] { return !held; });
        }
        if (latencyMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs.load()));
        // rc is read once, after the gate and the sleep, so a test can change the answer while
        // calls are held.
        int result = rc;
        if (result == 0) {
            uint32_t b = bits;
            // Digests recognisable by their bit.
            if (b & METAINV_RESULT_SHA1)
                memset(out->sha1, 0x11, sizeof(out->sha1));
            if (b & METAINV_RESULT_SHA256)
                memset(out->sha256, 0x22, sizeof(out->sha256));
            if (b & METAINV_RESULT_MD5)
                memset(out->md5, 0x33, sizeof(out->md5));
            if (b & METAINV_RESULT_PATH_SHA1)
                memset(out->pathSha1, 0x44, sizeof(out->pathSha1));
            if (b & METAINV_RESULT_FILE_TYPE) {
                out->fileType = type;
                out->fileSubType = subtype;
            }
            // OR rather than assign: flags the caller already set in out survive the call.
            out->resultFlags |= b;
        }
        inside--;
        return result;
    }

    std::mutex mutex;
    std::condition_variable cond;
    bool held = false;
};

// Function-local statics give one instance per process shared by every test, so a test must reset
// the fields it relies on, as FileTypeCacheTest::SetUp does for TypeFake.
inline FakeHelper &HashFake()
{
    static FakeHelper fake;
    return fake;
}
inline FakeHelper &TypeFake()
{
    static FakeHelper fake;
    return fake;
}
// Adapters with the helper callback signature; the context pointer is ignored and the fake is
// chosen by which function was registered.
inline int FakeHashHelper(metadata_input_s *in, metadata_output_s *out, void *) { return HashFake().Call(in, out); }
inline int FakeTypeHelper(metadata_input_s *in, metadata_output_s *out, void *) { return TypeFake().Call(in, out); }

// Collects the engine's log lines; registered once for the process.
class EngineLog {
public:
    // A single instance lets the static Callback, which gets no context pointer, find the store.
    static EngineLog &Get()
    {
        static EngineLog log;
        return log;
    }
    void Install() { kzinv_register_log_cb(&EngineLog::Callback); }
    struct Line {
        uint32_t level;
        std::string message;
        uint32_t length;
    };
    // Counts lines whose message contains text as a substring; a line with two occurrences still
    // counts once.
    int Count(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const Line &line : lines)
            if (line.message.find(text) != std::string::npos)
                n++;
        return n;
    }
    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy taken under the lock, so callers iterate a snapshot while engine threads
        // keep logging.
        return lines;
    }
    // Messages that contain text, in order.
    std::vector<std::string> Matching(const std::string &text)
    {
        std::vector<std::string> out;
        // Works on a snapshot; an empty text matches every line, which the cache dump test uses to
        // read the whole log.
        for (const Line &line : Lines())
            if (line.message.find(text) != std::string::npos)
                out.push_back(line.message);
        return out;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    // Polls until at least n lines contain text; false after the deadline.
    bool WaitFor(const std::string &text, int n, int seconds = 20)
    {
        // Polls every 2 ms; n counts matching lines, so a Clear from another thread during the
        // wait sets progress back.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (Count(text) < n) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    static void Callback(uint32_t level, uint32_t, const char *, const char *, const char *message, uint32_t length)
    {
        // The file, function and line arguments are dropped; the message is copied into a
        // std::string and the engine's reported length is kept beside it.
        EngineLog &self = Get();
        std::lock_guard<std::mutex> lock(self.mutex);
        self.lines.push_back({level, message, length});
    }
    std::mutex mutex;
    std::vector<Line> lines;
};

// An input record for a path, keyed by path, size and time as the query client sends it.
struct TestQuery {
    // Keys by path, size and mtime, which the cache dump test shows as flags=0x00000007; the
    // defaults give size 100 and mtime 1000.
    explicit TestQuery(const std::string &p, uint64_t size = 100, uint64_t mtime = 1000, uint32_t flags = 0x0e,
                       uint32_t op = METAINV_OP_STORE_IN_CACHE)
        : path(p)
    {
        // Zeroing both records leaves out.signerNames null unless the engine sets it, which the
        // destructor relies on.
        memset(&in, 0, sizeof(in));
        memset(&out, 0, sizeof(out));
        // in.path points into the member string, so it stays valid for the object's life; copies
        // are deleted because a copy's in.path would still point at the original's string.
        in.path = path.c_str();
        in.fileSize = size;
        in.modificationTime = mtime;
        in.fileOperation = METAINV_KEY_PATH | METAINV_KEY_SIZE | METAINV_KEY_MTIME;
        in.queryFlags = flags;
        in.invOperation = op;
    }
    // Frees a signer list the engine may have allocated into out; on a null pointer delete[] does
    // nothing.
    ~TestQuery() { delete[] out.signerNames; }
    TestQuery(const TestQuery &) = delete;
    TestQuery &operator=(const TestQuery &) = delete;
    std::string path;
    metadata_input_s in;
    metadata_output_s out;
};
