// Copyright Vimo. Dynamic strings, temporary formatted strings and string
// lists, on top of the formatting core.
#include "util/str.h"

#include <stdlib.h>
#include <string.h>

#include "util/zerr.h"

namespace {

// Formats into a fresh heap string: a stack buffer first, a second exact
// pass only for long texts.
char *str_vdup(const char *f, va_list ap, size_t *len)
{
    char sbuf[128];
    va_list aq;
    // The caller's list stays unread, because a long text needs it again for the second pass.
    va_copy(aq, ap);
    int n = fmt_core(sbuf, sizeof(sbuf), f, aq);
    va_end(aq);
    char *s = (char *)malloc((size_t)n + 1);
    if (!s)
        zexit(ZM_UTIL_STR, "out of memory formatting %d bytes", n);
    // fmt_core returns the full length even when it cuts the text, so up to 127 characters are
    // complete in sbuf, and 128 or more need the second pass.
    if ((size_t)n < sizeof(sbuf)) {
        memcpy(s, sbuf, (size_t)n + 1);
    } else {
        va_copy(aq, ap);
        int m = fmt_core(s, (size_t)n + 1, f, aq);
        va_end(aq);
        // Both passes must agree on the length, since the allocation was sized by the first.
        if (m != n)
            zexit(ZM_UTIL, "failed vnsprintf: %s", f);
    }
    *len = (size_t)n;
    return s;
}

void *xrealloc(void *p, size_t n)
{
    void *r = realloc(p, n);
    if (!r)
        zexit(ZM_UTIL_STR, "out of memory allocating %zu bytes", n);
    return r;
}

} // namespace

char *str_vfmt(char **s, const char *f, va_list ap)
{
    size_t len;
    // Formatted before the old text goes: the arguments may point into it.
    char *r = str_vdup(f, ap, &len);
    free(*s);
    return *s = r;
}

char *str_fmt(char **s, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    str_vfmt(s, f, ap);
    va_end(ap);
    return *s;
}

char *str_catfmt(char **s, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    size_t len;
    // Formatted before the reallocation, so arguments may point into *s.
    char *add = str_vdup(f, ap, &len);
    va_end(ap);
    size_t old = *s ? strlen(*s) : 0;
    *s = (char *)xrealloc(*s, old + len + 1);
    memcpy(*s + old, add, len + 1);
    free(add);
    return *s;
}

char *str_ncpy(char **s, const char *src, size_t n)
{
    // strnlen reads at most n bytes, so src needs no terminator within them. Null gives an owned
    // empty string.
    size_t len = src ? strnlen(src, n) : 0;
    // The copy is complete before the old string is freed, because src may point into it.
    char *r = (char *)xrealloc(NULL, len + 1);
    if (len)
        memcpy(r, src, len);
    r[len] = 0;
    free(*s);
    return *s = r;
}

char *str_cpy(char **s, const char *src)
{
    return str_ncpy(s, src, (size_t)-1);
}

char *str_cat(char **s, const char *src)
{
    if (!src)
        src = "";
    size_t old = *s ? strlen(*s) : 0, len = strlen(src);
    // The appended text may be part of the string itself.
    ptrdiff_t inside = *s && src >= *s && src <= *s + old ? src - *s : -1;
    *s = (char *)xrealloc(*s, old + len + 1);
    // The reallocation may have moved the string, so the source is found again by its offset.
    if (inside >= 0)
        src = *s + inside;
    memmove(*s + old, src, len);
    (*s)[old + len] = 0;
    return *s;
}

void str_free(char **s)
{
    free(*s);
    *s = NULL;
}

sv_ring_t::~sv_ring_t()
{
    for (int i = 0; i < SV_RING; i++)
        free(s[i]);
}

const char *sv_fmt_in(sv_ring_t *ring, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    // The slot about to be reused still holds its old text, which str_vfmt frees after formatting.
    char **slot = &ring->s[ring->next++ % SV_RING];
    str_vfmt(slot, f, ap);
    va_end(ap);
    return *slot;
}

int lines_count(char *const *l)
{
    int n = 0;
    while (l && l[n])
        n++;
    return n;
}

char **lines_add(char ***l, const char *s)
{
    int n = lines_count(*l);
    // Two more slots than strings: one for the new string and one for the terminating null.
    char **r = (char **)xrealloc(*l, sizeof(char *) * (n + 2));
    // str_cpy frees what the slot held, so the uninitialised slot must be null first.
    r[n] = NULL;
    str_cpy(&r[n], s);
    r[n + 1] = NULL;
    return *l = r;
}

void lines_free(char ***l)
{
    for (int i = 0; *l && (*l)[i]; i++)
        free((*l)[i]);
    free(*l);
    *l = NULL;
}
