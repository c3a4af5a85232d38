// An engine I/O plug-in (ZEIOPlugIn) over a file or bytes in memory, for the
// scanner's tests, its driver and benchmarks: reads of at most a set number of
// bytes, scripted faults, and counters of what the scanner asked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ze_ioplugin.h"

struct sapscan_test_faults {
    size_t read_unit = 0;        // most bytes one read delivers; 0: as many as asked
    int seek_rc = 0;             // non-zero: every seek fails with this code
    bool seek_end_fails = false; // seeks from the end fail (code -5)
    bool seek_misplaces = false; // seeks succeed but report one byte further
    long read_fail_at = -1;      // a read from this offset on fails with read_rc
    int read_rc = -5;
    int size_rc = 0; // non-zero: cf_GetSize fails with this code
};

class SapscanTestIO {
public:
    // Bytes in memory.
    explicit SapscanTestIO(std::string bytes, sapscan_test_faults faults = {});
    // A file; bytes() is empty and ok() false when it cannot be opened.
    static SapscanTestIO open_file(const std::string &path, sapscan_test_faults faults = {});
    // An empty file.
    SapscanTestIO() : SapscanTestIO(std::string()) {}
    SapscanTestIO(SapscanTestIO &&other) noexcept;
    SapscanTestIO &operator=(SapscanTestIO &&other) noexcept;
    SapscanTestIO(const SapscanTestIO &) = delete;
    SapscanTestIO &operator=(const SapscanTestIO &) = delete;
    ~SapscanTestIO();

    const ZEIOPlugIn *plugin() const { return &rec_; }
    bool ok() const { return fd_ >= 0 || !from_file_; }
    sapscan_test_faults &faults() { return faults_; }
    size_t size() const;

    // Counters since construction (or reset()).
    size_t reads = 0;      // cf_Read calls
    size_t bytes_read = 0; // bytes delivered
    size_t seeks = 0;
    size_t largest_ask = 0;     // largest length a read asked for
    std::vector<unsigned> asks; // every length asked, in order
    void reset();

private:
    struct blank_tag {};
    explicit SapscanTestIO(blank_tag) {}
    void bind();
    static int get_size(void *c, int *size);
    static int seek(void *c, int offset, int *new_position, int whence);
    static int read(void *c, void *buffer, unsigned int length, unsigned int *count);

    ZEIOPlugIn rec_ {};
    std::string bytes_;
    bool from_file_ = false;
    int fd_ = -1;
    long file_size_ = 0;
    long pos_ = 0;
    sapscan_test_faults faults_;
};
