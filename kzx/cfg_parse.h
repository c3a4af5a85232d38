// The rule-document parser: the parser state `pinfo`, the element handlers, the
// attribute readers and diagnostics, the system settings and the compilation driver.
//
// Extension points. Each later part of the compiler keeps its own state and code in its
// own files and is reached from here through the hooks below:
//  - packet engine (cfg_packet.h/.cpp): parse states 4, 5, 7, the closings of
//    PacketEngine, PacketFilter and LoggingPolicy, built-in rules, final sort;
//  - application types (cfg_ctype.h/.cpp): conType/sslConfig at the top level, the
//    open group's closing and the per-port checks;
//  - exec-code assembler (cfg_asm.h/.cpp): character data, setup, instruction fix-up, cleanup;
//  - patterns and automaton (ac_build.h/.cpp): the automata of every tag;
//  - payload language and type definitions (cfg_payload.h/.cpp): parse states 1, 2, 3
//    and 6, the closing of their elements, the type-label fix-up and the event table.
// The tables and values several parts share (everything the compiled file holds) are
// members of `pinfo` itself; what only one part uses lives in that part's state struct,
// a member of `pinfo` defined in the part's own header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expat.h>
#include <memory>
#include <openssl/bio.h>
#include <string>
#include <vector>

#include "kzx_containers.h"
#include "kzx_format.h"

#include "ac_build.h"
#include "cfg_asm.h"
#include "cfg_ctype.h"
#include "cfg_packet.h"
#include "cfg_payload.h"

// Parse states.
enum {
    PS_TOP = 0,
    PS_TYPE = 1,
    PS_CODE = 2, // context or subroutine
    PS_FILTER = 3,
    PS_PACKETENGINE = 4,
    PS_PACKETFILTER = 5,
    PS_CONTYPE = 6,
    PS_LOGPOLICY = 7,
    PS_NSTATES = 8
};

// Per-type flag bits (application types).
enum { CT_INBOUND = 1, CT_DEFINED = 2, CT_TCP = 4, CT_UDP = 8 };

// pinfo::code_flags: a rule's code is open, it is an event rule, a type is open, a
// choice is open, a limit end is pending, a filter used debug_mode.
enum { KZX_CF_RULE = 1, KZX_CF_EVENT = 2, KZX_CF_TYPE = 4, KZX_CF_CHOICE = 8, KZX_CF_LIMIT = 16, KZX_CF_DEBUG = 32 };

// One rule tag's rule block (payload language, patterns, automaton).
struct kzx_tagblock {
    kzx_vec<kzx_rule> rules;            // the rule array, with uncommitted slots at its end
    int committed = 0;                  // committed rules
    int ninit = 0;                      // init rules
    int ncounters = 0;                  // counters allocated
    int ninit_counter = 0;              // init and counter rules
    std::vector<uint32_t> counter_rule; // counter number to rule slot (8192 when used)
};

// Where a compilation's diagnostics and side files go.
struct kzx_compile_options {
    bool guest = false;      // -g: packet filters bound to a context are left out
    FILE *stats = nullptr;   // -s: the statistics file
    FILE *err = stderr;      // counted errors, notes and other diagnostics
    FILE *out = stdout;      // the few lines the compiler prints on standard output
    std::string preload_dir; // where preload.xwf is looked for
};

// The parser state of one compilation (zeroed, i.e. constructed, per compilation).
struct pinfo {
    pinfo() = default;
    pinfo(const pinfo &) = delete;
    pinfo &operator=(const pinfo &) = delete;

    XML_Parser parser = nullptr;
    kzx_compile_options opt;

    // The compiled configuration and its blocks.
    kzx_config *cfg = nullptr;
    uint32_t *settings = nullptr;
    kzx_microtable *micro_a = nullptr; // 32 entries each
    kzx_microtable *micro_b = nullptr;
    kzx_fset *fset = nullptr;
    kzx_netcfg *net = nullptr;

    // Parse state, nesting depth (application types, contexts, subroutines, types),
    // and the XML element depth at which each state was entered.
    int state = PS_TOP;
    int depth = 0;
    int xml_depth = 0;
    int state_depth[PS_NSTATES] = {0};
    bool debug_logging = false; // a filter asked for debug logging

    // Counted errors and the error context (erfu).
    int nerrors = 0;
    struct {
        bool filter_set = false, apptype_set = false, context_set = false;
        std::string filter, apptype, context;
        int rule = 0;
    } erfu;

    // Growable tables that reach the compiled file.
    kzx_pool pool;
    kzx_vec<kzx_fltdef> fltdef;     // entry 0 a placeholder; the open filter sits at fltdef.n
    kzx_vec<kzx_context> contexts;  // entry 0 never given out
    kzx_vec<kzx_ifconfig> ifconfig; // in document order; the table by id is built at the end
    kzx_vec<kzx_pfrule> pfrules;
    kzx_vec<kzx_logpolicy> logpolicies;
    kzx_vec<kzx_ctrule> ctrules;
    kzx_vec<kzx_dynport> dynports;
    kzx_vec<kzx_portrange> ports;
    kzx_vec<kzx_mac> macs;
    kzx_vec<kzx_schedule> schedules; // entry 0 never given out
    kzx_vec<kzx_iprange> ranges;
    kzx_vec<kzx_iprange> singles;
    kzx_vec<kzx_subop> ops;  // starts with one BREAK
    kzx_vec<kzx_symbol> lex; // lexer instructions (grown by half, 16 kept free)
    kzx_vec<kzx_bpreg> regexes;
    kzx_vec<kzx_hpstring> literals;
    kzx_vec<kzx_byteset> bytesets;
    kzx_vec<uint32_t> events; // event index (record 23)
    kzx_vec<kzx_eventrule> eventrules;
    kzx_tagblock tags[KZX_NTAGS];
    int tag_count = 0; // highest tag used plus one
    kzx_bytemap firstbyte_a = {{0}}, firstbyte_b = {{0}};
    kzx_urioptions uri {};
    uint32_t logband[9] = {0};
    uint32_t nglobals = 0;

    // Application types: number of internal types (1 at start) and per-type tables.
    int ntypes = 1;
    uint8_t type_flags[KZX_MAX_APPTYPES] = {0};
    uint16_t type_ports[KZX_MAX_APPTYPES] = {0};
    uint16_t type_filters[KZX_MAX_APPTYPES] = {0}; // filter counter (sequence numbers)
    uint32_t type_dynport[KZX_MAX_APPTYPES] = {0};
    uint32_t type_conn_vars[KZX_MAX_APPTYPES] = {0}; // record 9
    std::vector<uint32_t> type_first_filter;         // record 7, built at the end
    std::vector<uint32_t> type_filter_count;         // record 8
    std::vector<uint32_t> type_conn_table;           // record 9
    std::vector<uint32_t> globals;                   // record 10

    // Maps.
    kzx_smap context_names; // context name to index
    kzx_imap context_ids;   // context id to index
    kzx_imap interface_ids; // interface id to index in ifconfig
    kzx_imap apptype_ids;   // document's application-type id to internal type
    kzx_fltmap fltmap;      // (type, sequence) to filter name

    // The filter being defined.
    int cur_state = 255;
    uint32_t cur_cmask = 0, cur_ctest = 0;
    int rules_in_filter = 0;
    bool counter_expected = false;
    bool filter_named = false; // its name went into fltmap

    // The context being defined (-1: none, or dropped).
    int cur_context = -1;
    int context_code_start = 0;

    // Exec code: what the payload language opens and names, and the assembler reads
    // (KZX_CF_* flags, the open rule and its tag, the name maps) or fills (the rule's
    // counter and flags, the highest jump target, the pragma tag).
    uint8_t code_flags = 0;
    kzx_rule cur_rule {};    // the rule whose code is open
    int cur_tag = 0;         // its tag
    int pragma_tag = 0;      // selected by "#pragma use_tag" or "#pragma tag"; 0: none
    uint32_t max_jump = 0;   // highest jump target of the code
    int cur_apptype = 0;     // the application type whose children are read
    kzx_imap code_labels;    // block start to its end index (internal jumps, code 66)
    kzx_smap subs;           // subroutine name to entry index
    kzx_smap event_names;    // event name to number
    kzx_smap global_vars;    // global variable name to index
    kzx_smap conn_vars;      // connection variable name to index within its type
    kzx_smap conn_var_types; // connection variable name to its application type
    kzx_smap type_names;     // type name to type number

    // Interface configurations.
    unsigned long max_interface = 0;
    bool udp_not_stateful = false;
    std::vector<kzx_ifconfig> iftable; // the table by id, built at the end

    // Compiler parameters of the system settings.
    bool have_manager_ports = false, have_agent_ports = false;
    std::string manager_ports, agent_ports;
    unsigned long security_posture = 0;
    unsigned long failure_mode = 0;
    unsigned long log_rules = 0;
    unsigned long ignore_status[3] = {0, 0, 0};
    unsigned long force_allow_dhcp_dns = 2;
    unsigned long force_allow_icmp_t3c4 = 1;

    // The later parts' own state.
    kzx_packet_state pkt;
    kzx_ctype_state ct;
    kzx_asm_state as;
    kzx_pattern_state pat;
    kzx_payload_state pl;
};

// ---- diagnostics (every part) ----
// A counted error of the document, prefixed with the line and the open filter,
// application type or context; the 11th ends the compilation with status 1.
void errf(pinfo *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A note with the line; never counted.
void notef(pinfo *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// An internal fault of the compiler: "internal error...exiting" on standard error, then
// the compilation ends with status 1.
[[noreturn]] void xw_panic();
// The formatted text on standard output; nothing for a null format.
void xw_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The formatted text and a newline on standard error.
void XW_Fingerprint_Debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The buffer on standard output, flushed, when *enable is set.
void produce_output(void *ctx, const char *buf, size_t len, const int *enable);

// ---- attribute readers ----
int boolattr(const char *text);                         // 0 for "false" (any case) or "0", else 1
unsigned long intattr(const char *text);                // strtoul base 0; not a number: 0
const char *attr(const char **attrs, const char *name); // the value of the named attribute, or nullptr

// ---- parser ----
void XMLCALL start(void *user, const XML_Char *name, const XML_Char **attrs);
void XMLCALL end(void *user, const XML_Char *name);
// Enters a parse state, remembering the element that opened it (its end tag leaves it).
void kzx_set_state(pinfo *p, int state);
// Whether this end tag closes the element that entered the state.
bool kzx_closes(const pinfo *p, int state);
// Appends one instruction (grown as needed); returns its index.
int kzx_add_op(pinfo *p, uint16_t op, uint32_t s = 0, uint32_t t = 0, uint8_t flags = 0);
// Makes room in the lexer-instruction table before an element: 32 entries at first,
// grown by half while fewer than 16 are free. False when memory ran out.
bool kzx_lex_room(pinfo *p);

// ---- system settings ----
void parse_system_setting(pinfo *p, const char *name, const XML_Char **attrs);
void settings_defaults(uint32_t *settings);
void override_system_settings(pinfo *p);

// ---- compilation driver ----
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
