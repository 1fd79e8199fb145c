// Copyright Vimo. UTF-8 <-> UTF-16 conversion, the one place where the
// runtime turns its UTF-8 texts into what Windows takes and back. Depends on
// nothing but the C library.
#pragma once
#include <stddef.h>
#include <wchar.h>

// UTF-8 -> UTF-16: one-, two- and three-byte sequences are decoded; lead
// bytes of four-byte sequences are dropped (no surrogate pairs); any byte
// that does not start a valid sequence, and an overlong encoding of NUL
// (C0 80, E0 80 xx), stands for the code unit of its own value, so that no
// text is cut short. Results are malloc'ed; the caller frees. Null gives null.
wchar_t *utf8_to_utf16(const char *s);
// UTF-16 -> UTF-8, every code unit on its own (surrogates included).
char *utf16_to_utf8(const wchar_t *w);
// Into a caller buffer of strlen(s) + 1 units, or 3 * wcslen(w) + 1 bytes;
// return the length written without the NUL. A null `out` only counts.
size_t utf8_to_utf16_buf(wchar_t *out, const char *s);
size_t utf16_to_utf8_buf(char *out, const wchar_t *w);

// One UTF-16 code unit as UTF-8 into `out` (room for 3 bytes); returns the
// byte count, 1 to 3. utf8_unit_len gives the count without writing.
int utf8_unit_put(char *out, unsigned u);
int utf8_unit_len(unsigned u);
