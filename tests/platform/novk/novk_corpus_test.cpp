// Real files: Debian's documentation holds nothing, installed jars are taken apart;
// mutated archives never upset the engine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "kz_test_env.h"
#include "novk_test_util.h"

namespace {

std::vector<novk_writer::Sig> ManySigs(size_t n)
{
    std::vector<novk_writer::Sig> sigs;
    // The fixed seed gives the same 1000 signatures on every run. Each rng() value is cut to its
    // low byte, making 16 bytes per signature.
    std::mt19937 rng(7);
    for (size_t i = 0; i < n; i++) {
        std::string bytes;
        for (int k = 0; k < 16; k++)
            bytes += static_cast<char>(rng());
        // Only name and pattern are given; the other fields are left at their defaults.
        sigs.push_back({"Sig_" + std::to_string(i), bytes});
    }
    return sigs;
}

// Walks depth first into every subfolder. limit is checked before each entry against the shared
// vector, so it caps the total across all folders and not per folder.
void Walk(const std::string &dir, std::vector<std::string> *files, size_t limit, const char *suffix = "")
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        if (files->size() >= limit)
            break;
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        // lstat keeps links from being followed, so a link is neither entered nor collected.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            Walk(path, files, limit, suffix);
        else if (S_ISREG(st.st_mode) && name.size() >= strlen(suffix) &&
                 name.compare(name.size() - strlen(suffix), std::string::npos, suffix) == 0)
            files->push_back(path);
    }
    closedir(d);
}

TEST(NovkCorpus, DebianDocumentationHoldsNothing)
{
    KzTestRoot();
    // A thousand random signatures must give no false hits across up to 3000 real files.
    Engine engine(KzTempDir("novk_docs"), ManySigs(1000));
    std::vector<std::string> files;
    Walk("/usr/share/doc", &files, 3000);
    if (files.empty())
        GTEST_SKIP() << "no documentation installed";
    for (const auto &f : files) {
        Recorder rec;
        ASSERT_EQ(engine.ScanFile(f, &rec), 0) << f;
        EXPECT_TRUE(rec.Detections().empty()) << f;
        for (const auto &s : rec.Phase(ZE_PHASE_SCANNED))
            EXPECT_GE(s.status, 0) << f;
    }
}

TEST(NovkCorpus, InstalledJarsAreReadAsLayers)
{
    KzTestRoot();
    // An engine without signatures can only take the jars apart, never flag them.
    Engine engine(KzTempDir("novk_jars"), {});
    std::vector<std::string> jars;
    Walk("/usr/share/java", &jars, 10, ".jar");
    // Both walks fill the same vector, so the second adds files only while fewer than 10 have been
    // found.
    Walk("/usr/share/maven-repo", &jars, 10, ".jar");
    if (jars.empty())
        GTEST_SKIP() << "no jar installed";
    for (const auto &jar : jars) {
        Recorder rec;
        ASSERT_EQ(engine.ScanFile(jar, &rec), 0) << jar;
        auto seen = rec.Phase(ZE_PHASE_SCANNED);
        ASSERT_GT(seen.size(), 1u) << jar;
        // The outer file must be typed as a jar, and its first member must be at layer 1.
        EXPECT_EQ(seen[0].type, ZE_DT_JAR) << jar;
        EXPECT_EQ(seen[1].layer, 1) << jar;
        EXPECT_TRUE(rec.Detections().empty()) << jar;
    }
}

TEST(NovkCorpus, MutatedArchivesAreScannedWithoutHarm)
{
    KzTestRoot();
    Engine engine(KzTempDir("novk_fuzz"), {{"Troj_Alpha", "ALPHA-SIGNATURE"}});
    std::string nested = ZipBytes({{"in.zip", ZipBytes({{"a.txt", "ALPHA-SIGNATURE " + std::string(300, 'a')}})},
                                   {"b.bin", std::string(2000, 'b')},
                                   {"c.txt", "NOVK-STANDIN:DETECT name=X"}});
    std::mt19937 rng(42);
    for (int round = 0; round < 1500; round++) {
        std::string bytes = nested;
        // Each round applies between 1 and 8 edits. An edit overwrites one byte, erases up to 15
        // bytes, or inserts up to 15 copies of a byte.
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; e++) {
            size_t at = rng() % bytes.size();
            switch (rng() % 3) {
            case 0: bytes[at] = static_cast<char>(rng()); break;
            case 1: bytes.erase(at, rng() % 16); break;
            default: bytes.insert(at, std::string(rng() % 16, static_cast<char>(rng()))); break;
            }
        }
        // One round in five is also cut to a random length from 0 to the full size.
        if (round % 5 == 0)
            bytes.resize(rng() % (bytes.size() + 1));
        Recorder rec;
        // Asking for a clean on every detected member also drives the rewrite path through the
        // damaged archives.
        rec.answer = [](const Seen &s, int32_t *action) {
            if (s.phase == ZE_PHASE_SCANNED && s.status > 0 && s.layer > 0)
                *action = ZE_DO_CLEAN;
            return 0;
        };
        ASSERT_EQ(engine.ScanBytes(bytes, &rec), 0) << round;
        for (const auto &s : rec.seen)
            ASSERT_LT(s.layer, ZE_MAX_LAYER);
    }
}

} // namespace
