// Copyright Vimo. The ready-made write frames of the etask engine: all of a
// buffer written to a non-blocking descriptor (etask_sock_write, frames named
// "esock_write_handler"), and all of a send buffer written to a descriptor's
// stream (etask_stream_write, "estream_write_handler"), each waiting for
// room as it goes.
#include "util/event/etask.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "util/event/event.h"
#include "util/str.h"
#include "util/io/sbuf.h"
#include "util/io/vsock.h"
#include "util/zerr.h"

// Socket write.
struct sock_write_rec {
    int fd;
    const char *data;
    char *copy;
    int len;
    int sent;
    etask_frame_t *sp;
};

static void sock_write_ready(int fd, void *arg)
{
    sock_write_rec *r = (sock_write_rec *)arg;
    etask_continue(r->sp, 0);
    etask_run(r->sp);
}

static void sock_write_free(void *data)
{
    sock_write_rec *r = (sock_write_rec *)data;
    event_fd_del(r->fd, VSOCK_WRITE | VSOCK_EXCEPT, sock_write_ready, r);
    free(r->copy);
    r->copy = nullptr;
}

static void sock_write_print(char **out, etask_frame_t *sp)
{
    sock_write_rec *r = (sock_write_rec *)sp->data;
    str_catfmt(out, "fd%d ", r->fd);
    if (r->sent)
        str_catfmt(out, "sent %d from %d", r->sent, r->len);
    else
        str_catfmt(out, "len=%d", r->len);
    str_catfmt(out, " \"");
    int n = r->len < 30 ? r->len : 30;
    for (int i = 0; i < n; i++) {
        unsigned char c = (unsigned char)r->data[i];
        if (!c)
            str_catfmt(out, "\\0");
        else if (c == '\r')
            str_catfmt(out, "\\r");
        else if (c == '\n')
            str_catfmt(out, "\\n");
        else if (c >= 0x20 && c < 0x7f)
            str_catfmt(out, "%c", c);
        else
            str_catfmt(out, "\\x%02x", c);
    }
    str_catfmt(out, r->len > 30 ? "\"..." : "\"");
}

// One write of the rest: the count, 0 when it would block, -1 on a failure
// (logged, the code kept as the task's error).
static int sock_write_once(etask_frame_t *sp, int fd, const char *p, int n)
{
    int put = vsock_write(fd, p, n);
    if (put == 0)
        zexit(ZM_UTIL, "sock_write returned unexpected 0");
    if (put > 0)
        return put;
    if (zerrno_get() == VSOCK_EWOULDBLOCK)
        return 0;
    zerr(ZM_UTIL | L_ERR, "sock_write: %m");
    sp->task->error = zerrno_get();
    return put;
}

// The socket write frame's states: called (the first part already written),
// waiting for room (each readiness writes once more and comes back here),
// and done.
enum { SOCK_WRITE_CALLED = ETASK_S(0), SOCK_WRITE_WAITING = ETASK_S(1),
    SOCK_WRITE_DONE = ETASK_S(2) };

static void sock_write_handler(etask_frame_t *sp)
{
    sock_write_rec *r = (sock_write_rec *)sp->data;
    switch (sp->state) {
    case SOCK_WRITE_CALLED:
        sp->state = SOCK_WRITE_WAITING;
        return;
    case SOCK_WRITE_WAITING: {
        sp->state = SOCK_WRITE_DONE;
        int put = sock_write_once(sp, r->fd, r->data + r->sent, r->len - r->sent);
        if (put < 0) {
            etask_return(sp, put);
            return;
        }
        r->sent += put;
        if (r->sent == r->len) {
            etask_return(sp, r->len);
            return;
        }
        etask_state_restore(sp);
        return;
    }
    case SOCK_WRITE_DONE:
        etask_goto(sp, ETASK_SFINISH);
        return;
    default:
        etask_unhandled(sp);
    }
}

void etask_sock_write(etask_frame_t *sp, int fd, const void *bytes, int len, bool copy)
{
    if (len == -1)
        len = (int)strlen((const char *)bytes);
    if (!len) {
        etask_continue(sp, 0);
        return;
    }
    int put = sock_write_once(sp, fd, (const char *)bytes, len);
    if (put < 0 || put == len) {
        etask_continue(sp, put);
        return;
    }
    sock_write_rec *r = (sock_write_rec *)etask_alloc(sp, sizeof(sock_write_rec));
    memset(r, 0, sizeof(*r));
    r->fd = fd;
    r->len = len;
    r->sent = put;
    r->data = (const char *)bytes;
    if (copy) {
        r->copy = (char *)malloc((size_t)len);
        if (!r->copy)
            zexit(ZM_UTIL_ETASK, "out of memory for %d bytes", len);
        memcpy(r->copy, bytes, (size_t)len);
        r->data = r->copy;
    }
    r->sp = etask_call("esock_write_handler", sp, sock_write_handler, r, sock_write_free,
        sock_write_print);
    event_fd_add(fd, VSOCK_WRITE | VSOCK_EXCEPT, sock_write_ready, r);
}

void etask_sock_printf(etask_frame_t *sp, int fd, const char *fmt_s, ...)
{
    va_list ap;
    va_start(ap, fmt_s);
    char *s = nullptr;
    str_vfmt(&s, fmt_s, ap);
    va_end(ap);
    etask_sock_write(sp, fd, s, (int)strlen(s), true);
    str_free(&s);
}

// Stream-buffer flush.
struct stream_write_rec {
    sbuf_t *b;
    int len;
};

static void stream_write_print(char **out, etask_frame_t *sp)
{
    stream_write_rec *r = (stream_write_rec *)sp->data;
    str_catfmt(out, "usent %d", sbuf_pending(r->b));
}

// The stream flush frame's states: called (starts the socket write of what
// is pending), written (the write's result is back), done.
enum { STREAM_WRITE_CALLED = ETASK_S(0), STREAM_WRITE_WRITTEN = ETASK_S(1),
    STREAM_WRITE_DONE = ETASK_S(2) };

static void stream_write_handler(etask_frame_t *sp)
{
    stream_write_rec *r = (stream_write_rec *)sp->data;
    switch (sp->state) {
    case STREAM_WRITE_CALLED:
        sp->state = STREAM_WRITE_WRITTEN;
        r->len = sbuf_pending(r->b);
        etask_sock_write(sp, r->b->fd, sbuf_bytes(r->b), r->len, false);
        return;
    case STREAM_WRITE_WRITTEN: {
        sp->state = STREAM_WRITE_DONE;
        int rv = etask_retval(sp);
        if (rv == -1) {
            etask_return(sp, -1);
            return;
        }
        if (rv != r->len)
            zexit(ZM_UTIL_ESTREAM, "invalid etask_sock_write return");
        sbuf_consume(r->b, rv);
        etask_return(sp, rv);
        return;
    }
    case STREAM_WRITE_DONE:
        etask_goto(sp, ETASK_SFINISH);
        return;
    default:
        etask_unhandled(sp);
    }
}

void etask_stream_write(etask_frame_t *sp, sbuf_t *b)
{
    if (!sbuf_pending(b)) {
        etask_continue(sp, 0);
        return;
    }
    stream_write_rec *r = (stream_write_rec *)etask_alloc(sp, sizeof(stream_write_rec));
    r->b = b;
    r->len = 0;
    etask_call("estream_write_handler", sp, stream_write_handler, r, nullptr, stream_write_print);
}
