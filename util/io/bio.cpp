// Copyright Vimo. The socket and buffering stream layers.
#include "util/io/bio.h"

#include <stdlib.h>

#include "util/io/rbuf.h"
#include "util/io/sbuf.h"
#include "util/io/vsock.h"
#include "util/zerr.h"

namespace {

// Provides two stream layers for a descriptor's stack. The socket layer hands reads and writes
// straight to the raw descriptor calls and holds nothing. The buffering layer sits above another
// layer: writes collect in its send buffer until a flush or a full buffer sends them down, and
// reads come from its receive buffer, refilled from below once it is empty. The socket layer is
// pushed first, then the buffering layer.
int sock_read(vsock_layer_t *l, void *buf, int n) { return vsock_raw_read(l->fd, buf, n); }
int sock_write(vsock_layer_t *l, const void *buf, int n)
{
    return vsock_raw_write(l->fd, buf, n);
}

// Pipes drain their own buffer through overlapped writes as the thread
// waits: nothing is held here.
int sock_flush(vsock_layer_t *l) { return 0; }

const vsock_layer_ops_t sock_ops = {"sock", sock_read, sock_write, sock_flush, nullptr, nullptr};

struct buf_layer {
    sbuf_t out;
    rbuf_t in;
};

enum { BUF_READ_MIN = 1024 };

int buf_flush(vsock_layer_t *l)
{
    buf_layer *b = (buf_layer *)l->priv;
    // What the layer below takes is consumed at once, so a flush that stops half-way resumes later
    // with the first unsent byte.
    while (sbuf_pending(&b->out)) {
        int put = vsock_layer_write(l->below, sbuf_bytes(&b->out), sbuf_pending(&b->out));
        if (put < 0)
            return -1;
        // Zero bytes taken counts as would-block; looping on it would spin.
        if (!put) {
            zerrno_set(VSOCK_EWOULDBLOCK);
            return -1;
        }
        sbuf_consume(&b->out, put);
    }
    return vsock_layer_flush(l->below);
}

int buf_write(vsock_layer_t *l, const void *p, int n)
{
    buf_layer *b = (buf_layer *)l->priv;
    if (n <= 0)
        return 0;
    int room = sbuf_room(&b->out);
    if (room <= 0) {
        // Full: what goes out now makes room; the caller comes back.
        buf_flush(l);
        room = sbuf_room(&b->out);
        if (room <= 0) {
            zerrno_set(VSOCK_EWOULDBLOCK);
            return -1;
        }
    }
    // A short write is normal: with a limit of 128 and 100 bytes pending, a write of 50 stores 28
    // and returns 28, and the caller brings the other 22 again.
    if (room > n)
        room = n;
    if (sbuf_append(&b->out, p, room)) {
        zerrno_set(VSOCK_EWOULDBLOCK);
        return -1;
    }
    return room;
}

int buf_read(vsock_layer_t *l, void *p, int n)
{
    buf_layer *b = (buf_layer *)l->priv;
    // Bytes already read ahead are handed out without touching the layer below, even when there
    // are fewer than n.
    if (rbuf_avail(&b->in))
        return rbuf_read(&b->in, p, n);
    int room;
    char *space = rbuf_space(&b->in, n > BUF_READ_MIN ? n : BUF_READ_MIN, &room);
    int got = vsock_layer_read(l->below, space, room);
    // End of stream and errors pass through unchanged, with nothing committed.
    if (got <= 0)
        return got;
    rbuf_commit(&b->in, got);
    return rbuf_read(&b->in, p, n);
}

int buf_ctrl(vsock_layer_t *l, int cmd, intptr_t arg)
{
    buf_layer *b = (buf_layer *)l->priv;
    if (cmd == VSOCK_CTRL_LIMIT)
        sbuf_set_max(&b->out, (int)arg);
    return 0;
}

void buf_destroy(vsock_layer_t *l)
{
    buf_layer *b = (buf_layer *)l->priv;
    sbuf_free(&b->out);
    rbuf_free(&b->in);
    free(b);
}

const vsock_layer_ops_t buf_ops = {"buf", buf_read, buf_write, buf_flush, buf_ctrl, buf_destroy};

} // namespace

int bio_sock_push(int fd)
{
    if (vsock_layer_top(fd))
        return zerr(ZM_UTIL_BIO | L_ERR, "fd%d: the socket layer must be the lowest", fd);
    vsock_layer_push(fd, &sock_ops, nullptr);
    return 0;
}

int bio_buf_push(int fd)
{
    buf_layer *b = (buf_layer *)calloc(1, sizeof(*b));
    if (!b)
        zexit(ZM_UTIL_BIO, "out of memory for a buffering layer");
    sbuf_init(&b->out, fd);
    rbuf_init(&b->in, fd, 0);
    vsock_layer_push(fd, &buf_ops, b);
    return 0;
}

int bio_buf_pending(int fd)
{
    for (vsock_layer_t *l = vsock_layer_top(fd); l; l = l->below) {
        // The operations table's address identifies the layer; the topmost buffering layer
        // answers.
        if (l->ops == &buf_ops)
            return sbuf_pending(&((buf_layer *)l->priv)->out);
    }
    return 0;
}
