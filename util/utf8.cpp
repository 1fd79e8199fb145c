// Copyright Vimo. UTF-8 <-> UTF-16 conversion.
#include "util/utf8.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Converts text one code unit at a time: utf8_to_utf16_buf decodes, utf16_to_utf8_buf encodes
// through utf8_unit_put, and the two allocating functions size a buffer for the worst case and
// then call these.
int utf8_unit_put(char *out, unsigned u)
{
    if (u < 0x80) {
        out[0] = (char)u;
        return 1;
    }
    if (u < 0x800) {
        // For 0xe9 the two bytes are c3 and a9: 0xe9 >> 6 is 3, and 0xe9 & 0x3f is 0x29.
        out[0] = (char)(0xc0 | u >> 6);
        out[1] = (char)(0x80 | (u & 0x3f));
        return 2;
    }
    out[0] = (char)(0xe0 | u >> 12);
    out[1] = (char)(0x80 | (u >> 6 & 0x3f));
    out[2] = (char)(0x80 | (u & 0x3f));
    return 3;
}

int utf8_unit_len(unsigned u)
{
    return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

size_t utf8_to_utf16_buf(wchar_t *out, const char *s)
{
    size_t n = 0;
    const unsigned char *p = (const unsigned char *)s;
    while (p && *p) {
        unsigned c = *p, u;
        if (c < 0x80) {
            u = c;
            p++;
        } else if (c >= 0xf0) {
            // Beyond the BMP: the lead byte is dropped, the rest are strays.
            p++;
            continue;
        } else if (c >= 0xe0 && (p[1] & 0xc0) == 0x80 &&
            (p[2] & 0xc0) == 0x80 && ((c & 0x0f) | (p[1] & 0x3f))) {
            // For e2 82 ac this is 0x2000 | 0x80 | 0x2c = 0x20ac. A text that ends inside a
            // sequence is not read past its NUL, since a NUL in p[1] fails its test before p[2] is
            // looked at.
            u = (c & 0x0f) << 12 | (p[1] & 0x3f) << 6 | (p[2] & 0x3f);
            p += 3;
        } else if (c >= 0xc0 && c < 0xe0 && (p[1] & 0xc0) == 0x80 &&
            ((c & 0x1f) | (p[1] & 0x3f))) {
            // (An overlong NUL is not decoded: it would end the string early.)
            u = (c & 0x1f) << 6 | (p[1] & 0x3f);
            p += 2;
        } else {
            u = c;
            p++;
        }
        if (out)
            out[n] = (wchar_t)u;
        n++;
    }
    if (out)
        out[n] = 0;
    return n;
}

size_t utf16_to_utf8_buf(char *out, const wchar_t *w)
{
    size_t n = 0;
    for (; w && *w; w++) {
        char b[3];
        int l = utf8_unit_put(b, (uint16_t)*w);
        if (out)
            memcpy(out + n, b, l);
        n += l;
    }
    if (out)
        out[n] = 0;
    return n;
}

wchar_t *utf8_to_utf16(const char *s)
{
    if (!s)
        return NULL;
    // Each unit written uses up at least one input byte, so strlen(s) units and the NUL are
    // enough.
    wchar_t *w = (wchar_t *)malloc(sizeof(wchar_t) * (strlen(s) + 1));
    if (w)
        utf8_to_utf16_buf(w, s);
    return w;
}

char *utf16_to_utf8(const wchar_t *w)
{
    if (!w)
        return NULL;
    char *s = (char *)malloc(3 * wcslen(w) + 1);
    if (s)
        utf16_to_utf8_buf(s, w);
    return s;
}
