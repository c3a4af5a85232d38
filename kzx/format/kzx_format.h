/* The compiled filter file (.xwf): every record as it lies in the file and in memory,
 * the writer and the in-place reader.
 *
 * The file is the little-endian in-memory image of these records. Each marked item is
 * followed by zero bytes up to the next multiple of 8 and a kzx_mark; everything after
 * record 1's mark up to the trailing magic is scrambled with the running-key scrambler,
 * and a SHA-1 over the plaintext (records 5 and 6 excepted) sits in the header. Pointer
 * fields are written zero and rebuilt by the reader, which turns the buffer into the
 * data structure in place.
 *
 * The scrambler key table is a setting of the installation: the "scramble=" line of
 * opt/kz_agent/kzx.key (below KZ_ROOT when set).
 */
#ifndef KZX_FORMAT_H
#define KZX_FORMAT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
#define KZX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define KZX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

KZX_STATIC_ASSERT(sizeof(void *) == 8, "the file holds 64-bit pointer fields");

#define KZX_MAGIC 0xacfeedacu
#define KZX_REVISION 5058u
#define KZX_VERSION_MAJOR 12u
#define KZX_VERSION_MINOR 6u
#define KZX_VERSION_PATCH 0u
#define KZX_VERSION_BUILD 4123u
#define KZX_VERSION_TEXT "12.6.0.4123"

#define KZX_NSETTINGS 1024
#define KZX_NTAGS 16
#define KZX_MAX_MICRO 32
#define KZX_MAX_APPTYPES 256
#define KZX_OPTION_BYTES 122

/* Reader results. */
#define KZX_READ_OK 0
#define KZX_READ_BAD (-1)
#define KZX_READ_NOMAGIC (-28)

/* 8 bytes: the mark after every marked item. */
typedef struct kzx_mark {
    uint32_t magic;
    uint32_t tag;
} kzx_mark;
KZX_STATIC_ASSERT(sizeof(kzx_mark) == 8, "kzx_mark");

/* The first 48 bytes of kzx_config. */
typedef struct kzx_header {
    uint32_t revision; /* 5058 */
    uint32_t reserved0;
    uint32_t version[4]; /* 12, 6, 0, 4123 */
    uint32_t reserved1;
    uint8_t hash[20]; /* SHA-1 of the hashed plaintext, computed while zero */
} kzx_header;
KZX_STATIC_ASSERT(sizeof(kzx_header) == 48, "kzx_header");
KZX_STATIC_ASSERT(offsetof(kzx_header, version) == 8, "kzx_header.version");
KZX_STATIC_ASSERT(offsetof(kzx_header, reserved1) == 24, "kzx_header.reserved1");
KZX_STATIC_ASSERT(offsetof(kzx_header, hash) == 28, "kzx_header.hash");

/* Micro packet filter entry: bit n is bit n%8 of byte n/8. */
typedef struct kzx_microtable {
    uint8_t proto[32]; /* IP protocols bypassed */
    uint8_t tcp[8192]; /* TCP ports */
    uint8_t udp[8192]; /* UDP ports */
} kzx_microtable;
KZX_STATIC_ASSERT(sizeof(kzx_microtable) == 16416, "kzx_microtable");
KZX_STATIC_ASSERT(offsetof(kzx_microtable, tcp) == 32, "kzx_microtable.tcp");
KZX_STATIC_ASSERT(offsetof(kzx_microtable, udp) == 8224, "kzx_microtable.udp");

/* One field of a logging policy; kind at +3, the value form depends on the kind. */
typedef struct kzx_logfield {
    uint8_t reserved0[3];
    uint8_t kind;
    uint32_t reserved1;
    union {
        struct { /* kind 1, entry 0 */
            uint32_t zero;
            uint16_t frametype;
            uint8_t proto;
            uint8_t flags;   /* bit 6 frame type given, bit 7 protocol given */
            uint8_t flags16; /* bit 0 cleared */
            uint8_t reserved[7];
        } frame;
        struct { /* numeric ranges */
            uint32_t lo, hi;
            uint8_t reserved[8];
        } range;
        struct { /* MAC, interface and port kinds: a slice */
            uint32_t first, count;
            uint8_t reserved[8];
        } slice;
        struct { /* address kinds */
            uint16_t single_first;
            uint16_t range_count;
            uint16_t single_count;
            uint16_t range_first;
            uint8_t reserved[8];
        } addr;
        struct { /* kinds 16 and 17 from presets */
            uint64_t lo, hi;
        } range64;
    } u;
} kzx_logfield;
KZX_STATIC_ASSERT(sizeof(kzx_logfield) == 24, "kzx_logfield");
KZX_STATIC_ASSERT(offsetof(kzx_logfield, kind) == 3, "kzx_logfield.kind");
KZX_STATIC_ASSERT(offsetof(kzx_logfield, u) == 8, "kzx_logfield.u");

/* Record 4 (512 bytes). */
typedef struct kzx_logpolicy {
    uint16_t id;
    uint16_t priority;
    uint32_t memory; /* units of 48 bytes, all ones: not set */
    uint32_t pdu;
    uint8_t reserved0[8];
    uint8_t flags; /* bit 0 PDU given, bit 1 syslog, bit 2 ignore, bit 3 bypass */
    uint8_t reserved1[3];
    kzx_logfield fields[20];
    uint32_t nfields;
    uint32_t reserved2;
} kzx_logpolicy;
KZX_STATIC_ASSERT(sizeof(kzx_logpolicy) == 512, "kzx_logpolicy");
KZX_STATIC_ASSERT(offsetof(kzx_logpolicy, flags) == 20, "kzx_logpolicy.flags");
KZX_STATIC_ASSERT(offsetof(kzx_logpolicy, fields) == 24, "kzx_logpolicy.fields");
KZX_STATIC_ASSERT(offsetof(kzx_logpolicy, nfields) == 504, "kzx_logpolicy.nfields");

/* Pattern and event rules (32 bytes); record 24 and the per-tag rule tables. */
typedef struct kzx_rule {
    uint16_t key;       /* owning filter's sequence number */
    uint8_t apptype;    /* owning filter's application type (low byte) */
    uint8_t len;        /* pattern bytes, class bytes included */
    uint32_t pat;       /* pool offset of the pattern, or the event number */
    uint32_t code;      /* first instruction in record 25 */
    uint16_t dmin;      /* distance minimum or offset start */
    uint16_t dmax;      /* distance maximum or offset end */
    uint8_t lead;       /* leading class bytes */
    uint8_t trail;      /* trailing class bytes */
    uint8_t gap;        /* gap class */
    uint8_t ext;        /* extended-pattern number, 0 for a plain pattern */
    uint8_t extlen_seg; /* extended length up to the end of this segment */
    uint8_t extlen_end; /* extended length up to its end */
    uint8_t state;      /* state condition */
    uint8_t reserved;
    uint16_t counter;
    uint8_t conn; /* mask (low 4 bits), test (high 4 bits) */
    uint8_t flags;
    uint8_t reserved2[4];
} kzx_rule;
typedef kzx_rule kzx_eventrule;
KZX_STATIC_ASSERT(sizeof(kzx_rule) == 32, "kzx_rule");
KZX_STATIC_ASSERT(offsetof(kzx_rule, pat) == 4, "kzx_rule.pat");
KZX_STATIC_ASSERT(offsetof(kzx_rule, code) == 8, "kzx_rule.code");
KZX_STATIC_ASSERT(offsetof(kzx_rule, dmin) == 12, "kzx_rule.dmin");
KZX_STATIC_ASSERT(offsetof(kzx_rule, lead) == 16, "kzx_rule.lead");
KZX_STATIC_ASSERT(offsetof(kzx_rule, state) == 22, "kzx_rule.state");
KZX_STATIC_ASSERT(offsetof(kzx_rule, counter) == 24, "kzx_rule.counter");
KZX_STATIC_ASSERT(offsetof(kzx_rule, flags) == 27, "kzx_rule.flags");

/* Record 25: one instruction of the rule machine (12 bytes). */
typedef struct kzx_subop {
    uint16_t op;   /* bit 7 set: negated form */
    uint8_t flags; /* bits 0-3 D, bit 4 S is a register, bit 5 T is a register */
    uint8_t reserved;
    uint32_t s;
    uint32_t t;
} kzx_subop;
KZX_STATIC_ASSERT(sizeof(kzx_subop) == 12, "kzx_subop");
KZX_STATIC_ASSERT(offsetof(kzx_subop, s) == 4, "kzx_subop.s");
KZX_STATIC_ASSERT(offsetof(kzx_subop, t) == 8, "kzx_subop.t");

/* Record 26: one lexer instruction (8 bytes). */
typedef struct kzx_symbol {
    uint32_t code;
    uint32_t arg;
} kzx_symbol;
KZX_STATIC_ASSERT(sizeof(kzx_symbol) == 8, "kzx_symbol");

/* Record 27: a byte set, 1 for members. */
typedef struct kzx_byteset {
    uint8_t member[256];
} kzx_byteset;
KZX_STATIC_ASSERT(sizeof(kzx_byteset) == 256, "kzx_byteset");

/* Record 28: a compiled bit-parallel regular expression (263 words). */
typedef struct kzx_bpreg {
    uint32_t optional;
    uint32_t block_start;
    uint32_t block_end;
    uint32_t mask[256];
    uint32_t repeatable;
    uint32_t initial;
    uint32_t accepting;
    uint32_t flags; /* bit 0 anchored */
} kzx_bpreg;
KZX_STATIC_ASSERT(sizeof(kzx_bpreg) == 1052, "kzx_bpreg");
KZX_STATIC_ASSERT(offsetof(kzx_bpreg, mask) == 12, "kzx_bpreg.mask");
KZX_STATIC_ASSERT(offsetof(kzx_bpreg, repeatable) == 1036, "kzx_bpreg.repeatable");

/* Record 29: a Horspool literal (1036 bytes). */
typedef struct kzx_hpstring {
    uint32_t shift[256];
    uint32_t m;
    uint32_t pat; /* pool offset of the length byte */
    uint32_t fold;
} kzx_hpstring;
KZX_STATIC_ASSERT(sizeof(kzx_hpstring) == 1036, "kzx_hpstring");
KZX_STATIC_ASSERT(offsetof(kzx_hpstring, m) == 1024, "kzx_hpstring.m");

/* The URI option block (122 bytes). */
typedef struct kzx_urioptions {
    uint8_t raw_disallowed[32];
    uint8_t uri_disallowed[32];
    uint8_t query_disallowed[32];
    uint16_t max_pathdepth;
    uint16_t max_pathlen;
    uint8_t flags;
    uint8_t reserved0;
    uint16_t detect_pathdepth;
    uint16_t detect_traversal;
    uint16_t detect_illegalchar;
    uint16_t reserved1;
    uint16_t detect_invalidutf8;
    uint16_t detect_invalidhex;
    uint16_t detect_uripathlen;
    uint16_t detect_disabledchar;
    uint16_t detect_doubledecode;
    uint16_t reserved2;
} kzx_urioptions;
KZX_STATIC_ASSERT(sizeof(kzx_urioptions) == KZX_OPTION_BYTES, "kzx_urioptions");
KZX_STATIC_ASSERT(offsetof(kzx_urioptions, max_pathdepth) == 96, "kzx_urioptions.max_pathdepth");
KZX_STATIC_ASSERT(offsetof(kzx_urioptions, flags) == 100, "kzx_urioptions.flags");
KZX_STATIC_ASSERT(offsetof(kzx_urioptions, detect_pathdepth) == 102, "kzx_urioptions.detect_pathdepth");
KZX_STATIC_ASSERT(offsetof(kzx_urioptions, detect_invalidutf8) == 110, "kzx_urioptions.detect_invalidutf8");
KZX_STATIC_ASSERT(offsetof(kzx_urioptions, detect_doubledecode) == 118, "kzx_urioptions.detect_doubledecode");

/* Record 20 (40 bytes). */
typedef struct kzx_context {
    uint32_t id;
    uint32_t cache;
    uint32_t reserved[3];
    uint32_t subtree;    /* pool offset: on_subtree text or the table part of byvar */
    uint32_t code;       /* first instruction, 0 without code */
    uint32_t on_context; /* index of the context named by on_context */
    uint32_t var;        /* pool offset: variable part of byvar */
    uint32_t flags;      /* bit 1 on_update, bit 2 on_subtree, bit 3 on_locked */
} kzx_context;
KZX_STATIC_ASSERT(sizeof(kzx_context) == 40, "kzx_context");
KZX_STATIC_ASSERT(offsetof(kzx_context, subtree) == 20, "kzx_context.subtree");
KZX_STATIC_ASSERT(offsetof(kzx_context, flags) == 36, "kzx_context.flags");

/* Record 30: a filter definition (104 bytes). */
typedef struct kzx_fltdef {
    uint16_t ctype; /* internal application type */
    uint16_t seq;   /* sequence within the application type */
    uint16_t init;  /* initial state */
    uint16_t reserved0;
    uint32_t id;
    uint32_t context;
    uint32_t ifmask;
    uint16_t pgcount; /* pattern-group counter */
    uint16_t reserved1;
    uint8_t flags24; /* bits 0-1 reset options; log: 2 disable, 3 modify, 4 drop, 5 passive, 6 data, 7 schedule */
    uint8_t flags25; /* 0 log_first_pdu, 1 debug, 2 inbound type, 3 network-scanner bypass */
    uint8_t schedbits[21];
    uint8_t reserved2[3];
    uint16_t start_hour;
    uint16_t start_minute;
    uint16_t start_year;
    uint16_t start_mday;
    uint16_t start_month;
    uint16_t start_wday;
    uint8_t negated; /* bit 0: the time window is negated */
    uint8_t reserved3;
    uint16_t end_hour;
    uint16_t end_minute;
    uint16_t end_year;
    uint16_t end_mday;
    uint16_t end_month;
    uint16_t end_wday;
    uint8_t reserved4[4];
    uint32_t pdu_interval;
    uint32_t reserved5;
    uint32_t poolsize; /* string-pool size when the filter began */
    uint8_t reserved6[12];
} kzx_fltdef;
KZX_STATIC_ASSERT(sizeof(kzx_fltdef) == 104, "kzx_fltdef");
KZX_STATIC_ASSERT(offsetof(kzx_fltdef, id) == 8, "kzx_fltdef.id");
KZX_STATIC_ASSERT(offsetof(kzx_fltdef, pgcount) == 20, "kzx_fltdef.pgcount");
KZX_STATIC_ASSERT(offsetof(kzx_fltdef, flags24) == 24, "kzx_fltdef.flags24");
KZX_STATIC_ASSERT(offsetof(kzx_fltdef, schedbits) == 26, "kzx_fltdef.schedbits");
KZX_STATIC_ASSERT(offsetof(kzx_fltdef, start_hour) == 50, "kzx_fltdef.start_hour");
KZX_STATIC_ASSERT(offsetof(kzx_fltdef, start_wday) == 60, "kzx_fltdef.start_wday");
KZX_STATIC_ASSERT(offsetof(kzx_fltdef, negated) == 62, "kzx_fltdef.negated");
KZX_STATIC_ASSERT(offsetof(kzx_fltdef, end_hour) == 64, "kzx_fltdef.end_hour");
KZX_STATIC_ASSERT(offsetof(kzx_fltdef, end_wday) == 74, "kzx_fltdef.end_wday");
KZX_STATIC_ASSERT(offsetof(kzx_fltdef, pdu_interval) == 80, "kzx_fltdef.pdu_interval");
KZX_STATIC_ASSERT(offsetof(kzx_fltdef, poolsize) == 88, "kzx_fltdef.poolsize");

/* Record 13: one interface configuration (56 bytes). */
enum kzx_ifsetting {
    KZX_IF_TCP_STATEFUL,
    KZX_IF_TCP_STATEFUL_LOG,
    KZX_IF_UDP_STATEFUL,
    KZX_IF_UDP_STATEFUL_LOG,
    KZX_IF_ICMP_STATEFUL,
    KZX_IF_ICMP_STATEFUL_LOG,
    KZX_IF_INCOMING_LIMIT,
    KZX_IF_OUTGOING_LIMIT,
    KZX_IF_HALFOPEN_LIMIT,
    KZX_IF_DENY_FRAGMENTED,
    KZX_IF_DENY_TCP_ECN,
    KZX_IF_NSETTINGS
};
typedef struct kzx_ifconfig {
    uint32_t nvalues; /* 11 */
    uint32_t value[KZX_IF_NSETTINGS];
    uint8_t reserved[8];
} kzx_ifconfig;
KZX_STATIC_ASSERT(sizeof(kzx_ifconfig) == 56, "kzx_ifconfig");

/* Address selector: slices of single-address and range records. */
typedef struct kzx_ipspec {
    uint32_t single_first, single_count;
    uint32_t range_first, range_count;
} kzx_ipspec;
KZX_STATIC_ASSERT(sizeof(kzx_ipspec) == 16, "kzx_ipspec");

typedef struct kzx_endpoint {
    kzx_ipspec ip;
    uint32_t port_first, port_count;
    uint32_t mac_first, mac_count;
    uint8_t flags; /* bit 0 addresses, bit 1 MACs, bit 2 ports negated */
    uint8_t reserved[3];
} kzx_endpoint;
KZX_STATIC_ASSERT(sizeof(kzx_endpoint) == 36, "kzx_endpoint");
KZX_STATIC_ASSERT(offsetof(kzx_endpoint, port_first) == 16, "kzx_endpoint.port_first");
KZX_STATIC_ASSERT(offsetof(kzx_endpoint, flags) == 32, "kzx_endpoint.flags");

/* Record 14: a packet filter rule (128 bytes). */
typedef struct kzx_pfrule {
    uint32_t type;
    uint32_t id;
    uint16_t proto;
    uint16_t proto2;
    uint32_t ifmask;
    uint16_t frametype;
    uint16_t reserved0;
    uint32_t schedule;
    uint32_t reserved1;
    uint32_t context;
    uint32_t action;
    uint16_t priority;
    uint16_t reserved2;
    kzx_endpoint src;
    kzx_endpoint dst;
    uint16_t icmptype;
    uint16_t icmpcode;
    uint16_t tcpflags;
    uint8_t flags118;
    uint8_t flags119;
    uint32_t pdu_interval;
    uint32_t reserved3;
} kzx_pfrule;
KZX_STATIC_ASSERT(sizeof(kzx_pfrule) == 128, "kzx_pfrule");
KZX_STATIC_ASSERT(offsetof(kzx_pfrule, frametype) == 16, "kzx_pfrule.frametype");
KZX_STATIC_ASSERT(offsetof(kzx_pfrule, schedule) == 20, "kzx_pfrule.schedule");
KZX_STATIC_ASSERT(offsetof(kzx_pfrule, context) == 28, "kzx_pfrule.context");
KZX_STATIC_ASSERT(offsetof(kzx_pfrule, priority) == 36, "kzx_pfrule.priority");
KZX_STATIC_ASSERT(offsetof(kzx_pfrule, src) == 40, "kzx_pfrule.src");
KZX_STATIC_ASSERT(offsetof(kzx_pfrule, dst) == 76, "kzx_pfrule.dst");
KZX_STATIC_ASSERT(offsetof(kzx_pfrule, icmptype) == 112, "kzx_pfrule.icmptype");
KZX_STATIC_ASSERT(offsetof(kzx_pfrule, flags118) == 118, "kzx_pfrule.flags118");
KZX_STATIC_ASSERT(offsetof(kzx_pfrule, pdu_interval) == 120, "kzx_pfrule.pdu_interval");

/* Record 15: an hour-of-week schedule (24 bytes). */
typedef struct kzx_schedule {
    uint8_t map[21];
    uint8_t reserved[3];
} kzx_schedule;
KZX_STATIC_ASSERT(sizeof(kzx_schedule) == 24, "kzx_schedule");

/* Record 16: a MAC address, possibly partial (10 bytes). */
typedef struct kzx_mac {
    uint16_t noctets;
    uint8_t octet[8];
} kzx_mac;
KZX_STATIC_ASSERT(sizeof(kzx_mac) == 10, "kzx_mac");

/* Record 17. */
typedef struct kzx_portrange {
    uint16_t lo, hi;
} kzx_portrange;
KZX_STATIC_ASSERT(sizeof(kzx_portrange) == 4, "kzx_portrange");

/* Records 18 (ranges: address and last address) and 19 (single: address and mask). */
typedef struct kzx_iprange {
    uint8_t addr[16];
    uint8_t mask[16]; /* or the last address of a range */
    uint8_t flags;    /* bit 0 IPv6 */
    uint8_t reserved[3];
} kzx_iprange;
KZX_STATIC_ASSERT(sizeof(kzx_iprange) == 36, "kzx_iprange");

/* Record 11: an application-type rule (36 bytes). */
typedef struct kzx_ctrule {
    uint32_t lo;
    uint32_t hi;
    uint32_t ifmask;
    uint32_t specific_ip;
    uint8_t flags;   /* 0 TLS, 1 inbound, 2 TCP, 3 UDP, 4 ICMP, 5-6 pattern tags, 7 sslUmKey */
    uint8_t flags17; /* bit 0 more than 10000 ports */
    uint16_t icmptype;
    uint32_t tlsid;
    uint16_t type;
    uint16_t reserved;
    uint32_t fwdinit;
    uint32_t bwdinit;
} kzx_ctrule;
KZX_STATIC_ASSERT(sizeof(kzx_ctrule) == 36, "kzx_ctrule");
KZX_STATIC_ASSERT(offsetof(kzx_ctrule, flags) == 16, "kzx_ctrule.flags");
KZX_STATIC_ASSERT(offsetof(kzx_ctrule, tlsid) == 20, "kzx_ctrule.tlsid");
KZX_STATIC_ASSERT(offsetof(kzx_ctrule, type) == 24, "kzx_ctrule.type");
KZX_STATIC_ASSERT(offsetof(kzx_ctrule, fwdinit) == 28, "kzx_ctrule.fwdinit");

/* Record 12: one dynamic-port pair. */
typedef struct kzx_dynport {
    uint32_t kzm_id; /* manager port id */
    uint32_t port;   /* dynamic port number */
} kzx_dynport;
KZX_STATIC_ASSERT(sizeof(kzx_dynport) == 8, "kzx_dynport");

/* Records 21 and 22: per byte, a 256-bit set of application types. */
typedef uint8_t kzx_bytemap[256][32];

/* One pattern tag's automaton description (112 bytes). */
typedef struct kzx_tagauto {
    uint32_t *dense;   /* dense rows, 256 entries each */
    uint32_t *owindex; /* one-way index, per state */
    uint32_t *owlist;  /* one-way transition list */
    uint32_t nowlist;
    uint32_t reserved0;
    uint32_t *fail;   /* per state */
    uint32_t nstates; /* 0: no automaton for the tag */
    uint32_t reserved1;
    uint32_t *firstrule; /* per state */
    kzx_rule *rules;
    uint8_t *side; /* 16 bytes per rule slot */
    uint32_t *counters;
    uint32_t ncounters_m1; /* counter table entries minus one */
    uint32_t list_slots;   /* rule slots used by state lists */
    uint32_t extra_slots;  /* rule slots appended after them */
    uint32_t ncounters;
    uint32_t total_states;
    uint32_t first_oneway;
    uint32_t first_matching;
    uint32_t ndense;
} kzx_tagauto;
KZX_STATIC_ASSERT(sizeof(kzx_tagauto) == 112, "kzx_tagauto");
KZX_STATIC_ASSERT(offsetof(kzx_tagauto, nowlist) == 24, "kzx_tagauto.nowlist");
KZX_STATIC_ASSERT(offsetof(kzx_tagauto, fail) == 32, "kzx_tagauto.fail");
KZX_STATIC_ASSERT(offsetof(kzx_tagauto, nstates) == 40, "kzx_tagauto.nstates");
KZX_STATIC_ASSERT(offsetof(kzx_tagauto, firstrule) == 48, "kzx_tagauto.firstrule");
KZX_STATIC_ASSERT(offsetof(kzx_tagauto, counters) == 72, "kzx_tagauto.counters");
KZX_STATIC_ASSERT(offsetof(kzx_tagauto, ncounters_m1) == 80, "kzx_tagauto.ncounters_m1");
KZX_STATIC_ASSERT(offsetof(kzx_tagauto, ndense) == 108, "kzx_tagauto.ndense");

/* Record 5: the filter-set block (3152 bytes). */
typedef struct kzx_fset {
    uint32_t magic;
    int32_t ntags;
    kzx_tagauto tag[KZX_NTAGS];
    uint32_t ntypes;
    uint32_t reserved0;
    uint32_t *type_first_filter; /* record 7 */
    uint32_t *type_filter_count; /* record 8 */
    uint32_t *type_conn_vars;    /* record 9 */
    uint32_t nglobals;
    uint32_t reserved1;
    uint32_t *globals; /* record 10 */
    uint32_t nctrules;
    uint32_t reserved2;
    kzx_ctrule *ctrules; /* record 11 */
    uint32_t type_first_rule[KZX_MAX_APPTYPES];
    uint64_t reserved3; /* cleared by a reader */
    uint32_t ndynports;
    uint32_t reserved4;
    kzx_dynport *dynports; /* record 12 */
    uint32_t nfilters;
    uint32_t reserved5;
    kzx_fltdef *filters; /* record 30 */
    char *pool;
    int32_t poolsize;
    uint32_t logband[9];
    int16_t noptsets;
    uint8_t reserved6[6];
    uint32_t *optsets; /* 2 words per option set */
    uint32_t optbytes;
    uint32_t reserved7;
    kzx_urioptions *urioptions;
    uint32_t *events; /* record 23 */
    uint32_t nevents;
    uint32_t reserved8;
    kzx_eventrule *eventrules; /* record 24 */
    uint32_t neventrules;
    uint32_t reserved9;
    kzx_symbol *lex; /* record 26 */
    uint32_t nlex;
    uint32_t reserved10;
    kzx_subop *ops; /* record 25 */
    uint32_t nops;
    uint32_t reserved11;
    kzx_byteset *bytesets; /* record 27 */
    uint32_t nbytesets;
    uint32_t reserved12;
    kzx_bpreg *regexes; /* record 28 */
    uint32_t nregexes;
    uint32_t reserved13;
    kzx_hpstring *literals; /* record 29 */
    uint32_t nliterals;
    uint32_t ncontexts;
    kzx_context *contexts;    /* record 20 */
    kzx_bytemap *firstbyte_a; /* record 21 */
    kzx_bytemap *firstbyte_b; /* record 22 */
    uint32_t debugflags;
    uint32_t reserved14;
} kzx_fset;
KZX_STATIC_ASSERT(sizeof(kzx_fset) == 3152, "kzx_fset");
KZX_STATIC_ASSERT(offsetof(kzx_fset, tag) == 8, "kzx_fset.tag");
KZX_STATIC_ASSERT(offsetof(kzx_fset, ntypes) == 1800, "kzx_fset.ntypes");
KZX_STATIC_ASSERT(offsetof(kzx_fset, type_first_filter) == 1808, "kzx_fset.type_first_filter");
KZX_STATIC_ASSERT(offsetof(kzx_fset, type_filter_count) == 1816, "kzx_fset.type_filter_count");
KZX_STATIC_ASSERT(offsetof(kzx_fset, type_conn_vars) == 1824, "kzx_fset.type_conn_vars");
KZX_STATIC_ASSERT(offsetof(kzx_fset, nglobals) == 1832, "kzx_fset.nglobals");
KZX_STATIC_ASSERT(offsetof(kzx_fset, globals) == 1840, "kzx_fset.globals");
KZX_STATIC_ASSERT(offsetof(kzx_fset, nctrules) == 1848, "kzx_fset.nctrules");
KZX_STATIC_ASSERT(offsetof(kzx_fset, ctrules) == 1856, "kzx_fset.ctrules");
KZX_STATIC_ASSERT(offsetof(kzx_fset, type_first_rule) == 1864, "kzx_fset.type_first_rule");
KZX_STATIC_ASSERT(offsetof(kzx_fset, reserved3) == 2888, "kzx_fset.reserved3");
KZX_STATIC_ASSERT(offsetof(kzx_fset, ndynports) == 2896, "kzx_fset.ndynports");
KZX_STATIC_ASSERT(offsetof(kzx_fset, dynports) == 2904, "kzx_fset.dynports");
KZX_STATIC_ASSERT(offsetof(kzx_fset, nfilters) == 2912, "kzx_fset.nfilters");
KZX_STATIC_ASSERT(offsetof(kzx_fset, filters) == 2920, "kzx_fset.filters");
KZX_STATIC_ASSERT(offsetof(kzx_fset, pool) == 2928, "kzx_fset.pool");
KZX_STATIC_ASSERT(offsetof(kzx_fset, poolsize) == 2936, "kzx_fset.poolsize");
KZX_STATIC_ASSERT(offsetof(kzx_fset, logband) == 2940, "kzx_fset.logband");
KZX_STATIC_ASSERT(offsetof(kzx_fset, noptsets) == 2976, "kzx_fset.noptsets");
KZX_STATIC_ASSERT(offsetof(kzx_fset, optsets) == 2984, "kzx_fset.optsets");
KZX_STATIC_ASSERT(offsetof(kzx_fset, optbytes) == 2992, "kzx_fset.optbytes");
KZX_STATIC_ASSERT(offsetof(kzx_fset, urioptions) == 3000, "kzx_fset.urioptions");
KZX_STATIC_ASSERT(offsetof(kzx_fset, events) == 3008, "kzx_fset.events");
KZX_STATIC_ASSERT(offsetof(kzx_fset, nevents) == 3016, "kzx_fset.nevents");
KZX_STATIC_ASSERT(offsetof(kzx_fset, eventrules) == 3024, "kzx_fset.eventrules");
KZX_STATIC_ASSERT(offsetof(kzx_fset, neventrules) == 3032, "kzx_fset.neventrules");
KZX_STATIC_ASSERT(offsetof(kzx_fset, lex) == 3040, "kzx_fset.lex");
KZX_STATIC_ASSERT(offsetof(kzx_fset, nlex) == 3048, "kzx_fset.nlex");
KZX_STATIC_ASSERT(offsetof(kzx_fset, ops) == 3056, "kzx_fset.ops");
KZX_STATIC_ASSERT(offsetof(kzx_fset, nops) == 3064, "kzx_fset.nops");
KZX_STATIC_ASSERT(offsetof(kzx_fset, bytesets) == 3072, "kzx_fset.bytesets");
KZX_STATIC_ASSERT(offsetof(kzx_fset, nbytesets) == 3080, "kzx_fset.nbytesets");
KZX_STATIC_ASSERT(offsetof(kzx_fset, regexes) == 3088, "kzx_fset.regexes");
KZX_STATIC_ASSERT(offsetof(kzx_fset, nregexes) == 3096, "kzx_fset.nregexes");
KZX_STATIC_ASSERT(offsetof(kzx_fset, literals) == 3104, "kzx_fset.literals");
KZX_STATIC_ASSERT(offsetof(kzx_fset, nliterals) == 3112, "kzx_fset.nliterals");
KZX_STATIC_ASSERT(offsetof(kzx_fset, ncontexts) == 3116, "kzx_fset.ncontexts");
KZX_STATIC_ASSERT(offsetof(kzx_fset, contexts) == 3120, "kzx_fset.contexts");
KZX_STATIC_ASSERT(offsetof(kzx_fset, firstbyte_a) == 3128, "kzx_fset.firstbyte_a");
KZX_STATIC_ASSERT(offsetof(kzx_fset, firstbyte_b) == 3136, "kzx_fset.firstbyte_b");
KZX_STATIC_ASSERT(offsetof(kzx_fset, debugflags) == 3144, "kzx_fset.debugflags");

/* Record 6: the network block, records 13 to 19 in order. */
enum kzx_netentry {
    KZX_NET_IFCONFIG,
    KZX_NET_PFRULES,
    KZX_NET_SCHEDULES,
    KZX_NET_MACS,
    KZX_NET_PORTS,
    KZX_NET_RANGES,
    KZX_NET_SINGLES,
    KZX_NET_NENTRIES
};
typedef struct kzx_netslice {
    void *ptr;
    uint32_t count;
    uint32_t reserved;
} kzx_netslice;
typedef struct kzx_netcfg {
    kzx_netslice entry[KZX_NET_NENTRIES];
} kzx_netcfg;
KZX_STATIC_ASSERT(sizeof(kzx_netcfg) == 112, "kzx_netcfg");

/* Record 1: the compiled configuration (4344 bytes, never scrambled). */
typedef struct kzx_config {
    kzx_header header;
    uint32_t mini_len;  /* a full read sets it to the offset just past the mini magic */
    uint32_t nsettings; /* 1024 */
    uint32_t settings[KZX_NSETTINGS];
    uint32_t nmicro; /* entries in each micro table, at least 1 */
    uint32_t micro_index[32];
    uint32_t reserved0;
    kzx_microtable *micro_a;
    kzx_microtable *micro_b;
    kzx_logpolicy *logpolicies;
    uint32_t nlogpolicies;
    uint32_t reserved1;
    kzx_netcfg *netcfg;
    kzx_fset *fset;
    uint8_t reserved2[8];
} kzx_config;
KZX_STATIC_ASSERT(sizeof(kzx_config) == 4344, "kzx_config");
KZX_STATIC_ASSERT(offsetof(kzx_config, mini_len) == 48, "kzx_config.mini_len");
KZX_STATIC_ASSERT(offsetof(kzx_config, nsettings) == 52, "kzx_config.nsettings");
KZX_STATIC_ASSERT(offsetof(kzx_config, settings) == 56, "kzx_config.settings");
KZX_STATIC_ASSERT(offsetof(kzx_config, nmicro) == 4152, "kzx_config.nmicro");
KZX_STATIC_ASSERT(offsetof(kzx_config, micro_index) == 4156, "kzx_config.micro_index");
KZX_STATIC_ASSERT(offsetof(kzx_config, reserved0) == 4284, "kzx_config.reserved0");
KZX_STATIC_ASSERT(offsetof(kzx_config, micro_a) == 4288, "kzx_config.micro_a");
KZX_STATIC_ASSERT(offsetof(kzx_config, micro_b) == 4296, "kzx_config.micro_b");
KZX_STATIC_ASSERT(offsetof(kzx_config, logpolicies) == 4304, "kzx_config.logpolicies");
KZX_STATIC_ASSERT(offsetof(kzx_config, nlogpolicies) == 4312, "kzx_config.nlogpolicies");
KZX_STATIC_ASSERT(offsetof(kzx_config, netcfg) == 4320, "kzx_config.netcfg");
KZX_STATIC_ASSERT(offsetof(kzx_config, fset) == 4328, "kzx_config.fset");

/* Sizes of one tag's eight automaton tables, in file order. */
typedef struct kzx_tagsizes {
    uint64_t bytes[8];
    uint64_t total;
} kzx_tagsizes;
void kzx_tag_table_sizes(const kzx_tagauto *t, kzx_tagsizes *out);

/* The running-key scrambler. One state runs over all scrambled bytes of a file. */
typedef struct kzx_scrambler {
    uint32_t key[9];
    uint32_t k;
    uint32_t i;
} kzx_scrambler;
void kzx_scrambler_init(kzx_scrambler *s, const uint32_t key[9]);
void kzx_scramble(kzx_scrambler *s, uint8_t *data, size_t n);   /* plaintext to file bytes, in place */
void kzx_unscramble(kzx_scrambler *s, uint8_t *data, size_t n); /* file bytes to plaintext, in place */

/* The scrambler key of the installation. kzx_key_get loads the "scramble=" line of
 * opt/kz_agent/kzx.key (KZ_ROOT-prefixed) on first use: 0, or -1 after a message on
 * standard error. kzx_key_set replaces it for this process (tests, tools). */
int kzx_key_get(uint32_t key[9]);
void kzx_key_set(const uint32_t key[9]);
/* The value of one hexadecimal digit (either case), or -1. */
int kzx_hexval(int c);
/* Parses nine words of 8 hexadecimal digits (separated by blanks or commas): 0 or -1. */
int kzx_key_parse(const char *text, uint32_t key[9]);

/* A fixed absolute path with the KZ_ROOT prefix when it is set (read once per process):
 * 0, or -1 when it does not fit out. */
int kzx_rooted(const char *abspath, char *out, size_t outsz);

/* Diagnostics of the writer and tracing of the reader (standard error). */
extern int kzx_debug;

/* Writes the whole file for a filled configuration whose pointer fields lead to the
 * other structures: 0, or -1 after a failed write or a failed SHA-1. The stream must
 * be seekable (the header is rewritten with the hash at the end). The structures stay
 * with their owner, unchanged: a configuration can be written again. */
int kzx_write_filters(const kzx_config *config, FILE *stream);

/* Reads and verifies a file image in writable memory aligned to 8 bytes, in place:
 * 0, -1 or -28. After success the image is the structure: pointer fields lead to the
 * records inside the buffer. */
int kzx_read_filters(size_t size, void *buffer);
/* The same for a mini image (records 1 to 22 and the mini magic). */
int kzx_read_filters_mini(size_t size, void *buffer);
int kzx_read_filters_gen(size_t size, void *buffer, int mini);
/* 1 when the header's revision and all four version words are those of this build,
 * else 0. Inline: the loader checks headers without linking the reader. */
static inline int kzx_header_version_ok(const kzx_header *header)
{
    return header->revision == KZX_REVISION && header->version[0] == KZX_VERSION_MAJOR &&
           header->version[1] == KZX_VERSION_MINOR && header->version[2] == KZX_VERSION_PATCH &&
           header->version[3] == KZX_VERSION_BUILD;
}

#ifdef __cplusplus
}
#endif

#endif /* KZX_FORMAT_H */
