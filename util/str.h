// Copyright Vimo. Dynamic strings, string lists, formatting and UTF-8/UTF-16
// conversion. A dynamic string is a `char *` owned by its variable (null is
// the empty string); a string list is a null-terminated array of owned strings.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

// Formatting core: writes at most size - 1 bytes and a NUL (when size is not
// 0); returns the length the whole output would have. Conversions beyond
// printf: %m, %v, %1.s, %3.s, %5.s, %hs/%ls, ' grouping, %N$ positions.
int fmt_core(char *buf, size_t size, const char *fmt, va_list ap);
int fmt(char *buf, size_t size, const char *fmt, ...);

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

// UTF-8 -> UTF-16 (BMP only, lead bytes >= 0xF0 dropped, stray bytes taken as
// their own code unit) and back; results are malloc'ed, caller frees.
wchar_t *utf8_to_utf16(const char *s);
char *utf16_to_utf8(const wchar_t *w);
// Into a caller buffer of strlen(s) + 1 units, or 3 * wcslen(w) + 1 bytes;
// return the length written without the NUL. A null `out` only counts.
size_t utf8_to_utf16_buf(wchar_t *out, const char *s);
size_t utf16_to_utf8_buf(char *out, const wchar_t *w);
