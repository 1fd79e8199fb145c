// Copyright Vimo. Error reports.
#include "util/perr.h"

#include <stdarg.h>

#include "util/zerr.h"

int perr(int module_flags, const char *id, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The report request to the report server and the report file join the
    // line here once the error-report module is part of the build.
    zerr_perr(module_flags, id, 1, L_ERR, "%v", fmt, &ap);
    va_end(ap);
    return -1;
}
