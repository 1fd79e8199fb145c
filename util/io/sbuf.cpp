// Copyright Vimo. The send buffer of the descriptor layer.
#include "util/io/sbuf.h"

#include <stdlib.h>
#include <string.h>

#include "util/fmt.h"
#include "util/zerr.h"

// Queues outgoing bytes until the descriptor takes them. Appending goes through sbuf_reserve,
// which first checks the maximum, then reclaims the space of consumed bytes, and reallocates only
// when that is not enough. The sender reads the pending bytes in place and reports what went out
// with sbuf_consume. A pointer to pending bytes does not outlast a call that reserves room.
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
    // Written as a subtraction because pending + n could overflow an int when the maximum is
    // 0x7fffffff.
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
    // With capacity 128, 100 bytes pending and 200 more wanted, this goes to 256 and then 512.
    while (cap < (int64_t)pending + n)
        cap *= 2;
    // The clipped capacity still fits, since pending + n was checked against the maximum above.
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
    memcpy(b->data + b->end, p, (size_t)n);
    b->end += n;
    return 0;
}

int sbuf_vprintf(sbuf_t *b, const char *fmt_s, va_list ap)
{
    va_list ap2;
    // The text is formatted twice, first to measure it, and a va_list cannot be walked twice.
    va_copy(ap2, ap);
    int n = fmt_core(nullptr, 0, fmt_s, ap2);
    va_end(ap2);
    if (n < 0)
        zexit(ZM_UTIL_SOCKET, "failed vnsprintf: %s", fmt_s);
    if (sbuf_reserve(b, n))
        return -1;
    // The formatter also writes a NUL, which is not kept.
    char *tmp = (char *)buf_realloc(nullptr, n + 1);
    // Goes through a temporary because the reserved room is exactly n bytes and the NUL needs one
    // more. The append cannot fail, as its room is already reserved.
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
    // An emptied buffer starts again at the front, which spares the next append a move.
    if (b->start == b->end)
        b->start = b->end = 0;
}

void sbuf_set_max(sbuf_t *b, int max)
{
    // Keeps the maximum from falling below the starting capacity.
    if (max < SBUF_START_CAP)
        max = SBUF_START_CAP;
    sbuf_compact(b);
    if (max < sbuf_pending(b))
        zexit(ZM_UTIL_SOCKET, "too much data in buffer");
    b->max = max;
}
