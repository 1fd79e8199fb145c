// Copyright Vimo. The stream cipher of the IPC channel and of the report
// files: RC4 looked up by name, keyed contexts, and the key derivation of
// OpenSSL's EVP_BytesToKey over MD5. It calls libcrypto's RC4 and MD5
// functions directly: its EVP layer would bring every algorithm of
// OpenSSL's built-in providers into the program, about 1.2 MB.
#pragma once
#include <stddef.h>

struct cipher_t {
    const char *name;
    int key_len; // bytes
    int iv_len;
};
// The cipher of that name ("rc4", any case), or null.
const cipher_t *cipher_by_name(const char *name);

struct cipher_ctx;
cipher_ctx *cipher_ctx_new(void);
void cipher_ctx_free(cipher_ctx *c);
// Keys the context for `ci` and starts its keystream: 0, or -1 when the
// key is not the cipher's key length.
int cipher_init(cipher_ctx *c, const cipher_t *ci, const void *key, int len);
// Encrypts or decrypts `n` bytes (in and out may be the same buffer); the
// keystream runs on from call to call.
void cipher_update(cipher_ctx *c, void *out, const void *in, size_t n);

// EVP_BytesToKey with MD5: fills key (the cipher's key length) and iv (its
// iv length; may be null when that is 0) from `data`, the optional 8-byte
// `salt` and `count` rounds. The key length.
int cipher_bytes_to_key(const cipher_t *ci, const unsigned char *salt, const void *data,
    int len, int count, unsigned char *key, unsigned char *iv);
