// Copyright Vimo. The receive buffer of the descriptor layer: bytes received
// into its free room, committed, then taken from the front. Misuse
// (committing more than there is room for) is fatal on "util/socket"; the
// send buffer is in util/io/sbuf.h.
#pragma once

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
