// Scanning: one streaming pass over every layer (automaton, SHA-1 when lists or the
// cloud need it, data type), markers, Kavelin and cloud verdicts, ZIP members as layers
// with their limits, the per-layer callbacks, actions on members and cleaning.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "novk_internal.h"

namespace novk {

namespace {

constexpr size_t kChunk = size_t {64} * 1024;
constexpr size_t kMaxMember = 256u << 20; // largest archive (or member) taken into memory
constexpr size_t kMaxCapture = 200;       // marker arguments
constexpr size_t kMaxMarkers = 64;        // markers acted upon per layer
// The longest sleep a HANG marker can ask for, 600000 ms; longer requests are cut to it.
constexpr long kMaxHangMs = 600000;

// A marker found in a layer. start..end spans the marker bytes plus the captured text, which is
// what cleaning removes.
struct Marker {
    std::string text; // command and arguments
    size_t start = 0; // offset of the marker in the layer
    size_t end = 0;   // offset after its arguments
};

// One layer's findings.
struct LayerFindings {
    std::vector<uint32_t> sigs; // distinct pattern numbers, in order of first match
    std::vector<Marker> markers;
    // True while a marker's arguments run to the end of a chunk; the next Feed keeps appending to
    // the last marker.
    bool open_capture = false;
    uint8_t sha1[20] = {};
    bool have_sha1 = false;
    int16_t type = ZE_DT_UNKNOWN, sub = -1;
    // Bytes fed so far. Zero also tells Feed that the next chunk is the first.
    uint64_t size = 0;

    // The sha1 bytes are left as they are; have_sha1 tells whether they are current.
    void Clear()
    {
        sigs.clear();
        markers.clear();
        open_capture = false;
        have_sha1 = false;
        type = ZE_DT_UNKNOWN;
        sub = -1;
        size = 0;
    }
};

// Feeds the bytes of one layer through the shared automaton (and SHA-1 when wanted).
class LayerPass {
public:
    // Clears out and restarts SHA-1 on the shared scratch context (null skips hashing). Each pass
    // must Finish before another pass starts on the same context, as Run and ScanMember both do
    // before Layer.
    LayerPass(const PatternSet &patterns, LayerFindings &out, EVP_MD_CTX *sha)
        : m_ac(patterns.automaton), m_out(out), m_sha(sha)
    {
        m_out.Clear();
        if (m_sha)
            EVP_DigestInit_ex(m_sha, EVP_sha1(), nullptr);
    }

    // An archive that is taken apart is matched member by member, not as raw bytes.
    void SetMatching(bool on) { m_matching = on; }

    // The layer's data type, already told from its first bytes: not sniffed again.
    void SetType(int16_t type, int16_t sub)
    {
        // Feed then skips sniffing the first chunk.
        m_out.type = type;
        m_out.sub = sub;
        m_typed = true;
    }

    void Feed(const uint8_t *data, size_t size)
    {
        if (size == 0)
            return;
        // Without matching, only the type, hash and size advance. The automaton state stays put,
        // so the archive's raw bytes are never matched.
        if (!m_matching) {
            if (m_out.size == 0 && !m_typed)
                SniffDataType(data, std::min<size_t>(size, 4096), &m_out.type, &m_out.sub);
            if (m_sha)
                EVP_DigestUpdate(m_sha, data, size);
            m_out.size += size;
            return;
        }
        if (m_out.size == 0 && !m_typed)
            SniffDataType(data, std::min<size_t>(size, 4096), &m_out.type, &m_out.sub);
        size_t at = 0;
        // A capture left open by the previous chunk continues from offset 0 of this one.
        if (m_out.open_capture)
            at = Capture(m_out.markers.back(), data, size, 0);
        (void)at; // the automaton still sees every byte, the captured ones too
        const uint64_t base = m_out.size;
        // The automaton state carries across chunks, so a pattern split over two reads still
        // matches. The callback gets the pattern number and the offset just past the match within
        // this chunk.
        m_state = m_ac.Feed(m_state, data, size, [&](uint32_t pattern, size_t end) {
            if (pattern == kMarkerSig) {
                // After kMaxMarkers markers, the rest are ignored together with their arguments.
                if (m_out.markers.size() >= kMaxMarkers)
                    return;
                // A new marker closes the previous marker's capture.
                if (m_out.open_capture)
                    m_out.open_capture = false;
                Marker m;
                // base is the layer offset of data[0]. A 14-byte marker ending at offset 10 of a
                // chunk that starts at 65536 starts at 65532, in the previous chunk.
                m.start = base + end - m_ac.PatternLength(pattern);
                m.end = base + end;
                m_out.markers.push_back(std::move(m));
                m_out.open_capture = true;
                // Arguments start right after the marker. If they run to the end of the chunk, the
                // capture stays open for the next Feed.
                Capture(m_out.markers.back(), data, size, end);
                return;
            }
            // Each pattern is listed once, in order of first match. Markers never enter sigs.
            if (std::find(m_out.sigs.begin(), m_out.sigs.end(), pattern) == m_out.sigs.end())
                m_out.sigs.push_back(pattern);
        });
        if (m_sha)
            EVP_DigestUpdate(m_sha, data, size);
        m_out.size += size;
    }

    // Closes any open capture. have_sha1 is set only when hashing was on.
    void Finish()
    {
        m_out.open_capture = false;
        if (m_sha) {
            unsigned int len = 0;
            EVP_DigestFinal_ex(m_sha, m_out.sha1, &len);
            m_out.have_sha1 = true;
        }
    }

private:
    // Appends the marker's arguments from data[from..]; closes it at a line end.
    size_t Capture(Marker &m, const uint8_t *data, size_t size, size_t from)
    {
        size_t i = from;
        for (; i < size; i++) {
            uint8_t c = data[i];
            // Stops at LF, CR or NUL, or once 200 characters are held. end grows with each byte
            // kept, so it ends just past the captured text.
            if (c == '\n' || c == '\r' || c == 0 || m.text.size() >= kMaxCapture) {
                m_out.open_capture = false;
                return i;
            }
            m.text.push_back(static_cast<char>(c));
            m.end++;
        }
        return i;
    }

    const Automaton &m_ac;
    LayerFindings &m_out;
    EVP_MD_CTX *m_sha;
    uint32_t m_state = 0;
    bool m_matching = true;
    bool m_typed = false;
};

// Splits a marker's text on spaces and tabs: the first word is the verb, the rest are key=value or
// positional words. For example, "DETECT name=X level=3" gives verb DETECT and words name=X and
// level=3.
struct MarkerArgs {
    std::string verb;
    std::vector<std::string> words;

    explicit MarkerArgs(const std::string &text)
    {
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
                i++;
            size_t j = i;
            while (j < text.size() && text[j] != ' ' && text[j] != '\t')
                j++;
            if (j > i)
                (verb.empty() ? verb : words.emplace_back()) = text.substr(i, j - i);
            i = j;
        }
    }
    // Matches only a word that starts with key followed by '='. Get("level") finds "level=3" but
    // not "levels=1", and "name=" gives "". fallback is returned when no word matches.
    std::string Get(const char *key, const char *fallback = "") const
    {
        size_t n = strlen(key);
        for (const auto &w : words)
            if (w.size() > n && w.compare(0, n, key) == 0 && w[n] == '=')
                return w.substr(n + 1);
        return fallback;
    }
    // Reads a positional word with strtol in base 0: "0x10" is 16, "010" is 8, and text that is no
    // number is 0.
    long Num(size_t index, long fallback) const
    {
        return index < words.size() ? strtol(words[index].c_str(), nullptr, 0) : fallback;
    }
};

// A detection of one layer, as handed to the callback.
struct Detection {
    std::string name;
    uint16_t source = ZE_SOURCE_GLOBAL;
    int32_t level = 0;
    uint16_t action = 0;
    // Points into the layer's findings or into a Kavelin entry, not at a copy. It is null for
    // global detections.
    const uint8_t *sha1 = nullptr;
    std::string major;
};

// Per-thread scratch: buffers, the SHA-1 context, the callback records. Reused by every
// scan on the thread.
struct Scratch {
    // One kChunk buffer serves both root reads and member extraction.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kChunk);
    EVP_MD_CTX *sha = EVP_MD_CTX_new();
    ZEPFCB pfcb;
    ZE_VIRUS_INFO info;
    // pfcb, info and nodes are the records handed to the callback. They are rewritten at each
    // Report on this thread, so pointers into them hold only during that callback.
    std::vector<ZE_DETECTION_NODE> nodes;
    std::vector<Detection> detections;
    // One findings record per layer depth, so a member's findings never overwrite its archive's.
    std::vector<LayerFindings> findings = std::vector<LayerFindings>(ZE_MAX_LAYER);
    ~Scratch() { EVP_MD_CTX_free(sha); }
};
// The thread's scratch lives until the thread ends; a scan after that (from a static
// destructor at exit) gets one of its own.
thread_local Scratch *t_scratch = nullptr;
// Set once the owner has destroyed the thread's scratch, so GetScratch does not create another
// scratch that the owner would never free.
thread_local bool t_scratch_gone = false;
// Its destructor, run at thread exit, frees t_scratch.
struct ScratchOwner {
    ~ScratchOwner()
    {
        delete t_scratch;
        t_scratch = nullptr;
        t_scratch_gone = true;
    }
};
thread_local ScratchOwner t_scratch_owner;

Scratch &GetScratch(std::unique_ptr<Scratch> &own)
{
    if (t_scratch)
        return *t_scratch;
    if (t_scratch_gone) {
        own = std::make_unique<Scratch>();
        return *own;
    }
    (void)&t_scratch_owner; // constructed now, so it ends the scratch with the thread
    t_scratch = new Scratch;
    return *t_scratch;
}

// Same names in the same order as kMajorTypes in patterns.cpp, so MajorIndex gives the same type
// numbers that ZEPP_QUERY_MAJOR reports.
const char *const kMajorNames[] = {"Joke",        "Trojan",         "Virus", "Test_Virus",     "Spyware",
                                   "Packer",      "Generic",        "Other", "Active Content", "Blocked File Type",
                                   "CVE Exploit", "Heuristic File", "CDF_",  "UDF_",           "Vexil",
                                   "Vexil Adc"};

// An unknown name gives 7, "Other"; "Vexil Adc" gives 15.
uint16_t MajorIndex(const std::string &major)
{
    for (size_t i = 0; i < sizeof kMajorNames / sizeof kMajorNames[0]; i++)
        if (major == kMajorNames[i])
            return static_cast<uint16_t>(i);
    return 7;
}

// Tests the extension after the last dot of the base name, ignoring case; "*" matches any name.
// "dir/a.tar.GZ" gives "GZ", which matches "gz". A name without a dot has the extension "", which
// matches only "*" or an empty entry.
bool ExtIn(const std::vector<std::string> &table, const char *name)
{
    const char *slash = strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    const char *dot = strrchr(base, '.');
    const char *ext = dot ? dot + 1 : "";
    for (const auto &e : table)
        if (e == "*" || !strcasecmp(e.c_str(), ext))
            return true;
    return false;
}

// An archive being taken apart: its bytes as found and, once a member was changed, as
// they are now.
struct Frame {
    // The bytes belong to whoever pushed the frame (Run's archive vector or a member's data) and
    // stay valid while the frame is on m_frames.
    const uint8_t *data = nullptr;
    size_t size = 0;
    std::vector<uint8_t> current; // empty until a member changed
    std::string name;             // the archive's member name in its parent (layer > 0)
    bool changed = false;
};

// Memory errors become ZE_ERR_NO_MEMORY; every other libzip error becomes ZE_ERR_CORRUPT.
int ZipError(const zip_error_t &error)
{
    int ze = zip_error_code_zip(&error);
    return ze == ZIP_ER_MEMORY ? ZE_ERR_NO_MEMORY : ZE_ERR_CORRUPT;
}

// The archive bytes with one member replaced (data) or removed (no data).
int RewriteZip(const uint8_t *bytes, size_t size, const std::string &member, const std::vector<uint8_t> *data,
               std::vector<uint8_t> *out)
{
    // libzip writes the new archive into the source it read and, when it keeps the
    // unchanged head of the old bytes, frees them later although it was told they are not
    // its own: it gets a copy that is its own to free.
    void *copy = size ? malloc(size) : nullptr;
    if (size && !copy)
        return ZE_ERR_NO_MEMORY;
    if (size)
        memcpy(copy, bytes, size);
    zip_error_t error;
    zip_error_init(&error);
    // freep is 1 when there is a copy, so the source frees it.
    zip_source_t *src = zip_source_buffer_create(copy, size, copy ? 1 : 0, &error);
    if (!src) {
        free(copy);
        zip_error_fini(&error);
        return ZE_ERR_NO_MEMORY;
    }
    zip_source_keep(src); // NOLINT(clang-analyzer-unix.Malloc): the source owns copy now (freep 1)
    zip_t *za = zip_open_from_source(src, 0, &error);
    int rc = 0;
    zip_int64_t live = 0; // members left
    if (!za) {
        rc = ZipError(error);
    } else {
        // The member is found by its exact name. A missing member gives ZE_ERR_NOT_FOUND.
        zip_int64_t index = zip_name_locate(za, member.c_str(), 0);
        if (index < 0) {
            rc = ZE_ERR_NOT_FOUND;
        } else if (data) {
            // freep 0: libzip reads data's bytes when zip_close writes, and data stays alive until
            // then within this call.
            zip_source_t *content = zip_source_buffer(za, data->data(), data->size(), 0);
            if (!content || zip_file_replace(za, static_cast<zip_uint64_t>(index), content, 0) < 0) {
                zip_source_free(content);
                rc = ZE_ERR_WRITE;
            }
        } else if (zip_delete(za, static_cast<zip_uint64_t>(index)) < 0) {
            rc = ZE_ERR_WRITE;
        }
        if (rc == 0) {
            zip_stat_t st;
            // Counts the entries that still stat, since a deleted index no longer does. live
            // decides whether anything of the archive is left.
            for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++)
                if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0)
                    live++;
            // zip_close writes the changed archive into src, which zip_source_keep kept alive. On
            // failure the archive is discarded.
            if (zip_close(za) < 0) {
                rc = ZE_ERR_WRITE;
                zip_discard(za);
            }
        } else {
            zip_discard(za);
        }
    }
    if (rc == 0) {
        out->clear();
        if (live == 0) {
            // libzip removes an archive left without members: it becomes the empty archive.
            static const uint8_t kEmpty[22] = {'P', 'K', 5, 6};
            out->assign(kEmpty, kEmpty + sizeof kEmpty);
        } else if (zip_source_open(src) < 0) {
            rc = ZE_ERR_READ;
        } else {
            uint8_t chunk[16384];
            zip_int64_t n;
            while ((n = zip_source_read(src, chunk, sizeof chunk)) > 0)
                out->insert(out->end(), chunk, chunk + n);
            if (n < 0)
                rc = ZE_ERR_READ;
            zip_source_close(src);
        }
    }
    // Drops the reference taken by zip_source_keep.
    zip_source_free(src);
    zip_error_fini(&error);
    return rc;
}

// Byte ranges of the instance's findings in data (what cleaning removes), or false when a
// finding cannot be cleaned.
bool CleanRanges(const PatternSet &patterns, const Settings &settings, const uint8_t *data, size_t size,
                 std::vector<std::pair<size_t, size_t>> *ranges)
{
    LayerFindings findings;
    std::vector<std::pair<size_t, size_t>> hits;
    const Automaton &ac = patterns.automaton;
    // One pass records every signature occurrence as a byte range: a 4-byte pattern ending at 10
    // covers 6..10.
    ac.Feed(0, data, size, [&](uint32_t pattern, size_t end) {
        if (pattern != kMarkerSig)
            hits.emplace_back(end - ac.PatternLength(pattern), end);
        if (std::find(findings.sigs.begin(), findings.sigs.end(), pattern) == findings.sigs.end())
            findings.sigs.push_back(pattern);
    });
    // A LayerPass over the same bytes collects the markers with their argument spans. It clears
    // findings first and fills sigs again itself.
    LayerPass pass(patterns, findings, nullptr);
    pass.Feed(data, size);
    pass.Finish();
    for (const Marker &m : findings.markers) {
        MarkerArgs args(m.text);
        // A NOCLEAN marker makes the whole layer uncleanable.
        if (args.verb == "NOCLEAN")
            return false;
        hits.emplace_back(m.start, m.end);
    }
    // A signature marked noclean also makes the layer uncleanable, unless its name is listed in
    // rule_exclusions.
    for (uint32_t s : findings.sigs) {
        const Signature &sig = patterns.sigs[s];
        if (sig.kind != SigKind::Marker && !sig.cleanable &&
            std::find(settings.rule_exclusions.begin(), settings.rule_exclusions.end(), sig.name) ==
                settings.rule_exclusions.end())
            return false;
    }
    // The ranges are sorted, then overlapping or touching ranges are merged: (2,6), (5,9), (9,12)
    // and (20,24) give (2,12) and (20,24).
    std::sort(hits.begin(), hits.end());
    ranges->clear();
    for (const auto &h : hits) {
        if (!ranges->empty() && h.first <= ranges->back().second)
            ranges->back().second = std::max(ranges->back().second, h.second);
        else
            ranges->push_back(h);
    }
    // Answers true with empty ranges when nothing was found; the callers treat that as a failure
    // to clean.
    return true;
}

// Copies the bytes outside the sorted, disjoint ranges. Thirty bytes minus (2,12) and (20,24) keep
// 0..2, 12..20 and 24..30, which is 16 bytes.
std::vector<uint8_t> WithoutRanges(const uint8_t *data, size_t size,
                                   const std::vector<std::pair<size_t, size_t>> &ranges)
{
    std::vector<uint8_t> out;
    out.reserve(size);
    size_t at = 0;
    for (const auto &r : ranges) {
        out.insert(out.end(), data + at, data + r.first);
        at = r.second;
    }
    out.insert(out.end(), data + at, data + size);
    return out;
}

// One scan of one resource. Run streams the root through a LayerPass. Layer and Report give each
// layer its verdict and callbacks. Members and ScanMember descend into archive members
// depth-first, and MemberAction rewrites the enclosing archives up to the root through
// ReplaceRoot.
class Scan {
public:
    // in->patterns must be set, which ZEScanResource checks. Settings and patterns are referenced,
    // not copied.
    Scan(Instance *in, RESOURCE *resource, Resource *root, void *user)
        : m_in(in), m_s(*in->settings), m_p(*in->patterns), m_resource(resource), m_root(root), m_user(user),
          m_x(GetScratch(m_own_scratch))
    {
        // SHA-1 is computed only when Kavelin checks are on and a CDF or UDF list has entries, or
        // when a cloud client (tuvo) is set.
        const bool lists = m_s.Config(ZECFG_KAVELIN_FLAG) &&
                           ((in->kavelin[ZE_KAVELIN_CDF] && !in->kavelin[ZE_KAVELIN_CDF]->entries.empty()) ||
                            (in->kavelin[ZE_KAVELIN_UDF] && !in->kavelin[ZE_KAVELIN_UDF]->entries.empty()));
        m_want_sha1 = lists || m_s.tuvo != nullptr;
        // The path shown to callbacks is r_File, else r_Name, else "".
        m_path = resource->r_File ? resource->r_File : resource->r_Name ? resource->r_Name : "";
        (void)m_resource;
    }

    // 0 when the scan ran, else the failure (forced or reading the file).
    int Run()
    {
        LayerFindings &f = m_x.findings[0];
        LayerPass pass(m_p, f, m_want_sha1 ? m_x.sha : nullptr);
        // The scan reads from offset 0, wherever the resource stood before.
        int rc = SeekResource(m_root, 0, SEEK_SET);
        if (rc < 0)
            return rc;
        bool keep = false;
        bool too_big = false;
        std::vector<uint8_t> archive;
        // The head a data-type query already read is this scan's first read.
        const uint8_t *head = nullptr;
        size_t head_len = 0;
        int16_t type = ZE_DT_UNKNOWN, sub = -1;
        // A head that ZEResourceDataType cached on this plug-in becomes the first chunk, together
        // with its type, instead of being read again.
        bool typed = TakeHead(m_root, &head, &head_len, &type, &sub);
        for (;;) {
            long n;
            const uint8_t *chunk;
            if (head) {
                n = static_cast<long>(head_len);
                chunk = head;
                head = nullptr;
            } else {
                n = ReadResource(m_root, m_x.buffer.data(), m_x.buffer.size());
                chunk = m_x.buffer.data();
            }
            if (n < 0)
                return static_cast<int>(n);
            if (n == 0)
                break;
            // The first chunk decides the course. An archive that will be taken apart is kept in
            // memory and matched member by member; anything else is matched as it streams.
            if (f.size == 0) {
                if (!typed)
                    SniffDataType(chunk, std::min<size_t>(static_cast<size_t>(n), 4096), &type, &sub);
                keep = WillExtractType(type, 0);
                pass.SetMatching(!keep);
                pass.SetType(type, sub);
            }
            if (keep) {
                // An archive that would pass kMaxMember is dropped from memory. Its layer is then
                // reported with ZE_ERR_EXTRACT_SIZE unless something is detected.
                if (archive.size() + static_cast<size_t>(n) > kMaxMember) {
                    keep = false;
                    too_big = true;
                    archive.clear();
                    archive.shrink_to_fit();
                } else {
                    archive.insert(archive.end(), chunk, chunk + n);
                }
            }
            // Every chunk still feeds the hash and the size, and the automaton too when matching
            // is on.
            pass.Feed(chunk, static_cast<size_t>(n));
        }
        pass.Finish();
        if (keep) {
            Frame frame;
            frame.data = archive.data();
            frame.size = archive.size();
            // The frame lives on this stack for the whole of Layer, members included.
            m_frames.push_back(&frame);
            rc = Layer(0, f, &frame, 0);
            m_frames.pop_back();
        } else {
            rc = Layer(0, f, nullptr, too_big ? ZE_ERR_EXTRACT_SIZE : 0);
        }
        return rc;
    }

private:
    // Only ZIP-based types are taken apart, and only when the archive-extraction flag is set.
    bool Extracts(int16_t type) const
    {
        return m_s.flags[kExtractArchive] && (type == ZE_DT_ZIP || type == ZE_DT_JAR || type == ZE_DT_OOXML);
    }

    bool WillExtract(const uint8_t *data, size_t size, int layer) const
    {
        int16_t type, sub;
        SniffDataType(data, std::min<size_t>(size, 4096), &type, &sub);
        return WillExtractType(type, layer);
    }

    // Members go one layer down, which must stay within decompress_layer and below ZE_MAX_LAYER.
    // With decompress_layer 2, the members of the root and of a layer-1 archive are opened, but
    // those of a layer-2 archive are not.
    bool WillExtractType(int16_t type, int layer) const
    {
        return Extracts(type) && layer + 1 <= m_s.decompress_layer && layer + 1 < ZE_MAX_LAYER;
    }

    // Handles one scanned layer: its verdict and callbacks, then its members. forced: a
    // status that stands when nothing is detected (limits). Answers a scan failure, or 0.
    int Layer(int layer, LayerFindings &f, Frame *archive, int forced)
    {
        // Type and subtype are kept per depth for the arrays in the callback record.
        m_types[layer] = f.type;
        m_subs[layer] = f.sub;
        zip_t *za = nullptr;
        zip_source_t *src = nullptr;
        int status = forced;
        if (archive) {
            zip_error_t error;
            zip_error_init(&error);
            // The archive is opened read-only over the frame's bytes, without owning them. If
            // opening fails, the layer becomes ZE_ERR_CORRUPT unless a status is already forced.
            src = zip_source_buffer_create(archive->data, archive->size, 0, &error);
            za = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
            if (!za) {
                zip_source_free(src);
                src = nullptr;
                if (status == 0)
                    status = ZE_ERR_CORRUPT;
            }
            zip_error_fini(&error);
        } else if (status == 0 && Extracts(f.type) && f.size > 0 &&
                   !(layer + 1 <= m_s.decompress_layer && layer + 1 < ZE_MAX_LAYER)) {
            // An archive type left closed only because of the depth limit is reported with
            // ZE_ERR_LAYER_LIMIT. An empty file is not.
            status = ZE_ERR_LAYER_LIMIT;
        }
        int rc = Report(layer, f, status);
        // Members are opened only when the report succeeded, no callback asked to stop, and this
        // layer itself was not cleaned or deleted.
        if (rc == 0 && za && !m_stop && !m_deleted)
            rc = Members(layer, za, archive);
        // The archive was opened read-only, so discarding it writes nothing; it also frees src.
        if (za)
            zip_discard(za);
        return rc;
    }

    // Verdict of one layer and its callbacks; members of an archive follow in Members.
    int Report(int layer, LayerFindings &f, int status)
    {
        // m_deleted and m_noclean apply to one layer. They are reset here, then read by
        // MemberAction and by Layer after this Report.
        m_deleted = false;
        std::vector<Detection> &found = m_x.detections;
        found.clear();
        int scan_error = 0, fail = 0;
        long hang_ms = 0;
        bool action_marker = false;
        int marker_action = 0, marker_outcome = 0;
        m_noclean = false;
        // Signatures first, then detections forced by markers, then the lists.
        for (uint32_t s : f.sigs) {
            const Signature &sig = m_p.sigs[s];
            // Rule exclusions drop loaded signatures by name; the test-file built-in is reported
            // regardless.
            if (sig.kind == SigKind::Signature && std::find(m_s.rule_exclusions.begin(), m_s.rule_exclusions.end(),
                                                            sig.name) != m_s.rule_exclusions.end())
                continue;
            Detection d;
            d.name = sig.name;
            d.level = sig.level;
            d.major = sig.major;
            found.push_back(std::move(d));
        }
        for (const Marker &m : f.markers) {
            MarkerArgs args(m.text);
            // DETECT adds a detection from its name=, source=, level=, action= and type= words. A
            // source of "cdf" or "1" picks CDF, "udf" or "2" picks UDF, and anything else is
            // global. Only list sources carry the layer's SHA-1.
            if (args.verb == "DETECT") {
                Detection d;
                d.name = args.Get("name", "NOVK_Marker_Detection");
                std::string source = args.Get("source", "global");
                d.source = source == "cdf" || source == "1"   ? ZE_SOURCE_CDF
                           : source == "udf" || source == "2" ? ZE_SOURCE_UDF
                                                              : ZE_SOURCE_GLOBAL;
                d.level = static_cast<int32_t>(strtol(args.Get("level", "0").c_str(), nullptr, 0));
                d.action = static_cast<uint16_t>(strtol(args.Get("action", "0").c_str(), nullptr, 0));
                d.major = args.Get("type", "Virus");
                d.sha1 = f.have_sha1 && d.source != ZE_SOURCE_GLOBAL ? f.sha1 : nullptr;
                found.push_back(std::move(d));
            } else if (args.verb == "ERROR") {
                if (status == 0)
                    status = static_cast<int>(args.Num(0, ZE_ERR_SCAN_FAILED));
            } else if (args.verb == "SCANERR") {
                scan_error = static_cast<int>(args.Num(0, ZE_ERR_READ));
            } else if (args.verb == "FAIL") {
                fail = static_cast<int>(args.Num(0, ZE_ERR_SCAN_FAILED));
            } else if (args.verb == "ACTION") {
                action_marker = true;
                marker_action = static_cast<int>(args.Num(0, ZE_DO_CLEAN));
                marker_outcome = static_cast<int>(args.Num(1, 0));
            } else if (args.verb == "NOCLEAN") {
                m_noclean = true;
            } else if (args.verb == "OLE") {
                // OLE passes its first word as the embedded object's name and its second as the
                // object's resource type.
                Ole(layer, args.words.empty() ? "" : args.words[0], static_cast<int32_t>(args.Num(1, 0)));
            } else if (args.verb == "HANG") {
                // HANG sleeps for 1000 ms when no number is given, and never longer than
                // kMaxHangMs.
                hang_ms = std::min(args.Num(0, 1000), kMaxHangMs);
            }
        }
        if (hang_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(hang_ms));
        // The code is returned through Layer and Run, so the scan ends with no callback for this
        // layer.
        if (fail)
            return fail;
        // A hit in each list for the layer's SHA-1 adds a detection, CDF before UDF, with the
        // entry's name, action and hash.
        if (f.have_sha1 && m_s.Config(ZECFG_KAVELIN_FLAG)) {
            for (int type : {ZE_KAVELIN_CDF, ZE_KAVELIN_UDF}) {
                const auto &list = m_in->kavelin[type];
                const ZE_KAVELIN_ENTRY *e = list ? list->Find(f.sha1) : nullptr;
                if (!e)
                    continue;
                Detection d;
                d.name = e->name;
                d.source = type == ZE_KAVELIN_CDF ? ZE_SOURCE_CDF : ZE_SOURCE_UDF;
                d.action = static_cast<uint16_t>(e->action);
                d.sha1 = e->sha1;
                d.major = type == ZE_KAVELIN_CDF ? "CDF_" : "UDF_";
                found.push_back(std::move(d));
            }
        }
        // The cloud is asked only when nothing was found and no status or scan error stands. A
        // failed query becomes the status.
        if (found.empty() && status == 0 && scan_error == 0 && m_s.tuvo && f.have_sha1)
            status = CloudQuery(f, &found);
        // Without multi-detection only the first detection survives, in the order signature, then
        // marker detection, then list hit, then cloud.
        if (!found.empty() && !m_s.Config(ZECFG_ENABLE_MULTI_DETECTION_FLAG))
            found.resize(1);

        ZEPFCB &pfcb = Pfcb(layer);
        ZE_VIRUS_INFO *info = nullptr;
        if (!found.empty()) {
            info = Info(found);
            // Any detection sets the status to 1, overriding a forced limit status.
            status = 1;
        } else if (scan_error) {
            status = scan_error;
        }
        pfcb.pfcb_Status = status;
        pfcb.pfcb_VirusInfo = info;
        // The callback sees ZE_DO_NOTHING as the proposed action, or 0 for a scan error with no
        // detection, and may change it in place.
        int32_t action = found.empty() && scan_error ? 0 : ZE_DO_NOTHING;
        Callback(pfcb, ZE_PHASE_SCANNED, &action);
        // An ACTION marker drives the phases itself. A callback answer of ZE_ERR_STOP_SCAN stops
        // the scan before further members; an answer of 1 has the engine carry out the returned
        // action, reported at phase ACTION2.
        if (action_marker) {
            int32_t a = marker_action;
            pfcb.pfcb_Status = marker_outcome;
            int answer = Callback(pfcb, ZE_PHASE_ACTION1, &a);
            if (answer == ZE_ERR_STOP_SCAN)
                m_stop = true;
            else if (answer == 1)
                Act(layer, f, pfcb, a, ZE_PHASE_ACTION2);
        } else if (layer > 0 && !found.empty() && (action == ZE_DO_CLEAN || action == ZE_DO_DELETE)) {
            // Otherwise the engine acts only on an archive member (layer > 0) with a detection,
            // and only when the callback chose clean or delete. The root is left to the caller.
            Act(layer, f, pfcb, action, ZE_PHASE_ACTION1);
        }
        return 0;
    }

    // The engine's action on an archive member and its report (phase 2, or 3 when asked
    // again from phase 2).
    void Act(int layer, LayerFindings &f, ZEPFCB &pfcb, int32_t action, uint32_t phase)
    {
        // Only members are changed; for the root the outcome is 0.
        int outcome = layer > 0 ? MemberAction(layer, f, action) : 0;
        pfcb.pfcb_Status = outcome;
        int32_t a = action;
        int answer = Callback(pfcb, phase, &a);
        // At most two rounds. At phase ACTION1, an answer of 1 with clean or delete acts once more
        // at ACTION2, and that round asks nothing further.
        if (phase == ZE_PHASE_ACTION1) {
            if (answer == ZE_ERR_STOP_SCAN)
                m_stop = true;
            else if (answer == 1 && (a == ZE_DO_CLEAN || a == ZE_DO_DELETE))
                Act(layer, f, pfcb, a, ZE_PHASE_ACTION2);
        }
    }

    // Needs m_member_data, which only ScanMember sets. Members reported through MemberReport have
    // none and get ZE_ERR_PARAM.
    int MemberAction(int layer, LayerFindings &f, int action)
    {
        (void)f;
        if (layer < 1 || static_cast<size_t>(layer) > m_frames.size() || !m_member_data)
            return ZE_ERR_PARAM;
        std::vector<uint8_t> cleaned;
        if (action == ZE_DO_CLEAN) {
            std::vector<std::pair<size_t, size_t>> ranges;
            // Cleaning fails on a NOCLEAN marker, on a member that is itself an archive, and when
            // nothing removable is found.
            if (m_noclean || m_member_is_archive ||
                !CleanRanges(m_p, m_s, m_member_data->data(), m_member_data->size(), &ranges) || ranges.empty())
                return ZE_ERR_CLEAN_FAILED;
            cleaned = WithoutRanges(m_member_data->data(), m_member_data->size(), ranges);
        }
        // Rewrite the member's archive, then every enclosing one, then the file itself.
        Frame *frame = m_frames[layer - 1];
        std::vector<uint8_t> next;
        // Later actions in the same archive start from the bytes already rewritten.
        const uint8_t *bytes = frame->changed ? frame->current.data() : frame->data;
        size_t size = frame->changed ? frame->current.size() : frame->size;
        // A delete passes no data, so the member is removed.
        int rc = RewriteZip(bytes, size, m_member_name, action == ZE_DO_CLEAN ? &cleaned : nullptr, &next);
        if (rc != 0)
            return rc;
        // chain[c] becomes the new bytes of m_frames[layer - 1 - c]. For a member at layer 3,
        // chain[0] is its archive m_frames[2], chain[1] is m_frames[1] with the member
        // m_frames[2]->name replaced, and chain[2] is the root.
        std::vector<std::vector<uint8_t>> chain {std::move(next)};
        for (int i = layer - 1; i > 0; i--) {
            Frame *parent = m_frames[i - 1];
            const uint8_t *pb = parent->changed ? parent->current.data() : parent->data;
            size_t ps = parent->changed ? parent->current.size() : parent->size;
            std::vector<uint8_t> up;
            rc = RewriteZip(pb, ps, m_frames[i]->name, &chain.back(), &up);
            if (rc != 0)
                return rc;
            chain.push_back(std::move(up));
        }
        // The frames change only after the root has been replaced, so a failure leaves them
        // describing the file as it still is.
        rc = ReplaceRoot(chain.back());
        if (rc != 0)
            return rc;
        for (int i = layer - 1, c = 0; i >= 0; i--, c++) {
            m_frames[i]->current = std::move(chain[c]);
            m_frames[i]->changed = true;
        }
        m_deleted = true; // a cleaned or deleted member is not taken apart further
        return 0;
    }

    // The file's new content, handed to its plug-in's replace entry as a resource.
    int ReplaceRoot(const std::vector<uint8_t> &content)
    {
        // Only a plug-in root with cf_Replace can take new content; a file root gets ZE_ERR_PARAM.
        if (m_root->kind != Resource::kPlugin || !m_root->io->cf_Replace)
            return ZE_ERR_PARAM;
        const char *env_tmp = getenv("TMPDIR");
        // The temporary directory is the settings' temp_path, else TMPDIR, else /tmp.
        std::string dir = !m_s.temp_path.empty() ? m_s.temp_path : env_tmp ? env_tmp : "/tmp";
        std::string tmpl = dir + "/novk_member.XXXXXX";
        // mkstemp fills in the XXXXXX in place and creates the file, so tmpl then names it.
        int fd = mkstemp(&tmpl[0]);
        if (fd < 0)
            return ZE_ERR_OPEN;
        int rc = 0;
        size_t done = 0;
        while (done < content.size() && rc == 0) {
            ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (errno != EINTR)
                rc = ZE_ERR_WRITE;
        }
        close(fd);
        if (rc == 0) {
            ZE_RESOURCE_HANDLE *res = nullptr;
            // The plug-in gets the temporary file as a read-only resource. The file is closed and
            // removed right after cf_Replace returns.
            rc = ZEOpenResource(&tmpl[0], ZE_RESOURCE_FILE, 0, 0, 0, &res);
            if (rc == 0) {
                rc = m_root->io->cf_Replace(m_root->io->context, res);
                ZECloseResource(res);
            }
        }
        // The file is removed whether or not writing or replacing succeeded.
        unlink(tmpl.c_str());
        return rc;
    }

    int Members(int layer, zip_t *za, Frame *archive)
    {
        const int member_layer = layer + 1;
        // pre_extract gets writable copies of the file path and of the archive name, which is the
        // file path again at layer 0.
        if (m_s.pre_extract) {
            std::string path = m_path;
            std::string archive_name = layer == 0 ? path : m_names[layer];
            m_s.pre_extract(m_in, &path[0], &archive_name[0], m_user);
        }
        zip_int64_t entries = zip_get_num_entries(za, 0);
        uint32_t scanned = 0;
        for (zip_int64_t i = 0; i < entries && !m_stop; i++) {
            zip_stat_t st;
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
                continue;
            std::string name = st.name;
            // Directory entries, whose names end in '/', are skipped.
            if (!name.empty() && name.back() == '/')
                continue;
            // With process-all, every member except excluded extensions is opened; otherwise only
            // members with listed extensions are.
            bool wanted = m_s.flags[kProcessAllFileInArc] ? !ExtIn(m_s.ext_tables[ZE_EXT_ARCH_PROCESS_EXCLUDE], st.name)
                                                          : ExtIn(m_s.ext_tables[ZE_EXT_ARCH_PROCESS], st.name);
            if (!wanted)
                continue;
            m_names[member_layer] = name;
            LayerFindings &f = m_x.findings[member_layer];
            f.Clear();
            // Only wanted members are counted; 0 means no count limit. With extract_count 3, the
            // fourth wanted member is reported with ZE_ERR_EXTRACT_COUNT and the rest of this
            // archive is skipped.
            if (m_s.extract_count && ++scanned > m_s.extract_count) {
                MemberReport(member_layer, f, ZE_ERR_EXTRACT_COUNT);
                break;
            }
            int limit = MemberLimit(st);
            std::vector<uint8_t> data;
            if (limit == 0)
                limit = Extract(za, static_cast<zip_uint64_t>(i), st, &data);
            // A member that hits a limit is reported with that limit, and the loop goes on.
            if (limit != 0) {
                MemberReport(member_layer, f, limit);
                continue;
            }
            int rc = ScanMember(member_layer, name, data);
            // A failed member scan, such as a FAIL marker, ends the whole scan.
            if (rc != 0)
                return rc;
        }
        (void)archive;
        return 0;
    }

    // Largest member taken into memory, bytes.
    uint64_t SizeLimit() const
    {
        // extract_size_mb is in MiB, with 0 meaning kMaxMember, and is never above kMaxMember: 10
        // gives 10485760 bytes.
        uint64_t limit = m_s.extract_size_mb ? static_cast<uint64_t>(m_s.extract_size_mb) << 20 : kMaxMember;
        return std::min<uint64_t>(limit, kMaxMember);
    }

    // What the member's headers announce already rules out; the bytes read decide the rest.
    int MemberLimit(const zip_stat_t &st) const
    {
        // Encrypted members are refused before any reading.
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return ZE_ERR_ENCRYPTED;
        if (!(st.valid & ZIP_STAT_SIZE))
            return ZE_ERR_CORRUPT;
        if (st.size > SizeLimit())
            return ZE_ERR_EXTRACT_SIZE;
        // The announced ratio is size / comp_size in integer division. With ratio 100 and 1000
        // compressed bytes, 100000 is refused while 99999 (ratio 99) passes. A compressed size of
        // 0 with content is refused.
        if (m_s.extract_ratio && st.size > 0 && (st.valid & ZIP_STAT_COMP_SIZE) &&
            (st.comp_size == 0 || st.size / st.comp_size >= m_s.extract_ratio))
            return ZE_ERR_EXTRACT_RATIO;
        return 0;
    }

    // Reads the member in bounded chunks through the scratch buffer: the member's buffer
    // grows with the bytes that really come out, never with the size the archive announces,
    // and reading stops at the size and ratio limits. A member whose bytes differ in number
    // from its header is a size error.
    int Extract(zip_t *za, zip_uint64_t index, const zip_stat_t &st, std::vector<uint8_t> *data)
    {
        zip_file_t *zf = zip_fopen_index(za, index, 0);
        if (!zf)
            return ZE_ERR_CORRUPT;
        const uint64_t limit = SizeLimit();
        // Inflated bytes at which the ratio limit is reached (none when no limit applies).
        uint64_t ratio_cap = UINT64_MAX;
        // ratio_cap stays unlimited when no compressed size is known or the product would
        // overflow.
        if (m_s.extract_ratio && (st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size > 0 &&
            st.comp_size <= UINT64_MAX / m_s.extract_ratio)
            ratio_cap = st.comp_size * m_s.extract_ratio;
        data->clear();
        data->reserve(static_cast<size_t>(std::min<uint64_t>(st.size, kChunk))); // a hint, no more
        int rc = 0;
        for (;;) {
            size_t at = data->size();
            // Checked before each read, so a member reaching limit + 1 bytes is over the size
            // limit.
            if (at > limit) {
                rc = ZE_ERR_EXTRACT_SIZE;
                break;
            }
            // With ratio 100 and 1000 compressed bytes, reading stops once 100000 bytes are in,
            // whatever the header claims.
            if (at > 0 && at >= ratio_cap) {
                rc = ZE_ERR_EXTRACT_RATIO;
                break;
            }
            // One byte past the limit is enough to know the member is over it.
            size_t want = static_cast<size_t>(std::min<uint64_t>(m_x.buffer.size(), limit + 1 - at));
            zip_int64_t got = zip_fread(zf, m_x.buffer.data(), want);
            if (got < 0) {
                // libzip itself refuses the end of a member whose length is not its header's.
                bool short_or_long = zip_error_code_zip(zip_file_get_error(zf)) == ZIP_ER_INCONS && at != st.size;
                rc = short_or_long ? ZE_ERR_EXTRACT_SIZE : ZE_ERR_CORRUPT;
                break;
            }
            if (got == 0)
                break;
            data->insert(data->end(), m_x.buffer.data(), m_x.buffer.data() + got);
        }
        zip_fclose(zf);
        // A member that ends cleanly with a byte count other than its header's is a size error
        // too.
        if (rc == 0 && data->size() != st.size)
            rc = ZE_ERR_EXTRACT_SIZE;
        return rc;
    }

    // Scans one member's bytes. The member is taken apart further when it is itself an archive
    // within the depth limit; otherwise it is matched whole.
    int ScanMember(int layer, const std::string &name, std::vector<uint8_t> &data)
    {
        LayerFindings &f = m_x.findings[layer];
        bool extract = WillExtract(data.data(), data.size(), layer);
        // post_extract sees the member as a memory resource carrying its type (0xffff for
        // unknown), with the name as both r_Name and r_File. The handle is closed before the
        // member is scanned.
        if (m_s.post_extract) {
            ZE_RESOURCE_HANDLE *handle = NewMemoryResource(data.data(), data.size());
            int16_t type, sub;
            SniffDataType(data.data(), std::min<size_t>(data.size(), 4096), &type, &sub);
            handle->rh_DataType = type == ZE_DT_UNKNOWN ? 0xffff : static_cast<uint16_t>(type);
            handle->rh_DataSubType = static_cast<uint16_t>(sub);
            RESOURCE member = {const_cast<char *>(name.c_str()), const_cast<char *>(name.c_str()), handle, 0, 0};
            m_s.post_extract(m_in, &member, m_user);
            ZECloseResource(handle);
        }
        LayerPass pass(m_p, f, m_want_sha1 ? m_x.sha : nullptr);
        pass.SetMatching(!extract);
        pass.Feed(data.data(), data.size());
        pass.Finish();
        // Set before Layer so that an action chosen in Report can rewrite this member. Nested
        // members overwrite these fields, but only after this layer's Report has run.
        m_member_data = &data;
        m_member_name = name;
        m_member_is_archive = extract;
        int rc;
        if (extract) {
            Frame frame;
            frame.data = data.data();
            frame.size = data.size();
            // The name lets an action deeper down replace this archive inside its parent.
            frame.name = name;
            m_frames.push_back(&frame);
            rc = Layer(layer, f, &frame, 0);
            m_frames.pop_back();
            // The rewritten archive of a changed member is already in the enclosing frames.
        } else {
            rc = Layer(layer, f, nullptr, 0);
        }
        // Cleared so that no later action points at this member's bytes.
        m_member_data = nullptr;
        return rc;
    }

    // Reports a member that was not read: its type is unknown and it has no data, so no engine
    // action can follow. Members cleared its findings beforehand.
    void MemberReport(int layer, LayerFindings &f, int status)
    {
        f.type = ZE_DT_UNKNOWN;
        m_member_data = nullptr;
        Report(layer, f, status);
    }

    int CloudQuery(const LayerFindings &f, std::vector<Detection> *found)
    {
        uint8_t *result = nullptr;
        uint32_t result_size = 0;
        void *bucket = nullptr;
        int rc = m_s.tuvo->query(m_in, ZE_TUVO_CRC_SHA1, f.sha1, 20, &result, &result_size, 0, &bucket);
        // Only the SHA-1 is sent. A first result byte other than 0 counts as a detection, and it
        // is judged before the bucket is handed back.
        bool detected = rc == 0 && result && result_size > 0 && result[0] != 0;
        if (m_s.tuvo->free_bucket && bucket)
            m_s.tuvo->free_bucket(m_in, bucket);
        // A query error becomes ZE_ERR_CLOUD_QUERY, after the bucket has been freed.
        if (rc != 0)
            return ZE_ERR_CLOUD_QUERY;
        if (detected) {
            Detection d;
            d.name = "TUVO_Cloud_Detection";
            d.major = "Virus";
            found->push_back(std::move(d));
        }
        return 0;
    }

    void Ole(int layer, const std::string &name, int32_t resource_type)
    {
        // Runs only with an ole_embed callback and for layers below ole_layer.
        if (!m_s.ole_embed || layer >= m_s.ole_layer)
            return;
        ZE_OLE_EMBED_INFO info;
        memset(&info, 0, sizeof info);
        info.oei_Layer = layer;
        info.oei_DataType = static_cast<uint16_t>(ZE_DT_MSWORD);
        info.oei_SubType = 0xffff;
        // object and info live on this stack, so they are valid only during the callback.
        RESOURCE object = {const_cast<char *>(name.c_str()), const_cast<char *>(name.c_str()), nullptr, resource_type,
                           0};
        info.oei_Object = &object;
        m_s.ole_embed(m_in, &info, m_user);
    }

    // Fills the shared callback record for a layer. It sets member names for layers 1..layer and
    // types for 0..layer, with zero or null above. FileName is "" at the root and the member name
    // below it.
    ZEPFCB &Pfcb(int layer)
    {
        ZEPFCB &p = m_x.pfcb;
        p.pfcb_CompressLayer = layer;
        p.pfcb_UserData = m_user;
        for (int l = 0; l < ZE_MAX_LAYER; l++) {
            p.pfcb_NameInArchive[l] = l >= 1 && l <= layer ? &m_names[l][0] : nullptr;
            p.pfcb_Type[l] = l <= layer ? static_cast<uint16_t>(m_types[l]) : 0;
            p.pfcb_SubType[l] = l <= layer ? static_cast<uint16_t>(m_subs[l]) : 0;
        }
        p.pfcb_FileName = layer == 0 ? const_cast<char *>("") : &m_names[layer][0];
        p.pfcb_NewName[0] = 0;
        (void)snprintf(p.pfcb_FilePath, sizeof p.pfcb_FilePath, "%s", m_path);
        return p;
    }

    // Name and major type come from the first detection; the level comes from the first global
    // detection if any, else from the first detection. Nodes link in detection order and point at
    // the detections' names and hashes, which stay valid until the next Report.
    ZE_VIRUS_INFO *Info(const std::vector<Detection> &found)
    {
        ZE_VIRUS_INFO &info = m_x.info;
        memset(&info, 0, sizeof info);
        info.vi_Size = ZE_VIRUS_INFO_SIZE;
        (void)snprintf(info.vi_VirusName, sizeof info.vi_VirusName, "%s", found[0].name.c_str());
        info.vi_MajorType = MajorIndex(found[0].major);
        info.vi_DetectionLevel = found[0].level;
        for (const auto &d : found)
            if (d.source == ZE_SOURCE_GLOBAL) {
                info.vi_DetectionLevel = d.level;
                break;
            }
        auto &nodes = m_x.nodes;
        nodes.assign(found.size(), ZE_DETECTION_NODE {});
        for (size_t i = 0; i < found.size(); i++) {
            ZE_DETECTION_NODE &n = nodes[i];
            n.dn_Valid = 1;
            n.dn_Source = found[i].source;
            n.dn_LongName = const_cast<char *>(found[i].name.c_str());
            n.dn_SHA1 = const_cast<uint8_t *>(found[i].sha1);
            n.dn_Action = found[i].action;
            n.dn_Next = i + 1 < found.size() ? &nodes[i + 1] : nullptr;
        }
        info.vi_DetectionList = nodes.data();
        return &info;
    }

    int Callback(ZEPFCB &pfcb, uint32_t phase, int32_t *action)
    {
        // Without a callback every phase answers 0, so no action ever follows.
        return m_s.process_file ? m_s.process_file(m_in, &pfcb, phase, action) : 0;
    }

    std::unique_ptr<Scratch> m_own_scratch; // declared first: m_x may refer to it
    Instance *m_in;
    const Settings &m_s;
    const PatternSet &m_p;
    RESOURCE *m_resource;
    Resource *m_root;
    void *m_user;
    Scratch &m_x;
    bool m_want_sha1 = false;
    const char *m_path;
    // m_names[l] is the member name at layer l; slot 0 is unused.
    std::string m_names[ZE_MAX_LAYER];
    int16_t m_types[ZE_MAX_LAYER] = {};
    int16_t m_subs[ZE_MAX_LAYER] = {};
    std::vector<Frame *> m_frames; // m_frames[l]: the archive whose members are at layer l + 1
    // The member whose verdict is being reported; null outside ScanMember.
    std::vector<uint8_t> *m_member_data = nullptr;
    std::string m_member_name;
    bool m_member_is_archive = false;
    bool m_noclean = false;
    bool m_deleted = false;
    bool m_stop = false;
};

} // namespace

} // namespace novk

using namespace novk;

extern "C" {

// Scans a resource given by an open handle or by a path. A path is opened here and closed
// afterwards. Loaded patterns are required.
int ZEScanResource(ZEHANDLE handle, RESOURCE *resource, void *user)
{
    NOVK_FORCED("ZEScanResource");
    Instance *in = ToInstance(handle);
    if (!in || !resource)
        return ZE_ERR_PARAM;
    if (!in->patterns)
        return ZE_ERR_NO_PATTERN;
    Resource *root = nullptr;
    ZE_RESOURCE_HANDLE *opened = nullptr;
    int rc = 0;
    // r_Handle takes precedence over r_File.
    if (resource->r_Handle) {
        root = ToResource(resource->r_Handle);
        if (!root)
            rc = ZE_ERR_PARAM;
    } else if (resource->r_File) {
        rc = ZEOpenResource(resource->r_File, ZE_RESOURCE_FILE, 0, 0, 0, &opened);
        root = opened ? ToResource(opened) : nullptr;
    } else {
        rc = ZE_ERR_PARAM;
    }
    if (rc == 0) {
        Scan scan(in, resource, root, user);
        rc = scan.Run();
        DropHead(root); // a head serves one scan: actions may have changed the file since
    }
    if (opened)
        ZECloseResource(opened);
    if (JournalOn())
        Journal("ZEScanResource", JsonStr("path", resource->r_File), rc);
    return rc;
}

// Cleans a file in place; virus_name and flags are ignored. Every finding that the instance's
// patterns and markers yield is removed.
int ZECleanVirus(ZEHANDLE handle, const char *path, const char *virus_name, uint32_t flags, void *reserved)
{
    (void)virus_name;
    (void)flags;
    (void)reserved;
    NOVK_FORCED("ZECleanVirus");
    Instance *in = ToInstance(handle);
    if (!in || !path)
        return ZE_ERR_PARAM;
    if (!in->patterns)
        return ZE_ERR_NO_PATTERN;
    int rc = 0;
    // O_NOFOLLOW refuses a symbolic link as the last path element.
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        rc = ZE_ERR_OPEN;
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxMember) {
        rc = ZE_ERR_CLEAN_FAILED;
    } else {
        std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < data.size()) {
            // Reads at offset got. EINTR retries, while an early end (0) is a read error.
            ssize_t n = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                rc = ZE_ERR_READ;
                break;
            }
            got += static_cast<size_t>(n);
        }
        std::vector<std::pair<size_t, size_t>> ranges;
        if (rc == 0 &&
            (!CleanRanges(*in->patterns, *in->settings, data.data(), data.size(), &ranges) || ranges.empty()))
            rc = ZE_ERR_CLEAN_FAILED;
        if (rc == 0) {
            std::vector<uint8_t> clean = WithoutRanges(data.data(), data.size(), ranges);
            size_t done = 0;
            while (done < clean.size() && rc == 0) {
                // The cleaned bytes are written over the start of the file, which is then
                // truncated to their length: 30 bytes losing (2,12) and (20,24) become 16.
                ssize_t n = pwrite(fd, clean.data() + done, clean.size() - done, static_cast<off_t>(done));
                if (n > 0)
                    done += static_cast<size_t>(n);
                else if (errno != EINTR)
                    rc = ZE_ERR_WRITE;
            }
            if (rc == 0 && ftruncate(fd, static_cast<off_t>(clean.size())) != 0)
                rc = ZE_ERR_WRITE;
        }
    }
    if (fd >= 0)
        close(fd);
    // Journaled on every path after the parameter checks.
    Journal("ZECleanVirus", JsonStr("path", path), rc);
    return rc;
}

} // extern "C"
