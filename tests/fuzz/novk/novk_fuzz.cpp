// Any bytes as a file scanned by an engine with a few signatures, through a plug-in over
// memory whose replace entry takes the engine's rewritten archives; every detection in
// an archive member is asked to be cleaned, failures to be deleted.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "novk_writer.h"
#include "zeapi.h"

namespace {

struct Memory {
    std::string data;
    size_t pos = 0;
};

int GetSize(void *c, int *size)
{
    *size = static_cast<int>(static_cast<Memory *>(c)->data.size());
    return 0;
}
// Picks the base from whence (start, current position or end) and refuses only a negative result,
// so a seek past the end succeeds. Example: 10 bytes, pos 4, SEEK_CUR with -6 gives -2 and returns
// -1 with pos unchanged.
int Seek(void *c, int offset, int *position, int whence)
{
    auto *m = static_cast<Memory *>(c);
    long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (long)m->pos : (long)m->data.size();
    if (base + offset < 0)
        return -1;
    m->pos = static_cast<size_t>(base + offset);
    *position = static_cast<int>(m->pos);
    return 0;
}
int Read(void *c, void *buffer, unsigned int length, unsigned int *count)
{
    auto *m = static_cast<Memory *>(c);
    // Clamps the read to what is left after pos; at or past the end n is 0, so nothing is copied
    // and count reports 0.
    size_t n = m->pos < m->data.size() ? std::min<size_t>(length, m->data.size() - m->pos) : 0;
    memcpy(buffer, m->data.data() + m->pos, n);
    m->pos += n;
    *count = static_cast<unsigned>(n);
    return 0;
}
// Empties the memory first, so a null resource, or a rewind that fails (returning -72), leaves the
// file empty; otherwise the resource is copied in 1024-byte pieces until a read fails or returns
// nothing.
int Replace(void *c, void *resource)
{
    auto *m = static_cast<Memory *>(c);
    m->data.clear();
    if (!resource)
        return 0;
    auto *r = static_cast<ZE_RESOURCE_HANDLE *>(resource);
    if (ZELseekResource(r, 0, SEEK_SET) < 0)
        return -72;
    char buffer[1024];
    for (uint16_t got; ZEReadResource(r, buffer, sizeof buffer, &got) == 0 && got > 0;)
        m->data.append(buffer, got);
    return 0;
}

// A positive status after scanning asks for cleaning only when the file sits below at least one
// compressed layer; any nonzero status at the first action phase asks for deletion and returns 1.
int OnFile(ZEHANDLE, ZEPFCB *pfcb, uint32_t phase, int32_t *action)
{
    if (phase == ZE_PHASE_SCANNED && pfcb->pfcb_Status > 0 && pfcb->pfcb_CompressLayer > 0)
        *action = ZE_DO_CLEAN;
    if (phase == ZE_PHASE_ACTION1 && pfcb->pfcb_Status != 0) {
        *action = ZE_DO_DELETE;
        return 1;
    }
    return 0;
}

// The engine of every input, ended at exit so that leak checking sees nothing left.
struct Engines {
    ZEHANDLE parent = nullptr, engine = nullptr;
    // Writes a two-signature pattern file into a fresh folder, loads it into the parent (aborting
    // if that fails), then loads the working engine from the parent; the same folder serves as its
    // temporary path.
    Engines()
    {
        char dir[] = "/tmp/novk_fuzz.XXXXXX";
        if (!mkdtemp(dir))
            abort();
        novk_writer::WritePattern(dir, "qxp$sig.", 1, 1, 0,
                                  {{"Troj_Alpha", "ALPHA-SIGNATURE"}, {"Stuck", "STUCK-ONE", "Virus", 2, 3, 2, false}});
        ZEInit(0, "QAX", nullptr, &parent);
        ZESetPatternPath(parent, dir);
        if (ZEReadVirusPattern(parent, nullptr, "qxp$sig.", nullptr) != 0)
            abort();
        ZEInit(0, "QAX", nullptr, &engine);
        ZEReadVirusPattern(engine, parent, nullptr, nullptr);
        ZESetProcessFileCallBackFunc(engine, OnFile);
        ZESetConfig(engine, ZECFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr);
        ZESetTempPath(engine, dir);
    }
    ~Engines()
    {
        ZEQuit(engine);
        ZEQuit(parent);
    }
};

ZEHANDLE Engine()
{
    static Engines engines;
    return engines.engine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Memory m;
    m.data.assign(reinterpret_cast<const char *>(data), size);
    // A forced hang would only stall the fuzzer.
    for (size_t at = 0; (at = m.data.find("HANG", at)) != std::string::npos; at++)
        m.data[at + 1] = 'X';
    ZEIOPlugIn io = {
        ZE_IOPLUGIN_SIZE_WORD, &m, GetSize, Seek, Read, nullptr, nullptr, Replace, nullptr, nullptr, nullptr, nullptr};
    ZEHANDLE child;
    // Each input gets its own child engine loaded from the shared one and ended before returning.
    ZEInit(0, "QAX", Engine(), &child);
    ZEReadVirusPattern(child, Engine(), nullptr, nullptr);
    ZE_RESOURCE_HANDLE *h;
    if (ZEOpenResource(&io, ZE_RESOURCE_IOPLUGIN, 1, 0, 0, &h) == 0) {
        RESOURCE r = {const_cast<char *>("fuzz"), const_cast<char *>("fuzz"), h, ZE_RESOURCE_IOPLUGIN, 0};
        ZEScanResource(child, &r, nullptr);
        ZECloseResource(h);
    }
    ZEQuit(child);
    return 0;
}
