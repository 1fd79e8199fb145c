// Copyright Vimo. The send buffer of the descriptor layer: bytes waiting to
// go out, appended at the back and consumed from the front, up to a maximum.
// Misuse (consuming more than there is) is fatal on "util/socket"; the
// receive buffer is in util/io/rbuf.h.
#pragma once
#include <stdarg.h>

struct sbuf_t {
    int fd;    // the owning descriptor, for messages; -1 for none
    char *data;
    int end;   // pending bytes are data[start..end)
    int start;
    int cap;
    int max;   // pending bytes never exceed this
};
// An empty send buffer of capacity 128 and maximum 0x7fffffff.
void sbuf_init(sbuf_t *b, int fd);
void sbuf_free(sbuf_t *b);
inline int sbuf_pending(const sbuf_t *b) { return b->end - b->start; }
inline int sbuf_room(const sbuf_t *b) { return b->max - (b->end - b->start); }
inline char *sbuf_bytes(const sbuf_t *b) { return b->data + b->start; }
// Makes room for `n` more bytes after the pending ones: 0, or -1 when that
// would pass the maximum (logged at INFO).
int sbuf_reserve(sbuf_t *b, int n);
// Appends `n` bytes: 0, or -1 as sbuf_reserve.
int sbuf_append(sbuf_t *b, const void *p, int n);
// Appends formatted text (without its NUL); a formatting failure is fatal.
int sbuf_printf(sbuf_t *b, const char *fmt, ...);
int sbuf_vprintf(sbuf_t *b, const char *fmt, va_list ap);
// Drops `n` bytes from the front; more than are pending is fatal.
void sbuf_consume(sbuf_t *b, int n);
// Sets the maximum (at least 128); below the pending count is fatal.
void sbuf_set_max(sbuf_t *b, int max);
