// Copyright Vimo. RC4 and the MD5 key derivation over libcrypto.
#include "util/cipher.h"

// The plain RC4 and MD5 functions are marked deprecated in favour of EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/rc4.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "util/zerr.h"

// Wraps libcrypto's RC4 in a heap context holding the key state and the position in the keystream.
// cipher_init must key a context before cipher_update, and each update moves that state on. The
// key derivation works apart from contexts, on MD5 digests alone.
struct cipher_ctx {
    RC4_KEY key;
};

namespace {
const cipher_t ciphers[] = {{"rc4", 16, 0}};
}

const cipher_t *cipher_by_name(const char *name)
{
    for (const cipher_t &c : ciphers) {
        if (!strcasecmp(c.name, name))
            return &c;
    }
    return nullptr;
}

cipher_ctx *cipher_ctx_new(void)
{
    cipher_ctx *c = (cipher_ctx *)calloc(1, sizeof(*c));
    if (!c)
        zexit(ZM_UTIL, "out of memory for a cipher context");
    return c;
}

void cipher_ctx_free(cipher_ctx *c)
{
    if (!c)
        return;
    memset(c, 0, sizeof(*c));
    free(c);
}

int cipher_init(cipher_ctx *c, const cipher_t *ci, const void *key, int len)
{
    // RC4 itself takes keys of other lengths, so a wrong length has to be refused here.
    if (len != ci->key_len)
        return -1;
    RC4_set_key(&c->key, len, (const unsigned char *)key);
    return 0;
}

void cipher_update(cipher_ctx *c, void *out, const void *in, size_t n)
{
    RC4(&c->key, n, (const unsigned char *)in, (unsigned char *)out);
}

int cipher_bytes_to_key(const cipher_t *ci, const unsigned char *salt, const void *data,
    int len, int count, unsigned char *key, unsigned char *iv)
{
    unsigned char md[MD5_DIGEST_LENGTH];
    // Each pass gives 16 bytes, spent on the key first, then the iv: 24 and 16 bytes need three
    // passes.
    int key_left = ci->key_len, iv_left = ci->iv_len;
    bool first = true;
    while (key_left > 0 || iv_left > 0) {
        MD5_CTX m;
        MD5_Init(&m);
        // From the second pass on, the previous digest goes in first, so the blocks differ.
        if (!first)
            MD5_Update(&m, md, sizeof(md));
        first = false;
        MD5_Update(&m, data, (size_t)len);
        if (salt)
            MD5_Update(&m, salt, 8);
        MD5_Final(md, &m);
        // Starts at 1 because the digest above is the first round.
        for (int i = 1; i < count; i++)
            MD5(md, sizeof(md), md);
        int i = 0;
        for (; key_left > 0 && i < (int)sizeof(md); key_left--)
            *key++ = md[i++];
        for (; iv_left > 0 && i < (int)sizeof(md); iv_left--)
            *iv++ = md[i++];
    }
    memset(md, 0, sizeof(md));
    return ci->key_len;
}
