// Copyright Vimo. The receive buffer of the descriptor layer.
#include "util/io/rbuf.h"

#include <stdlib.h>
#include <string.h>

#include "util/zerr.h"

// Holds received bytes between the receive call and the code that parses them. Bytes enter in two
// steps, rbuf_space for room and rbuf_commit for the count that arrived, and leave through
// rbuf_take, which returns a pointer into the buffer, or rbuf_read, which copies. Growing or
// compacting moves the data, so pointers from earlier calls end there.
static void *buf_realloc(void *p, int n)
{
    void *q = realloc(p, (size_t)n);
    if (!q)
        zexit(ZM_UTIL_SOCKET, "out of memory for %d byte buffer", n);
    return q;
}

void rbuf_init(rbuf_t *b, int fd, int flags)
{
    memset(b, 0, sizeof(*b));
    b->fd = fd;
    b->flags = flags;
    b->nul_at = -1;
}

void rbuf_free(rbuf_t *b)
{
    free(b->data);
    memset(b, 0, sizeof(*b));
    b->nul_at = -1;
}

static void rbuf_restore(rbuf_t *b)
{
    if (b->nul_at < 0)
        return;
    // The NUL sits on what may be the first byte of the next data, so that byte has to come back
    // before it is read.
    b->data[b->nul_at] = b->nul_saved;
    b->nul_at = -1;
}

// Makes at least `min` bytes of free room after the present bytes.
static void rbuf_grow(rbuf_t *b, int min)
{
    rbuf_restore(b);
    if (b->rpos) {
        memmove(b->data, b->data + b->rpos, (size_t)(b->fill - b->rpos));
        b->fill -= b->rpos;
        b->rpos = 0;
    }
    if (b->cap - b->fill >= min && b->data)
        return;
    // Counted in 64 bits so the doubling cannot overflow: 1000 bytes present and 1024 wanted make
    // 2024, which gives a capacity of 2048.
    int64_t want = (int64_t)b->fill + min, cap = 1;
    while (cap < want)
        cap *= 2;
    if (cap > 0x40000000)
        zexit(ZM_UTIL_SOCKET, "receive buffer cannot grow to %lld", (long long)want);
    // One byte more than the capacity, for the NUL of rbuf_take.
    b->data = (char *)buf_realloc(b->data, (int)cap + 1);
    b->cap = (int)cap;
}

char *rbuf_space(rbuf_t *b, int min, int *room)
{
    if (min < 1)
        min = 1;
    if (!b->data || b->cap - b->fill < min)
        rbuf_grow(b, min);
    *room = b->cap - b->fill;
    return b->data + b->fill;
}

void rbuf_commit(rbuf_t *b, int n)
{
    if (n < 0 || n > b->cap - b->fill)
        zexit(ZM_UTIL_SOCKET, "pushed %d bytes, alloced only %d-%d", n, b->cap, b->fill);
    b->fill += n;
}

char *rbuf_take(rbuf_t *b, int n)
{
    rbuf_restore(b);
    // Gives even a take of 0 bytes from a new buffer a real pointer and a place for the NUL.
    if (!b->data)
        rbuf_grow(b, 1);
    int avail = rbuf_avail(b);
    if (n > avail) {
        // With 10 bytes present and 16 asked for, need becomes 6, and nothing is taken.
        b->need = n - avail;
        if (b->cap - b->rpos < n)
            rbuf_grow(b, n - avail);
        return nullptr;
    }
    b->need = 0;
    char *p = b->data + b->rpos;
    b->rpos += n;
    if (b->flags & RBUF_NUL) {
        b->nul_at = b->rpos;
        // rpos may equal the capacity here; the extra byte allocated by rbuf_grow covers that.
        b->nul_saved = b->data[b->rpos];
        b->data[b->rpos] = 0;
    }
    if (b->rpos == b->fill && b->nul_at < 0)
        b->rpos = b->fill = 0;
    return p;
}

int rbuf_read(rbuf_t *b, void *out, int n)
{
    rbuf_restore(b);
    int avail = rbuf_avail(b);
    if (n > avail)
        n = avail;
    if (n > 0)
        memcpy(out, b->data + b->rpos, (size_t)n);
    b->rpos += n;
    if (b->rpos == b->fill)
        b->rpos = b->fill = 0;
    return n;
}
