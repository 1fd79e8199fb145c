// Copyright Vimo. Placeholder string layer; the formatting core replaces it.
#include "util/str.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int fmt_core(char *buf, size_t size, const char *fmt, va_list ap)
{
    return vsnprintf(buf, size, fmt, ap);
}

int fmt(char *buf, size_t size, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    int n = fmt_core(buf, size, f, ap);
    va_end(ap);
    return n;
}
