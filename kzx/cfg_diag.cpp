// Diagnostics shared by every part of the compiler.
#include <cstdarg>
#include <cstdio>

#include "cfg_parse.h"

namespace {

long line_of(const pinfo *p) { return p->parser ? static_cast<long>(XML_GetCurrentLineNumber(p->parser)) : 0; }

} // namespace

void errf(pinfo *p, const char *fmt, ...)
{
    // vsnprintf truncates the message to 1023 characters.
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    p->nerrors++;
    long line = line_of(p);
    FILE *err = p->opt.err;
    // Only one context prefix is printed: the filter wins over the application type, and the
    // application type over the context.
    if (p->erfu.filter_set)
        (void)fprintf(err, "%ld: error: filter=\"%s\" rule=%d: %s\n", line, p->erfu.filter.c_str(), p->erfu.rule, msg);
    else if (p->erfu.apptype_set)
        (void)fprintf(err, "%ld: error: apptype=\"%s\": %s\n", line, p->erfu.apptype.c_str(), msg);
    else if (p->erfu.context_set)
        (void)fprintf(err, "%ld: error: context=\"%s\": %s\n", line, p->erfu.context.c_str(), msg);
    else
        (void)fprintf(err, "%ld: error: %s\n", line, msg);
    // The count is raised before this check, so the 11th error prints "exit after 11 errs" and
    // ends the compilation with status 1.
    if (p->nerrors >= 11) {
        (void)fprintf(err, "exit after %d errs\n", p->nerrors);
        kzx_end(1);
    }
}

void notef(pinfo *p, const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    long line = line_of(p);
    FILE *err = p->opt.err;
    // Unlike errf, a note has no context branch and does not raise nerrors.
    if (p->erfu.filter_set)
        (void)fprintf(err, "%ld: note: filter=\"%s\" rule=%d: %s\n", line, p->erfu.filter.c_str(), p->erfu.rule, msg);
    else if (p->erfu.apptype_set)
        (void)fprintf(err, "%ld: note: apptype=\"%s\": %s\n", line, p->erfu.apptype.c_str(), msg);
    else
        (void)fprintf(err, "%ld: note: %s\n", line, msg);
}
