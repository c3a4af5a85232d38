// The compilation driver: the empty configuration with its defaults, seeding from
// preload.xwf, the rule document through the XML parser (cfg_parse.h), and the steps
// that finish every table.
#pragma once

#include <cstdlib>
#include <memory>
#include <openssl/bio.h>
#include <string>
#include <vector>

#include "kzx_format.h"

#include "cfg_state.h"

// One compilation: owns the parser state, the blocks hung from the configuration and
// every table they point to, until it is destroyed. Any early end of the compilation
// (counted errors, a read error, memory) comes back from parse() as an exit status.
class kzx_compilation {
public:
    explicit kzx_compilation(const kzx_compile_options &opt);
    ~kzx_compilation();
    kzx_compilation(const kzx_compilation &) = delete;
    kzx_compilation &operator=(const kzx_compilation &) = delete;

    // Reads the rule document from the chain and builds the configuration: 0 when it
    // is complete and error-free, else the status the program ends with (1).
    int parse(BIO *chain);
    kzx_config *config() { return &cfg_; }
    pinfo &state() { return *p_; }

private:
    kzx_config cfg_ {};
    pinfo *p_;
    struct FreeDeleter {
        void operator()(void *ptr) const { free(ptr); }
    };
    // 1 MB: calloc'ed for the first compilation of a thread, then reused and cleared
    // (cfg_driver.cpp).
    std::unique_ptr<kzx_microtable[], FreeDeleter> micro_a_, micro_b_;
    kzx_fset fset_ {};
    kzx_netcfg net_ {};
    std::vector<uint32_t> optsets_;
};

// The driver's steps (what kzx_compilation::parse runs).
int parsefilters(pinfo *p, BIO *chain);
void preload(pinfo *p, const std::string &directory);
