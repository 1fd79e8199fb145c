// Copyright Vimo. The formatting core: printf-style formatting into a caller
// buffer with the runtime's own conversions. It sits under the logger and the
// dynamic strings, and depends only on the error slot (for %m) and the UTF-8
// conversions (for %ls).
#pragma once
#include <stdarg.h>
#include <stddef.h>

// Writes at most size - 1 bytes and a NUL (when size is not 0); returns the
// length the whole output would have.
//
// Beyond the usual printf conversions, flags, widths, precisions and length
// letters:
//   %m      the error slot's code and the system's text for it ("5 Access is
//           denied."), or the runtime's own text for one of its own codes
//           (zerrno.h), or the code alone; consumes no argument
//   %v      nested formatting: consumes a format and a va_list pointer
//   %1.s    the string as it is; a null pointer prints nothing (plain %s
//           prints "(NULL)")
//   %3.s    the string URL-encoded: letters, digits and "_.-~," stay, a
//           blank becomes "+", every other byte %xx (lowercase hex)
//   %5.s    the string as a JSON string literal, quotes included (a null
//           pointer prints null)
//   %hs %ls a UTF-16 string written as UTF-8 (%hc, %lc: one code unit)
//   %p      lowercase hexadecimal without "0x"
//   %'d     decimal grouped by three with ","
//   %N$d    positional arguments, also for a star width or precision
// The escape forms are a width written directly before an empty precision
// and "s", with no other flags: that width selects the form and sets no
// field width.
//
// Never fails the process: it allocates only for a floating-point conversion
// longer than 511 characters (cut to 511 when memory runs out) and for more
// than 16 positional arguments (nothing is written when memory runs out).
int fmt_core(char *buf, size_t size, const char *fmt, va_list ap);
int fmt(char *buf, size_t size, const char *fmt, ...);
