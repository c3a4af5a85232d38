// Diagnostics shared by every part of the compiler.
#include <cstdarg>
#include <cstdio>

#include "cfg_diag.h"
#include "cfg_state.h"

namespace {

// The line is 0 when no parser is attached.
long line_of(const pinfo *p) { return p->parser ? static_cast<long>(XML_GetCurrentLineNumber(p->parser)) : 0; }

// One diagnostic line: the line number, the kind and where in the document it stands.
// Only errors name the context they stand in; notes never have.
__attribute__((format(printf, 4, 0))) void report(pinfo *p, const char *kind, bool name_context, const char *fmt,
                                                  va_list ap)
{
    // Messages are cut to 1023 bytes plus the terminator.
    char msg[1024];
    (void)vsnprintf(msg, sizeof msg, fmt, ap);
    long line = line_of(p);
    FILE *err = p->opt.err;
    // An open filter is named in preference to an application type, and an application type in
    // preference to the context.
    if (p->erfu.filter_set)
        (void)fprintf(err, "%ld: %s: filter=\"%s\" rule=%d: %s\n", line, kind, p->erfu.filter.c_str(), p->erfu.rule,
                      msg);
    else if (p->erfu.apptype_set)
        (void)fprintf(err, "%ld: %s: apptype=\"%s\": %s\n", line, kind, p->erfu.apptype.c_str(), msg);
    else if (name_context && p->erfu.context_set)
        (void)fprintf(err, "%ld: %s: context=\"%s\": %s\n", line, kind, p->erfu.context.c_str(), msg);
    else
        (void)fprintf(err, "%ld: %s: %s\n", line, kind, msg);
}

} // namespace

void errf(pinfo *p, const char *fmt, ...)
{
    p->nerrors++;
    va_list ap;
    va_start(ap, fmt);
    report(p, "error", true, fmt, ap);
    va_end(ap);
    // The count is checked after the report, so the 11th error is printed before the exit line.
    if (p->nerrors >= 11) {
        (void)fprintf(p->opt.err, "exit after %d errs\n", p->nerrors);
        kzx_end(1);
    }
}

void notef(pinfo *p, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(p, "note", false, fmt, ap);
    va_end(ap);
}

// The message ends without a newline.
void xw_panic()
{
    (void)fputs("internal error...exiting", stderr);
    kzx_end(1);
}

void xw_warn(const char *fmt, ...)
{
    // Unlike errors and notes, this text goes to standard output.
    if (!fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    (void)vprintf(fmt, ap);
    va_end(ap);
}

void XW_Fingerprint_Debug(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    (void)vfprintf(stderr, fmt, ap);
    va_end(ap);
    (void)fputc('\n', stderr);
}

// The context pointer is unused; a null enable writes nothing.
void produce_output(void *, const char *buf, size_t len, const int *enable)
{
    if (enable && *enable) {
        (void)fwrite(buf, 1, len, stdout);
        (void)fflush(stdout);
    }
}
