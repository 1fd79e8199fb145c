// Copyright Vimo. Tests of the cipher against OpenSSL's EVP interface, which
// serves as the reference here.
#include "util/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>

namespace {

// Checks the cipher functions against OpenSSL's EVP layer: the same key, salt and data go through
// both, and the bytes must agree. evp_rc4 loads the providers the reference needs and looks the
// cipher up; both tests call it before they use EVP, and the second one's AES lookup relies on
// that too.
const EVP_CIPHER *evp_rc4(void)
{
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    return EVP_get_cipherbyname("rc4");
}

TEST(Cipher, Rc4KeystreamRunsOnAcrossCallsAsEvpDoes)
{
    const cipher_t *ci = cipher_by_name("RC4");
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->key_len, EVP_CIPHER_get_key_length(evp_rc4()));
    EXPECT_EQ(ci->iv_len, EVP_CIPHER_get_iv_length(evp_rc4()));
    EXPECT_EQ(cipher_by_name("aes-128-cbc"), nullptr);

    // Sixteen characters serve as the key; the closing NUL is not part of it.
    const unsigned char key[] = "5b1e0c6f2a9d4e73";
    std::string plain;
    // Bytes that follow no short period, so a keystream out of step shows up.
    for (int i = 0; i < 5000; i++)
        plain += (char)(i * 7 + i / 13);
    EVP_CIPHER_CTX *ref = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(EVP_CipherInit_ex(ref, evp_rc4(), nullptr, key, nullptr, 1));
    std::string want(plain.size(), 0);
    int n = 0;
    EVP_CipherUpdate(ref, (unsigned char *)&want[0], &n, (const unsigned char *)plain.data(),
        (int)plain.size());
    EVP_CIPHER_CTX_free(ref);

    cipher_ctx *c = cipher_ctx_new();
    // Half the key length must be refused, and the context can still be keyed afterwards.
    EXPECT_EQ(cipher_init(c, ci, key, 8), -1);
    ASSERT_EQ(cipher_init(c, ci, key, 16), 0);
    // Uneven pieces, one of them in place.
    std::string got = plain;
    size_t at = 0;
    // The pieces add up to 5000, the length of the plain text. The empty one must not move the
    // keystream.
    for (size_t piece : {1u, 0u, 17u, 1000u, 3982u}) {
        cipher_update(c, &got[at], &got[at], piece);
        at += piece;
    }
    EXPECT_EQ(got, want);
    // Keying again starts the keystream afresh.
    ASSERT_EQ(cipher_init(c, ci, key, 16), 0);
    std::string again(plain.size(), 0);
    cipher_update(c, &again[0], plain.data(), plain.size());
    EXPECT_EQ(again, want);
    cipher_ctx_free(c);
}

TEST(Cipher, BytesToKeyIsEvpBytesToKeyOverMd5)
{
    const cipher_t *ci = cipher_by_name("rc4");
    const unsigned char pass[8] = {0x3f, 0x6a, 0x1c, 0x9e, 0x27, 0xb4, 0xd5, 0x80};
    const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int count : {1, 2, 100}) {
        for (const unsigned char *s : {(const unsigned char *)nullptr, salt}) {
            SCOPED_TRACE(std::to_string(count) + (s ? " salted" : ""));
            unsigned char want[EVP_MAX_KEY_LENGTH] = {}, want_iv[EVP_MAX_IV_LENGTH];
            int wn = EVP_BytesToKey(evp_rc4(), EVP_md5(), s, pass, sizeof(pass), count, want,
                want_iv);
            unsigned char got[EVP_MAX_KEY_LENGTH] = {};
            // No iv buffer is needed, as RC4's iv length is 0; the returned key length must match
            // the reference's.
            EXPECT_EQ(cipher_bytes_to_key(ci, s, pass, sizeof(pass), count, got, nullptr), wn);
            EXPECT_EQ(std::string((char *)got, 16), std::string((char *)want, 16));
        }
    }
    // A cipher with an initialisation vector takes it from the digests after
    // the key, across digest boundaries.
    const cipher_t with_iv = {"test", 24, 16};
    // AES-192-CBC has the same lengths as the made-up cipher, 24 and 16. The 40 bytes come from
    // three digests: the key ends halfway through the second, and the iv runs on into the third.
    const EVP_CIPHER *ref = EVP_get_cipherbyname("aes-192-cbc");
    ASSERT_NE(ref, nullptr);
    unsigned char wk[EVP_MAX_KEY_LENGTH], wi[EVP_MAX_IV_LENGTH], gk[24], gi[16];
    EVP_BytesToKey(ref, EVP_md5(), salt, pass, sizeof(pass), 3, wk, wi);
    cipher_bytes_to_key(&with_iv, salt, pass, sizeof(pass), 3, gk, gi);
    EXPECT_EQ(std::string((char *)gk, 24), std::string((char *)wk, 24));
    EXPECT_EQ(std::string((char *)gi, 16), std::string((char *)wi, 16));
}

} // namespace
