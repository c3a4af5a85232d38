// The compilation driver: the empty configuration with its defaults, seeding from
// preload.xwf, the rule document through the XML parser, and the steps that finish
// every table. One kzx_compilation owns all of it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <new>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfg_driver.h"

#include "cfg_diag.h"
#include "cfg_parse.h"
#include "cfg_state.h"

#include "cfg_asm.h"
#include "cfg_ctype.h"
#include "cfg_packet_builtin.h"
#include "cfg_pattern.h"
#include "cfg_payload.h"
#include "cfg_settings.h"
#include "cfg_typedef.h"

namespace {

// The two 32-entry micro tables (1 MB) of the last compilation of this thread, kept for
// the next: a process that compiles many documents (tests, fuzzing) does not map and
// unmap a megabyte for each. Clearing the kept blocks costs far less than a fresh
// calloc under the fuzzing build's sanitizers (about 35 times the compilations per
// second of kzc_fuzz).
thread_local kzx_microtable *t_spare[2] = {nullptr, nullptr};

kzx_microtable *micro_block(int which)
{
    kzx_microtable *m = t_spare[which];
    t_spare[which] = nullptr;
    if (m)
        memset(m, 0, KZX_MAX_MICRO * sizeof(kzx_microtable));
    else
        m = static_cast<kzx_microtable *>(calloc(KZX_MAX_MICRO, sizeof(kzx_microtable)));
    return m;
}

void micro_release(int which, kzx_microtable *m)
{
    if (!m)
        return;
    if (t_spare[which])
        free(m);
    else
        t_spare[which] = m;
}

} // namespace

kzx_compilation::kzx_compilation(const kzx_compile_options &opt) : p_(new pinfo) { p_->opt = opt; }

kzx_compilation::~kzx_compilation()
{
    if (p_->parser)
        XML_ParserFree(p_->parser);
    delete p_;
    micro_release(0, micro_a_.release());
    micro_release(1, micro_b_.release());
}

int kzx_compilation::parse(BIO *chain)
{
    pinfo *p = p_;
    // The micro-table blocks, hung from the configuration.
    micro_a_.reset(micro_block(0));
    micro_b_.reset(micro_block(1));
    if (!micro_a_ || !micro_b_) {
        (void)fputs("memory allocation failur\n", p->opt.err);
        return 1;
    }
    memset(&cfg_, 0, sizeof cfg_);
    memset(&fset_, 0, sizeof fset_);
    memset(&net_, 0, sizeof net_);
    cfg_.fset = &fset_;
    cfg_.netcfg = &net_;
    cfg_.micro_a = micro_a_.get();
    cfg_.micro_b = micro_b_.get();
    cfg_.nmicro = 1;
    p->cfg = &cfg_;
    p->settings = cfg_.settings;
    p->micro_a = micro_a_.get();
    p->micro_b = micro_b_.get();
    p->fset = &fset_;
    p->net = &net_;
    int status;
    try {
        try {
            status = parsefilters(p, chain);
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &) {
            // Nothing in the compiler expects a library call to throw: an internal fault.
            xw_panic();
        }
    } catch (const kzx_end_exception &e) {
        status = e.status;
    } catch (const std::bad_alloc &) {
        (void)fputs("memory allocation failur\n", p->opt.err);
        status = 1;
    }
    if (p->parser) {
        XML_ParserFree(p->parser);
        p->parser = nullptr;
    }
    if (status != 0)
        return status;
    // The tables may have moved while they grew: hang them now that they are final.
    fset_.pool = p->pool.v;
    fset_.poolsize = p->pool.n;
    optsets_ = {1, 0};
    fset_.optsets = optsets_.data();
    return 0;
}

namespace {

template <class T>
T *data_or_null(kzx_vec<T> &v)
{
    return v.n ? v.v : nullptr;
}

// A read error of the chain ends the compilation: the message and every queued
// crypto-library error.
[[noreturn]] void read_error(pinfo *p, const char *fallback)
{
    (void)fputs("Error reading input data:\n", p->opt.err);
    unsigned long code;
    const char *data = nullptr;
    int flags = 0;
    bool any = false;
    while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        (void)fprintf(p->opt.err, "%s ", text);
        if (data && *data && (flags & ERR_TXT_STRING))
            (void)fprintf(p->opt.err, " [%s]\n", data);
        else
            (void)fputc('\n', p->opt.err);
        any = true;
    }
    if (!any && fallback)
        (void)fprintf(p->opt.err, "%s\n", fallback);
    kzx_end(1);
}

// The document in pieces read whole (a NUL byte reaches the XML parser, which refuses it
// with its line, instead of ending a line read as text). The parser rescans a token left
// unfinished at a piece's end from its start, so each piece is at least as large as all
// before it: the time stays linear in the length of the longest token. The plaintext is
// wiped after each piece, and on the way out.
void read_document(pinfo *p, BIO *chain)
{
    constexpr size_t kFirstPiece = 64u << 10, kLargestPiece = 1u << 30;
    struct Piece {
        std::unique_ptr<char[]> v;
        size_t size = 0;
        ~Piece()
        {
            if (v)
                OPENSSL_cleanse(v.get(), size);
        }
    } piece;
    size_t fed = 0;
    for (bool end = false; !end;) {
        size_t want = std::min(std::max(kFirstPiece, fed), kLargestPiece);
        if (piece.size < want) {
            piece.v.reset(new char[want]);
            piece.size = want;
        }
        size_t got = 0;
        while (got < want) {
            int n = BIO_read(chain, piece.v.get() + got, static_cast<int>(want - got));
            if (n < 0)
                read_error(p, nullptr);
            if (n == 0) {
                end = true;
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (got > 0 && XML_Parse(p->parser, piece.v.get(), static_cast<int>(got), 0) == XML_STATUS_ERROR)
            errf(p, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(p->parser)));
        OPENSSL_cleanse(piece.v.get(), got);
        fed += got;
    }
    // A damaged last block or padding of an encrypted document shows only here.
    BIO *cipher = BIO_find_type(chain, BIO_TYPE_CIPHER);
    if (cipher && BIO_get_cipher_status(cipher) != 1)
        read_error(p, "bad decrypt: the encrypted document is damaged or incomplete");
    // The end of the document, checked, so a truncated one is an error.
    if (XML_Parse(p->parser, "", 0, 1) == XML_STATUS_ERROR)
        errf(p, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(p->parser)));
}

// Filter definitions in (type, sequence) order and the per-type tables.
void per_type_tables(pinfo *p)
{
    if (p->fltdef.n > 1)
        std::stable_sort(p->fltdef.v + 1, p->fltdef.v + p->fltdef.n, [](const kzx_fltdef &a, const kzx_fltdef &b) {
            return a.ctype != b.ctype ? a.ctype < b.ctype : a.seq < b.seq;
        });
    auto nt = static_cast<size_t>(p->ntypes);
    p->type_first_filter.assign(nt, 0);
    p->type_filter_count.assign(nt, 0);
    p->type_conn_table.assign(nt, 0);
    uint32_t next = 1;
    for (size_t t = 0; t < nt; t++) {
        p->type_first_filter[t] = next;
        p->type_filter_count[t] = p->type_filters[t];
        p->type_conn_table[t] = p->type_conn_vars[t];
        next += p->type_filters[t];
    }
    kzx_fset *fs = p->fset;
    fs->type_first_filter = p->type_first_filter.data();
    fs->type_filter_count = p->type_filter_count.data();
    fs->type_conn_vars = p->type_conn_table.data();
    fs->nglobals = p->nglobals;
    p->globals.assign(p->nglobals, 0);
    fs->globals = p->globals.empty() ? nullptr : p->globals.data();
}

// One entry per interface id up to the largest; ids without a configuration
// get a copy of entry 0.
void interface_table(pinfo *p)
{
    size_t n = p->max_interface + 1;
    p->iftable.assign(n, kzx_ifconfig {});
    std::vector<bool> configured(n, false);
    for (size_t id = 0; id < n; id++) {
        int idx = imap_find(&p->interface_ids, static_cast<int>(id));
        if (idx >= 0) {
            p->iftable[id] = p->ifconfig[idx];
            configured[id] = true;
        }
    }
    if (p->iftable[0].nvalues == 0) {
        notef(p, "no global interface config provided, using default");
        p->iftable[0] = kzx_ifconfig {};
        p->iftable[0].nvalues = KZX_IF_NSETTINGS;
        p->udp_not_stateful = true;
    }
    for (size_t id = 1; id < n; id++)
        if (!configured[id])
            p->iftable[id] = p->iftable[0];
    p->net->entry[KZX_NET_IFCONFIG].ptr = p->iftable.data();
    p->net->entry[KZX_NET_IFCONFIG].count = static_cast<uint32_t>(n);
    // Strict mode keeps global TCP stateful inspection on.
    if (p->security_posture == 1 && p->iftable[0].value[KZX_IF_TCP_STATEFUL] == 0) {
        notef(p, "overriding disabled global stateful configuration because of strict mode");
        p->iftable[0].value[KZX_IF_TCP_STATEFUL] = 1;
        p->iftable[0].value[KZX_IF_TCP_STATEFUL_LOG] = 1;
    }
}

void hang_network(pinfo *p)
{
    kzx_netcfg *net = p->net;
    auto hang = [&](int e, void *ptr, int count) {
        net->entry[e].ptr = count ? ptr : nullptr;
        net->entry[e].count = static_cast<uint32_t>(count);
    };
    hang(KZX_NET_PFRULES, p->pfrules.v, p->pfrules.n);
    hang(KZX_NET_SCHEDULES, p->schedules.v, p->schedules.n);
    hang(KZX_NET_MACS, p->macs.v, p->macs.n);
    hang(KZX_NET_PORTS, p->ports.v, p->ports.n);
    hang(KZX_NET_RANGES, p->ranges.v, p->ranges.n);
    hang(KZX_NET_SINGLES, p->singles.v, p->singles.n);
}

} // namespace

int parsefilters(pinfo *p, BIO *chain)
{
    kzx_fset *fs = p->fset;
    // Defaults, the placeholders, the first instruction and the pool's first byte.
    p->cfg->nsettings = KZX_NSETTINGS;
    settings_defaults(p->settings);
    p->fltdef.add();  // filter definition 0
    kzx_add_op(p, 1); // a BREAK at index 0
    p->ntypes = 1;
    for (int b = 1; b <= 8; b++)
        p->logband[b] = 3;
    p->force_allow_dhcp_dns = 2;
    p->force_allow_icmp_t3c4 = 1;
    kzx_asm_setup(p);

    // Type definitions shipped beside the document.
    preload(p, p->opt.preload_dir);

    // The document itself.
    p->parser = XML_ParserCreate(nullptr);
    if (!p->parser) {
        (void)fputs("memory allocation failur\n", p->opt.err);
        kzx_end(1);
    }
    XML_SetUserData(p->parser, p);
    XML_SetElementHandler(p->parser, kzx_start_element, kzx_end_element);
    XML_SetCharacterDataHandler(p->parser, text);
    read_document(p, chain);

    kzx_ctype_end(p);
    // Filters and application-type tables into the filter set.
    fs->nfilters = static_cast<uint32_t>(p->fltdef.n);
    fs->filters = p->fltdef.v;
    fs->ntags = p->tag_count;
    fs->ntypes = static_cast<uint32_t>(p->ntypes);
    memcpy(fs->logband, p->logband, sizeof fs->logband);
    fs->nctrules = static_cast<uint32_t>(p->ctrules.n);
    fs->ctrules = data_or_null(p->ctrules);
    fs->ndynports = static_cast<uint32_t>(p->dynports.n);
    fs->dynports = data_or_null(p->dynports);
    kzx_typedef_fixup(p);
    analyze_contypes(p);
    per_type_tables(p);
    // Errors in the document itself stop here, before anything is built from it.
    if (p->nerrors) {
        (void)fprintf(p->opt.err, "%d errors during parsing\n", p->nerrors);
        kzx_end(1);
    }
    kzx_events_build(p);
    fs->events = data_or_null(p->events);
    fs->nevents = static_cast<uint32_t>(p->events.n);
    fs->eventrules = data_or_null(p->eventrules);
    fs->neventrules = static_cast<uint32_t>(p->eventrules.n);
    kzx_build_patterns(p);
    // Code, lexer and pattern tables into the filter set.
    fs->urioptions = &p->uri;
    fs->optbytes = KZX_OPTION_BYTES;
    fs->noptsets = 1;
    fs->ops = p->ops.v;
    fs->nops = static_cast<uint32_t>(p->ops.n);
    fs->lex = data_or_null(p->lex);
    fs->nlex = static_cast<uint32_t>(p->lex.n);
    fs->regexes = data_or_null(p->regexes);
    fs->nregexes = static_cast<uint32_t>(p->regexes.n);
    fs->literals = data_or_null(p->literals);
    fs->nliterals = static_cast<uint32_t>(p->literals.n);
    fs->bytesets = data_or_null(p->bytesets);
    fs->nbytesets = static_cast<uint32_t>(p->bytesets.n);
    fs->contexts = data_or_null(p->contexts);
    fs->ncontexts = static_cast<uint32_t>(p->contexts.n);
    fs->firstbyte_a = &p->firstbyte_a;
    fs->firstbyte_b = &p->firstbyte_b;
    interface_table(p);
    override_system_settings(p);
    kzx_builtin_rules(p);
    hang_network(p);
    kzx_asm_fixup(p);
    fs->ops = p->ops.v;
    fs->nops = static_cast<uint32_t>(p->ops.n);
    // Debug flags from the settings.
    fs->debugflags &= ~3u;
    if (p->settings[44]) {
        fs->debugflags |= p->debug_logging ? 2u : 1u;
        fs->debugflags |= 4u;
    }
    if (p->settings[62])
        fs->debugflags |= 4u;
    kzx_packet_finish(p);
    hang_network(p);
    p->cfg->logpolicies = data_or_null(p->logpolicies);
    p->cfg->nlogpolicies = static_cast<uint32_t>(p->logpolicies.n);
    XML_ParserFree(p->parser);
    p->parser = nullptr;
    kzx_asm_cleanup(p);
    // Errors counted after that first check (fix-ups, built-in rules) must not produce a file.
    if (p->nerrors) {
        (void)fprintf(p->opt.err, "%d errors during parsing\n", p->nerrors);
        kzx_end(1);
    }
    return 0;
}

namespace {

uint32_t word_at(const uint8_t *b, size_t off)
{
    uint32_t v;
    memcpy(&v, b + off, 4);
    return v;
}

struct FreeDeleter {
    void operator()(void *ptr) const { free(ptr); }
};

// A malloc'ed copy of n records (preload seeding).
template <class T>
T *copy_records(const T *src, uint32_t n)
{
    if (!n || !src)
        return nullptr;
    auto *dst = static_cast<T *>(xrealloc(nullptr, static_cast<size_t>(n) * sizeof(T)));
    memcpy(dst, src, static_cast<size_t>(n) * sizeof(T));
    return dst;
}

template <class T>
void seed(kzx_vec<T> &v, const T *src, uint32_t n)
{
    T *copy = copy_records(src, n);
    v.adopt(copy, copy ? static_cast<int>(n) : 0);
}

// Whether a lexer instruction's argument points inside the seeded tables: lexer and
// rule-machine instruction indexes, side-table indexes and pool offsets.
bool lex_arg_sound(const kzx_symbol &s, const kzx_fset *fs)
{
    const auto poolsize = static_cast<uint32_t>(fs->poolsize);
    switch (s.code) {
    case 6:  // type number
    case 32: // rep
    case 33: // end of case
    case 34: // onerror
    case 36: // jump
    case 37: // then
    case 38: // do
    case 41: // end of limit
    case 42: // try
    case 43: // end of try
    case 44: // catch
    case 45: // end of catch
    case 47: // end of tokbuf
        return s.arg <= fs->nlex;
    case 7:
    case 8: return s.arg < fs->nliterals || s.arg == 0xffffffffu; // -1: the string of a dstring
    case 13: return s.arg < fs->nregexes;
    case 15: return s.arg < fs->nbytesets;
    case 16:
    case 49:
    case 52:
    case 55: return s.arg < poolsize;
    case 30: return s.arg < fs->nops;
    case 35: return false; // a label this compilation would resolve against its own
    default: return true;
    }
}

// Every number of the seeded tables that the compiler or the file's reader later uses
// as an index or offset lies inside the table it names, and the tables the format
// reserves an entry of (pool offset 0, instruction 0) have it. False: not seeded.
bool preload_sound(const pinfo *p, const kzx_fset *fs)
{
    if (fs->poolsize < 1 || fs->pool[0] != 0x1c || fs->nops < 1 || fs->ntypes < 1)
        return false;
    const auto poolsize = static_cast<uint32_t>(fs->poolsize);
    for (uint32_t i = 0; i < fs->nops; i++) {
        const uint16_t op = fs->ops[i].op;
        // 66 is an unresolved internal jump: this compilation's labels would resolve it.
        if (op >= 256 || !p->as.opcheck[op] || op == 66)
            return false;
    }
    for (uint32_t i = 0; i < fs->nlex; i++)
        if (!lex_arg_sound(fs->lex[i], fs))
            return false;
    for (uint32_t i = 0; i < fs->nliterals; i++) {
        const kzx_hpstring &h = fs->literals[i];
        if (h.pat >= poolsize || h.m > poolsize - h.pat - 1) // the length byte, then the bytes
            return false;
    }
    for (uint32_t i = 0; i < fs->nctrules; i++) {
        const kzx_ctrule &r = fs->ctrules[i];
        if (r.type >= fs->ntypes || r.fwdinit >= fs->nops || r.bwdinit >= fs->nops)
            return false;
    }
    // The per-type first rules are not checked: their one use checks them against the
    // table, and a compiled file holds stale ones after an element without ctype
    // emptied the rule table.
    return true;
}

} // namespace

void preload(pinfo *p, const std::string &directory)
{
    FILE *err = p->opt.err;
    std::string path = (directory.empty() ? std::string(".") : directory) + "/preload.xwf";
    // A regular file, not followed through a link.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        (void)fprintf(err, "can't open preload file - ignored %s\n", path.c_str());
        return;
    }
    auto size = static_cast<size_t>(st.st_size);
    std::unique_ptr<uint8_t, FreeDeleter> buf(static_cast<uint8_t *>(aligned_alloc(8, (size + 8) / 8 * 8)));
    size_t got = 0;
    while (buf && got < size) {
        ssize_t n = read(fd, buf.get() + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (!buf || got != size || size < sizeof(kzx_header)) {
        (void)fputs("error reading preload file - ignored\n", err);
        return;
    }
    const uint8_t *b = buf.get();
    kzx_header h;
    memcpy(&h, b, sizeof h);
    uint32_t rev = h.revision, v0 = h.version[0], v1 = h.version[1], v2 = h.version[2], v3 = h.version[3];
    if (!kzx_header_version_ok(&h)) {
        (void)fprintf(err, "revision missmatch info=%d.%d.%d.%d:rev=%d expecting=%d.%d.%d.%d:rev=%d\n",
                      static_cast<int>(v0), static_cast<int>(v1), static_cast<int>(v2), static_cast<int>(v3),
                      static_cast<int>(rev), KZX_VERSION_MAJOR, KZX_VERSION_MINOR, KZX_VERSION_PATCH, KZX_VERSION_BUILD,
                      KZX_REVISION);
        if (rev != KZX_REVISION || v0 != KZX_VERSION_MAJOR || v1 != KZX_VERSION_MINOR || v2 != KZX_VERSION_PATCH)
            return;
    }
    uint32_t last = word_at(b, size - 4);
    if (last != KZX_MAGIC) {
        (void)fprintf(err, "bad trailing magic %x, corrupt blob\n", last);
        return;
    }
    // The reader checks every count against the format (at most 256 application types,
    // 16 tags), so nothing seeded overruns the parser's fixed tables.
    if (kzx_read_filters(size, buf.get()) != 0) {
        (void)fputs("corrupted preload file - ignored\n", err);
        return;
    }
    const auto *cfg = reinterpret_cast<const kzx_config *>(buf.get());
    (void)fprintf(p->opt.out, "config size %d mini size %d\n", static_cast<int>(size), static_cast<int>(cfg->mini_len));
    uint32_t mini = word_at(b, cfg->mini_len - 4);
    if (mini != KZX_MAGIC) {
        (void)fprintf(err, "bad trailing mini magic %x, corrupt blob\n", mini);
        kzx_end(1);
    }
    const kzx_fset *fs = cfg->fset;
    if (!preload_sound(p, fs)) {
        (void)fputs("corrupted preload file - ignored\n", err);
        return;
    }
    seed(p->ops, fs->ops, fs->nops);
    seed(p->lex, fs->lex, fs->nlex);
    seed(p->regexes, fs->regexes, fs->nregexes);
    seed(p->bytesets, fs->bytesets, fs->nbytesets);
    seed(p->literals, fs->literals, fs->nliterals);
    p->pool.assign(fs->pool, fs->poolsize);
    memcpy(p->fset->type_first_rule, fs->type_first_rule, sizeof fs->type_first_rule);
    p->ntypes = static_cast<int>(fs->ntypes);
    seed(p->ctrules, fs->ctrules, fs->nctrules);
    for (uint32_t t = 0; t < fs->ntypes; t++)
        p->type_conn_vars[t] = fs->type_conn_vars[t];
}
