// Copyright Vimo. Byte buffers of the descriptor layer: a send buffer (bytes
// waiting to go out, consumed from the front) and a receive buffer (bytes
// received into its free room, committed, then taken from the front). Misuse
// (consuming or committing more than there is) is fatal on "util/socket".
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

enum { RBUF_NUL = 1 }; // rbuf_take NUL-terminates what it returns
struct rbuf_t {
    int fd;
    char *data;
    int rpos; // bytes present are data[rpos..fill)
    int fill;
    int cap;
    int need;  // shortfall of the last rbuf_take that failed
    int flags;
    int nul_at;    // where rbuf_take wrote its NUL, -1 for none
    char nul_saved; // the byte the NUL replaced
};
void rbuf_init(rbuf_t *b, int fd, int flags);
void rbuf_free(rbuf_t *b);
inline int rbuf_avail(const rbuf_t *b) { return b->fill - b->rpos; }
// The free room after the present bytes, made at least `min` bytes (the
// capacity grows to a power of two); its size in *room.
char *rbuf_space(rbuf_t *b, int min, int *room);
// Marks `n` received bytes as present; more than the free room is fatal.
void rbuf_commit(rbuf_t *b, int n);
// The next `n` bytes, or null (with b->need set and the buffer grown to hold
// them) when fewer are present. With RBUF_NUL they end with a NUL written in
// place, valid until the next take.
char *rbuf_take(rbuf_t *b, int n);
// Copies up to `n` present bytes into `out` and takes them; the count.
int rbuf_read(rbuf_t *b, void *out, int n);
