// Copyright Vimo. The encryption stream layer: a stream cipher (RC4 for the
// IPC channel) with a key per direction and no framing, each direction's
// keystream running for the life of the connection. A write encrypts the
// whole caller buffer at once; when the layer below takes only part of the
// ciphertext the layer keeps the rest and reports all but the caller's last
// byte as written, so the keystream stays in step with what the caller
// believes was sent. Logs on "util/bio_enc".
#pragma once
#include <stddef.h>

enum { BIO_ENC_SEND = 1, BIO_ENC_RECV = 0 };
// Buffer size of each direction until VSOCK_CTRL_LIMIT sets it.
#define BIO_ENC_BUF_DEFAULT 16384

// Pushes the layer; a descriptor without a layer below refuses it (-1).
int bio_enc_push(int fd);
// Selects the cipher by name ("rc4"); an unknown name is fatal.
int bio_enc_cipher(int fd, const char *name);
// Installs the key for one direction: 0, or -1 when its size does not match
// the cipher (logged). Before a cipher is chosen it is fatal.
int bio_enc_key(int fd, int dir, const void *key, int len);
