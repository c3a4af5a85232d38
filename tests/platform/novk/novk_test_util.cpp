/*
 * Shared helpers for the novk tests. Engine writes a pattern file, loads it into a parent handle,
 * and shares it with a second handle that carries the recording callbacks; each scan then runs in
 * a fresh child of that handle through an I/O plug-in. The callbacks append everything they see to
 * the Recorder passed as scan user data, and Phase and Detections filter that list. The zip
 * helpers build archives with libzip, rewrite announced sizes in their raw records, and read them
 * back, while ReadAll and WriteAll handle whole files.
 */
#include "novk_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>

std::string TestFileBytes()
{
    std::string reversed = "*H+H$!ELIF-TSET-SURIVITNA-DRADNATS-RACIE$}7)CC7)^P(45XZP\\4[PA@%P!O5X";
    // The literal holds the bytes in reverse order, and they are returned reversed back.
    return std::string(reversed.rbegin(), reversed.rend());
}

std::vector<Seen> Recorder::Phase(uint32_t phase) const
{
    std::vector<Seen> out;
    for (const auto &s : seen)
        if (s.phase == phase)
            out.push_back(s);
    return out;
}

std::vector<Seen> Recorder::Detections() const
{
    std::vector<Seen> out;
    for (const auto &s : seen)
        if (s.phase == ZE_PHASE_SCANNED && s.status > 0)
            out.push_back(s);
    return out;
}

namespace {

int OnFile(ZEHANDLE, ZEPFCB *p, uint32_t phase, int32_t *action)
{
    // The user data is the Recorder that Engine::Scan passed to ZEScanResource.
    auto *rec = static_cast<Recorder *>(p->pfcb_UserData);
    Seen s;
    s.phase = phase;
    s.layer = p->pfcb_CompressLayer;
    s.status = p->pfcb_Status;
    s.action = *action;
    s.file_name = p->pfcb_FileName ? p->pfcb_FileName : "(null)";
    // The names from layer 1 up to the current layer are kept, bounded by ZE_MAX_LAYER, and null
    // names become "(null)".
    for (int l = 1; l <= s.layer && l < ZE_MAX_LAYER; l++)
        s.names.push_back(p->pfcb_NameInArchive[l] ? p->pfcb_NameInArchive[l] : "(null)");
    s.type = p->pfcb_Type[s.layer];
    if (ZE_VIRUS_INFO *vi = p->pfcb_VirusInfo) {
        s.virus = vi->vi_VirusName;
        s.level = vi->vi_DetectionLevel;
        EXPECT_GE(vi->vi_Size, 28);
        for (ZE_DETECTION_NODE *n = vi->vi_DetectionList; n; n = n->dn_Next)
            s.nodes.push_back(
                {n->dn_Source, n->dn_LongName ? n->dn_LongName : "", n->dn_SHA1 != nullptr, n->dn_Action});
    }
    rec->seen.push_back(s);
    // An answer hook, when set, can change the action through the pointer and decides the return
    // value; otherwise the callback returns 0.
    return rec->answer ? rec->answer(s, action) : 0;
}

int OnPre(ZEHANDLE, char *, char *archive, void *user)
{
    static_cast<Recorder *>(user)->archives.push_back(archive);
    return 0;
}

int OnPost(ZEHANDLE handle, RESOURCE *member, void *user)
{
    EXPECT_EQ(ZEDataTypeFD(handle, member->r_Handle, user), 0);
    // Each extracted member's name is recorded after its data type is queried.
    static_cast<Recorder *>(user)->members.push_back(member->r_Name);
    return 0;
}

int OnOle(ZEHANDLE, ZE_OLE_EMBED_INFO *info, void *user)
{
    static_cast<Recorder *>(user)->ole.push_back(info->oei_Object->r_File);
    return 0;
}

} // namespace

Engine::Engine(const std::string &dir, const std::vector<novk_writer::Sig> &sigs)
{
    // The file is written as qxp$sig.123, which the tests expect to read back as version 1212345.
    EXPECT_TRUE(novk_writer::WritePattern(dir, "qxp$sig.", 123, 12, 45, sigs));
    EXPECT_EQ(ZEInit(0, "QAX", nullptr, &m_parent), 0);
    EXPECT_EQ(ZESetPatternPath(m_parent, dir.c_str()), 0);
    ZE_PATTERN_READ read {};
    EXPECT_EQ(ZEReadVirusPattern(m_parent, nullptr, "qxp$sig.", &read), 0);
    Reshare();
}

// The handle is recreated so that it shares whatever the parent holds now, such as a Kavelin list
// loaded later; the callbacks are registered again because any setting on the old handle is gone.
void Engine::Reshare()
{
    if (m_engine)
        ZEQuit(m_engine);
    EXPECT_EQ(ZEInit(0, "QAX", nullptr, &m_engine), 0);
    EXPECT_EQ(ZEReadVirusPattern(m_engine, m_parent, nullptr, nullptr), 0);
    EXPECT_EQ(ZESetProcessFileCallBackFunc(m_engine, OnFile), 0);
    EXPECT_EQ(ZESetPreExtractArchFunc(m_engine, OnPre), 0);
    EXPECT_EQ(ZESetPostExtractArchFunc(m_engine, OnPost), 0);
    EXPECT_EQ(ZESetOleEmbedCallBackFunc(m_engine, OnOle), 0);
}

Engine::~Engine()
{
    // The sharing handle is quit before the parent it took patterns from.
    ZEQuit(m_engine);
    ZEQuit(m_parent);
}

int Engine::Scan(ZEIOPlugIn *io, Recorder *rec, const char *path)
{
    ZEHANDLE child = nullptr;
    // A fresh child of m_engine per scan keeps the settings made on m_engine, while anything the
    // scan changes stays in the child.
    EXPECT_EQ(ZEInit(0, "QAX", m_engine, &child), 0);
    EXPECT_EQ(ZEReadVirusPattern(child, m_engine, nullptr, nullptr), 0);
    ZE_RESOURCE_HANDLE *h = nullptr;
    int rc = ZEOpenResource(io, ZE_RESOURCE_IOPLUGIN, 1, 0, 0, &h);
    EXPECT_EQ(rc, 0);
    // If the resource cannot be opened, the open's code is returned without scanning, and the
    // child is still quit.
    if (rc == 0) {
        RESOURCE r = {const_cast<char *>(path), const_cast<char *>(path), h, ZE_RESOURCE_IOPLUGIN, 0};
        rc = ZEScanResource(child, &r, rec);
        ZECloseResource(h);
    }
    ZEQuit(child);
    return rc;
}

int Engine::ScanFile(const std::string &path, Recorder *rec, KzIOStats *stats)
{
    ZEIOPlugIn *io = KzFileIOPlugin(path, stats);
    EXPECT_NE(io, nullptr) << path;
    if (!io)
        return -1;
    int rc = Scan(io, rec, path.c_str());
    io->cf_Free(io);
    return rc;
}

int Engine::ScanBytes(const std::string &bytes, Recorder *rec, std::string *after)
{
    // The bytes are copied so that the plug-in may write to them, as cleaning does; after receives
    // the content as it is left afterwards.
    std::string content = bytes;
    ZEIOPlugIn *io = KzMemoryIOPlugin(&content);
    int rc = Scan(io, rec);
    io->cf_Free(io);
    if (after)
        *after = content;
    return rc;
}

std::string ZipBytes(const std::vector<ZipMember> &members)
{
    // The archive is built in a temporary file because zip_open works on a path, then read back
    // and removed.
    char path[] = "/tmp/novk_zip.XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    int err = 0;
    zip_t *za = zip_open(path, ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (const auto &m : members) {
        // With 0 as the free flag the buffer is only borrowed: libzip reads it at zip_close, while
        // members is still alive.
        zip_source_t *src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
        zip_int64_t index = zip_file_add(za, m.name.c_str(), src, ZIP_FL_OVERWRITE);
        EXPECT_GE(index, 0);
        if (m.store)
            zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        if (m.encrypt) {
            EXPECT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret"), 0);
        }
    }
    EXPECT_EQ(zip_close(za), 0);
    std::string bytes = ReadAll(path);
    unlink(path);
    return bytes;
}

namespace {

uint32_t Le(const std::string &b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | static_cast<uint8_t>(b.at(at + static_cast<size_t>(i)));
    return v;
}

void PutLe32(std::string &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.at(at + static_cast<size_t>(i)) = static_cast<char>(v >> (8 * i));
}

} // namespace

std::string ZipAnnouncing(std::string zip, uint32_t announced, const std::vector<std::string> &keep)
{
    // The end record (no comment) gives the central directory; each central entry gives
    // its local header. The uncompressed size is at 24 in a central entry, 22 in a local one.
    size_t end = zip.size() - 22;
    EXPECT_EQ(Le(zip, end, 4), 0x06054b50u);
    size_t count = Le(zip, end + 10, 2), at = Le(zip, end + 16, 4);
    for (size_t i = 0; i < count; i++) {
        EXPECT_EQ(Le(zip, at, 4), 0x02014b50u);
        size_t name_len = Le(zip, at + 28, 2);
        // A central entry's name starts at +46, and its length is at +28.
        std::string name = zip.substr(at + 46, name_len);
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) {
            PutLe32(zip, at + 24, announced);
            // The local header offset is at +42 of the central entry; adding 22 reaches the local
            // uncompressed-size field.
            PutLe32(zip, Le(zip, at + 42, 4) + 22, announced);
        }
        // The next central entry follows the name, extra field and comment, whose lengths are at
        // +28, +30 and +32.
        at += 46 + name_len + Le(zip, at + 30, 2) + Le(zip, at + 32, 2);
    }
    return zip;
}

std::vector<std::pair<std::string, std::string>> ZipRead(const std::string &bytes)
{
    std::vector<std::pair<std::string, std::string>> out;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t *za = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    // If the bytes cannot be opened the result is empty; once opened, the archive owns the source
    // and zip_discard frees it.
    if (!za) {
        zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        // Each member is read at its stated size; a member that fails to open is kept as zero
        // bytes of that size.
        std::string data(st.size, '\0');
        zip_file_t *zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (zf) {
            zip_fread(zf, &data[0], st.size);
            zip_fclose(zf);
        }
        out.emplace_back(st.name, data);
    }
    zip_discard(za);
    return out;
}

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file gives an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string &path, const std::string &content, int mode)
{
    {
        // The inner scope closes the stream, so the content is flushed before the mode is changed.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), static_cast<mode_t>(mode));
}
