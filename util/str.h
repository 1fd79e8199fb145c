// Copyright Vimo. Dynamic strings, temporary formatted strings and string
// lists. A dynamic string is a `char *` owned by its variable (null is the
// empty string); a string list is a null-terminated array of owned strings.
// Formats are those of the formatting core (util/fmt.h: %m, %v, %1.s, %3.s,
// %5.s and the rest), which users of this header get with it, as they get
// the UTF-8 conversions (util/utf8.h).
#pragma once
#include <stdarg.h>
#include <stddef.h>

#include "util/fmt.h"
#include "util/utf8.h"

// Replace / append / copy / free a dynamic string. Each returns the string.
char *str_fmt(char **s, const char *fmt, ...);
char *str_vfmt(char **s, const char *fmt, va_list ap);
char *str_catfmt(char **s, const char *fmt, ...);
char *str_cpy(char **s, const char *src);
char *str_ncpy(char **s, const char *src, size_t n);
char *str_cat(char **s, const char *src);
void str_free(char **s);
// Formatted text in a temporary string. Every place that calls sv_fmt has a
// per-thread ring of SV_RING strings of its own, so a result stays valid until
// that same call has run SV_RING more times on the thread, whatever the code
// in between formats (a callee, a log line, a dialog's message loop).
#define SV_RING 64
struct sv_ring_t {
    char *s[SV_RING];
    unsigned next;
    ~sv_ring_t();
};
const char *sv_fmt_in(sv_ring_t *ring, const char *fmt, ...);
#define sv_fmt(...) \
    ({ static thread_local sv_ring_t sv_ring_; sv_fmt_in(&sv_ring_, __VA_ARGS__); })

// String lists.
int lines_count(char *const *l);
char **lines_add(char ***l, const char *s);
void lines_free(char ***l);

