// Test helpers for the scan engine stand-in: an engine over generated pattern files, a
// recorder of what the callbacks see, ZIP builders and the test file's bytes.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "kz_ioplugin.h"
#include "novk_writer.h"
#include "zeapi.h"

// The standard anti-malware test file, assembled here so that no source holds it.
std::string TestFileBytes();

struct SeenNode {
    int source;
    std::string long_name;
    bool has_sha1;
    int action;
};

// One callback as the engine made it.
struct Seen {
    uint32_t phase = 0;
    int layer = 0;
    int status = 0;
    int32_t action = 0;
    std::string file_name;
    std::vector<std::string> names; // pfcb_NameInArchive[1..layer]
    uint16_t type = 0;
    std::string virus; // vi_VirusName
    int level = 0;
    std::vector<SeenNode> nodes;
};

struct Recorder {
    std::vector<Seen> seen;
    std::vector<std::string> members;  // post-extraction callbacks
    std::vector<std::string> archives; // pre-extraction callbacks
    std::vector<std::string> ole;      // embedded objects
    // Answer and *action of the process-file callback (default: 0, unchanged).
    std::function<int(const Seen &, int32_t *action)> answer;

    std::vector<Seen> Phase(uint32_t phase) const;
    std::vector<Seen> Detections() const; // phase 1 with a positive status
};

class Engine {
public:
    // A parent with the given signatures in "qxp$sig.123" under dir (version 12.123.45) and
    // an engine instance that shares them, with every callback registered.
    Engine(const std::string &dir, const std::vector<novk_writer::Sig> &sigs);
    ~Engine();
    ZEHANDLE parent() const { return m_parent; }
    ZEHANDLE engine() const { return m_engine; }
    // Makes the engine instance again (after the parent's lists changed).
    void Reshare();

    // Scans through a plug-in in a child instance, as scan control does. Answers
    // ZEScanResource's result.
    int Scan(ZEIOPlugIn *io, Recorder *rec, const char *path = "/scanned/file");
    int ScanFile(const std::string &path, Recorder *rec, KzIOStats *stats = nullptr);
    int ScanBytes(const std::string &bytes, Recorder *rec, std::string *after = nullptr);

private:
    ZEHANDLE m_parent = nullptr, m_engine = nullptr;
};

struct ZipMember {
    std::string name;
    std::string data;
    bool store = false;   // no compression
    bool encrypt = false; // AES-256 with a password
};
std::string ZipBytes(const std::vector<ZipMember> &members);
// The ZIP with the uncompressed size its headers give for each member (local and central)
// set to announced, except the members named in keep.
std::string ZipAnnouncing(std::string zip, uint32_t announced, const std::vector<std::string> &keep);
// Member names and contents of a ZIP held in memory.
std::vector<std::pair<std::string, std::string>> ZipRead(const std::string &bytes);

std::string ReadAll(const std::string &path);
void WriteAll(const std::string &path, const std::string &content, int mode = 0644);
