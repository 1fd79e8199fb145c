// Copyright Vimo. Send and receive buffers of the descriptor layer.
#include "util/vbuf.h"

#include <stdlib.h>
#include <string.h>

#include "util/fmt.h"
#include "util/zerr.h"

// Queues bytes for a descriptor in both directions, in growing arrays whose live bytes sit between
// a front and a back index. Taking bytes only moves the front index; the rest is moved down later,
// when room is wanted. On the receive side the caller gets free room from rbuf_space, fills it,
// reports the amount with rbuf_commit and then takes bytes with rbuf_take or rbuf_read. Running
// out of memory ends the process, so callers of buf_realloc do not test its result.
enum { SBUF_START_CAP = 128, SBUF_MAX = 0x7fffffff };

static void *buf_realloc(void *p, int n)
{
    void *q = realloc(p, (size_t)n);
    if (!q)
        zexit(ZM_UTIL_SOCKET, "out of memory for %d byte buffer", n);
    return q;
}

void sbuf_init(sbuf_t *b, int fd)
{
    memset(b, 0, sizeof(*b));
    b->fd = fd;
    b->cap = SBUF_START_CAP;
    b->max = SBUF_MAX;
    b->data = (char *)buf_realloc(nullptr, b->cap);
}

void sbuf_free(sbuf_t *b)
{
    free(b->data);
    memset(b, 0, sizeof(*b));
}

// Moves the pending bytes to the front of the buffer.
static void sbuf_compact(sbuf_t *b)
{
    if (!b->start)
        return;
    memmove(b->data, b->data + b->start, (size_t)(b->end - b->start));
    b->end -= b->start;
    b->start = 0;
}

int sbuf_reserve(sbuf_t *b, int n)
{
    int pending = sbuf_pending(b);
    // Written as a subtraction, since pending + n could overflow an int near the maximum.
    if (n > b->max - pending) {
        if (zerr_enabled(ZM_UTIL_SOCKET | L_INFO))
            zerr(ZM_UTIL_SOCKET | L_INFO, "cannot grow to %d+%d - already at max %d", pending,
                n, b->max);
        return -1;
    }
    sbuf_compact(b);
    if (n <= b->cap - b->end)
        return 0;
    int64_t cap = b->cap;
    // With 100 bytes pending and 200 more, 128 doubles to 512. The 64-bit type lets the doubling
    // pass the int range before the maximum cuts it back; the check at the top ensures that the
    // cut still leaves enough room.
    while (cap < (int64_t)pending + n)
        cap *= 2;
    if (cap > b->max)
        cap = b->max;
    b->data = (char *)buf_realloc(b->data, (int)cap);
    b->cap = (int)cap;
    return 0;
}

int sbuf_append(sbuf_t *b, const void *p, int n)
{
    if (n <= 0)
        return 0;
    if (sbuf_reserve(b, n))
        return -1;
    // The reserve may have moved the buffer, so `p` must not point into it.
    memcpy(b->data + b->end, p, (size_t)n);
    b->end += n;
    return 0;
}

int sbuf_vprintf(sbuf_t *b, const char *fmt_s, va_list ap)
{
    va_list ap2;
    // The arguments are walked twice, once to measure and once to write, and a va_list cannot be
    // reused after the first pass.
    va_copy(ap2, ap);
    int n = fmt_core(nullptr, 0, fmt_s, ap2);
    va_end(ap2);
    if (n < 0)
        zexit(ZM_UTIL_SOCKET, "failed vnsprintf: %s", fmt_s);
    if (sbuf_reserve(b, n))
        return -1;
    // The formatter also writes a NUL, which is not kept.
    char *tmp = (char *)buf_realloc(nullptr, n + 1);
    fmt_core(tmp, (size_t)n + 1, fmt_s, ap);
    sbuf_append(b, tmp, n);
    free(tmp);
    return 0;
}

int sbuf_printf(sbuf_t *b, const char *fmt_s, ...)
{
    va_list ap;
    va_start(ap, fmt_s);
    int rc = sbuf_vprintf(b, fmt_s, ap);
    va_end(ap);
    return rc;
}

void sbuf_consume(sbuf_t *b, int n)
{
    if (n < 0 || n > sbuf_pending(b))
        zexit(ZM_UTIL_SOCKET, "acked too many bytes %d, available %d-%d", n, b->end, b->start);
    b->start += n;
    if (b->start == b->end)
        b->start = b->end = 0;
}

void sbuf_set_max(sbuf_t *b, int max)
{
    if (max < SBUF_START_CAP)
        max = SBUF_START_CAP;
    sbuf_compact(b);
    if (max < sbuf_pending(b))
        zexit(ZM_UTIL_SOCKET, "too much data in buffer");
    b->max = max;
}

void rbuf_init(rbuf_t *b, int fd, int flags)
{
    memset(b, 0, sizeof(*b));
    b->fd = fd;
    b->flags = flags;
    // Zero is a valid index, so -1 has to stand for "no NUL written".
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
    b->data[b->nul_at] = b->nul_saved;
    b->nul_at = -1;
}

// Makes at least `min` bytes of free room after the present bytes.
static void rbuf_grow(rbuf_t *b, int min)
{
    // nul_at is an index into the old layout, so the saved byte goes back before the move shifts
    // everything.
    rbuf_restore(b);
    if (b->rpos) {
        memmove(b->data, b->data + b->rpos, (size_t)(b->fill - b->rpos));
        b->fill -= b->rpos;
        b->rpos = 0;
    }
    if (b->cap - b->fill >= min && b->data)
        return;
    int64_t want = (int64_t)b->fill + min, cap = 1;
    while (cap < want)
        cap *= 2;
    // The limit keeps cap + 1 within an int.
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
    // Even a take of 0 bytes returns a pointer and may write a NUL, so there must be a buffer.
    if (!b->data)
        rbuf_grow(b, 1);
    int avail = rbuf_avail(b);
    if (n > avail) {
        b->need = n - avail;
        // Example: with cap 8, rpos 2, fill 5 and n 10, 3 bytes are present and need is 7. As 6 <
        // 10, rbuf_grow moves the 3 bytes down and raises cap to 16.
        if (b->cap - b->rpos < n)
            rbuf_grow(b, n - avail);
        return nullptr;
    }
    b->need = 0;
    char *p = b->data + b->rpos;
    b->rpos += n;
    if (b->flags & RBUF_NUL) {
        b->nul_at = b->rpos;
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
    // Once drained, both indexes return to 0, which frees the whole capacity without a move.
    if (b->rpos == b->fill)
        b->rpos = b->fill = 0;
    return n;
}
