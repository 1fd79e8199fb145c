// Copyright Vimo. The encryption stream layer.
#include "util/io/bio_enc.h"

#include <stdlib.h>
#include <string.h>

#include "util/cipher.h"
#include "util/io/vsock.h"
#include "util/zerr.h"

namespace {

// Encrypts what passes down a descriptor's stack and decrypts what comes up, with one cipher
// context per direction. A write encrypts into the out buffer and enc_drain passes that down;
// ciphertext that could not go stays there, and check_due makes the caller return with its last
// byte until the rest has gone. Reads are decrypted from the in buffer into the caller's. The
// order of setup is push, then cipher, then the key of each direction, before data moves that way.
struct enc_layer {
    const cipher_t *cipher;
    cipher_ctx *ctx[2]; // BIO_ENC_RECV, BIO_ENC_SEND
    int size;               // of each buffer
    unsigned char *out;     // ciphertext not yet taken by the layer below
    int out_start, out_end;
    bool check_due;         // the caller still owes the last byte
    unsigned char check;
    unsigned char *in;
};

enc_layer *enc_of(int fd)
{
    for (vsock_layer_t *l = vsock_layer_top(fd); l; l = l->below) {
        if (!strcmp(l->ops->name, "enc"))
            return (enc_layer *)l->priv;
    }
    zexit(ZM_UTIL_BIO_ENC, "fd%d has no encryption layer", fd);
}

// Passes held ciphertext down: 0 when none is left, else -1 (would-block or
// the error of the layer below).
int enc_drain(vsock_layer_t *l, enc_layer *e)
{
    while (e->out_start < e->out_end) {
        int put = vsock_layer_write(l->below, e->out + e->out_start, e->out_end - e->out_start);
        if (put < 0)
            return -1;
        if (!put) {
            zerrno_set(VSOCK_EWOULDBLOCK);
            return -1;
        }
        e->out_start += put;
    }
    e->out_start = e->out_end = 0;
    return 0;
}

int enc_write(vsock_layer_t *l, const void *p, int n)
{
    enc_layer *e = (enc_layer *)l->priv;
    const unsigned char *b = (const unsigned char *)p;
    if (n <= 0)
        return 0;
    // This byte was encrypted by the earlier write, so it is only compared and must not go through
    // the cipher again. The answer is 1 even when the caller offers more; the remainder comes with
    // its next write.
    if (e->check_due) {
        // The keystream cannot be wound back, so a caller that returns with other data has lost
        // step with the stream.
        if (b[0] != e->check)
            zexit(ZM_UTIL_BIO_ENC, "fd%d unexpected check byte %02x!=%02x", l->fd, b[0], e->check);
        if (enc_drain(l, e))
            return -1;
        e->check_due = false;
        return 1;
    }
    // Tested before the cipher runs, so a refused write leaves the keystream where it was.
    if (n > e->size) {
        zerrno_set(VSOCK_EFAULT);
        return zerr(ZM_UTIL_BIO_ENC | L_ERR, "fd%d buf too small %d needed %d", l->fd, e->size, n);
    }
    if (!e->ctx[BIO_ENC_SEND])
        zexit(ZM_UTIL_BIO_ENC, "fd%d write before the key is set", l->fd);
    // A stream cipher: as many bytes out as in, and nothing to fail.
    cipher_update(e->ctx[BIO_ENC_SEND], e->out, b, (size_t)n);
    // The buffer is free to overwrite here: without check_due no earlier ciphertext is held.
    e->out_start = 0;
    e->out_end = n;
    if (!enc_drain(l, e))
        return n;
    if (zerrno_get() != VSOCK_EWOULDBLOCK && e->out_start == 0) {
        // Nothing went down and the layer below failed for good.
        e->out_end = 0;
        return -1;
    }
    // The bytes are encrypted: the keystream has moved on. The caller is
    // told all but its last byte went out and comes back with that byte.
    e->check_due = true;
    // Example: of 100 bytes the layer below takes 60. The other 40 stay in the buffer and the
    // write returns 99; the caller brings byte 100, the 40 drain and the write returns 1, which
    // makes 100 in all.
    e->check = b[n - 1];
    // n - 1 would be 0 here, which callers such as full_io take for the end of the stream, so the
    // single byte is reported as would-block and offered again.
    if (n == 1) {
        zerrno_set(VSOCK_EWOULDBLOCK);
        return -1;
    }
    return n - 1;
}

int enc_read(vsock_layer_t *l, void *p, int n)
{
    enc_layer *e = (enc_layer *)l->priv;
    if (n > e->size)
        n = e->size;
    int got = vsock_layer_read(l->below, e->in, n);
    if (got <= 0)
        return got;
    // Tested after the read, so polling an idle stream without a key is harmless while arriving
    // bytes are fatal.
    if (!e->ctx[BIO_ENC_RECV])
        zexit(ZM_UTIL_BIO_ENC, "fd%d read before the key is set", l->fd);
    // Decrypts exactly the bytes received, which keeps this direction's keystream in step with the
    // peer's.
    cipher_update(e->ctx[BIO_ENC_RECV], p, e->in, (size_t)got);
    return got;
}

int enc_flush(vsock_layer_t *l)
{
    enc_layer *e = (enc_layer *)l->priv;
    if (enc_drain(l, e))
        return -1;
    return vsock_layer_flush(l->below);
}

void enc_resize(enc_layer *e, int size)
{
    int held = e->out_end - e->out_start;
    // Held ciphertext cannot be made again, so it sets the lower bound: with 300 bytes held, a
    // request for 200 gives buffers of 300.
    if (size < held)
        size = held;
    unsigned char *out = (unsigned char *)malloc((size_t)size);
    unsigned char *in = (unsigned char *)malloc((size_t)size);
    if (!out || !in)
        zexit(ZM_UTIL_BIO_ENC, "out of memory for %d byte buffers", size);
    if (held)
        memcpy(out, e->out + e->out_start, (size_t)held);
    free(e->out);
    free(e->in);
    e->out = out;
    e->in = in;
    e->out_start = 0;
    e->out_end = held;
    e->size = size;
}

int enc_ctrl(vsock_layer_t *l, int cmd, intptr_t arg)
{
    // A limit of zero or less is ignored.
    if (cmd == VSOCK_CTRL_LIMIT && arg > 0)
        enc_resize((enc_layer *)l->priv, (int)arg);
    return 0;
}

void enc_destroy(vsock_layer_t *l)
{
    enc_layer *e = (enc_layer *)l->priv;
    for (cipher_ctx *c : e->ctx)
        cipher_ctx_free(c);
    free(e->out);
    free(e->in);
    free(e);
}

const vsock_layer_ops_t enc_ops = {"enc", enc_read, enc_write, enc_flush, enc_ctrl, enc_destroy};

} // namespace

int bio_enc_push(int fd)
{
    if (!vsock_layer_top(fd))
        return zerr(ZM_UTIL_BIO_ENC | L_ERR, "BIO ENC create on bio without fd");
    enc_layer *e = (enc_layer *)calloc(1, sizeof(*e));
    if (!e)
        zexit(ZM_UTIL_BIO_ENC, "out of memory for an encryption layer");
    // The zeroed record holds no ciphertext, so the resize serves as the first allocation.
    enc_resize(e, BIO_ENC_BUF_DEFAULT);
    vsock_layer_push(fd, &enc_ops, e);
    return 0;
}

int bio_enc_cipher(int fd, const char *name)
{
    enc_layer *e = enc_of(fd);
    const cipher_t *c = cipher_by_name(name);
    if (!c)
        zexit(ZM_UTIL_BIO_ENC, "failed EVP_get_cipherbyname: %s", name);
    e->cipher = c;
    return 0;
}

int bio_enc_key(int fd, int dir, const void *key, int len)
{
    enc_layer *e = enc_of(fd);
    // The cipher comes first because its key length is what the key is measured against.
    if (!e->cipher)
        zexit(ZM_UTIL_BIO_ENC, "seting enc_key before seting cipher");
    if (len != e->cipher->key_len) {
        return zerr(ZM_UTIL_BIO_ENC | L_ERR, "key size does not match %d!=%d", len,
            e->cipher->key_len);
    }
    // Folds a nonzero direction to the send index, so the array is never indexed out of range.
    dir = dir ? BIO_ENC_SEND : BIO_ENC_RECV;
    if (!e->ctx[dir])
        e->ctx[dir] = cipher_ctx_new();
    cipher_init(e->ctx[dir], e->cipher, key, len);
    return 0;
}
