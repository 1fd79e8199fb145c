// Copyright Vimo. The formatting core with the runtime's own conversions.
// Only single floating-point conversions are handed to the C library.
#include "util/fmt.h"

#include "util/win_host.h"
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/utf8.h"
#include "util/zerrno.h"

namespace {

// Output of one formatting run: bytes past size - 1 are counted, not written.
struct out_t {
    // May be null when size is 0, because the guards in out_put, out_write and out_pad then fail
    // before touching it.
    char *buf;
    // Whole capacity in bytes, including the one kept back for the terminator that fmt_core
    // writes.
    size_t size;
    // Length of the complete output so far. It can run past size, and it is the value that %n
    // stores and fmt_core returns.
    size_t len;
};

void out_put(out_t *o, char c)
{
    // Written as len + 1 < size rather than len < size - 1, so that a size of 0 does not wrap
    // around to a huge limit.
    if (o->len + 1 < o->size)
        o->buf[o->len] = c;
    o->len++;
}

// A block that does not fit is cut, but len still grows by all of n. That puts len at or past size
// - 1, so every later write is only counted and no text can land after a gap.
void out_write(out_t *o, const char *s, size_t n)
{
    if (o->len + 1 < o->size) {
        // The guard above keeps this subtraction from wrapping; room is at least 1 here.
        size_t room = o->size - 1 - o->len;
        memcpy(o->buf + o->len, s, n < room ? n : room);
    }
    o->len += n;
}

// Callers pass width minus content length without checking it, so a zero or negative n is normal
// and means that the field is already full.
void out_pad(out_t *o, char c, long n)
{
    if (n <= 0)
        return;
    if (o->len + 1 < o->size) {
        size_t room = o->size - 1 - o->len;
        memset(o->buf + o->len, c, (size_t)n < room ? (size_t)n : room);
    }
    o->len += (size_t)n;
}

// Bits that are or'ed together in conv_t.flags. The ' character sets F_GROUP.
enum {
    F_MINUS = 1, F_PLUS = 2, F_SPACE = 4, F_ZERO = 8, F_HASH = 16, F_GROUP = 32,
};

// LEN_NONE has to stay 0, since conv_parse clears the whole conv_t and sets len only when it meets
// a length modifier.
enum {
    LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_BIG_L, LEN_Z, LEN_T, LEN_J,
    LEN_I32, LEN_I64, LEN_I,
};

// Types of the argument slots, as va_arg reads them on this platform (int
// and long are 32 bits, every other integer length is 64).
enum { T_NONE, T_INT, T_LLONG, T_DOUBLE, T_LDOUBLE, T_PTR };

// Argument roles of one conversion, in the order the caller passes them.
enum { R_WIDTH, R_PREC, R_VAL, R_VAL2, R_COUNT };

// One conversion as written in the format, before any argument is read. Parsing has no side
// effects, so has_positions, positions_read and fmt_run can each parse the same format again and
// get the same result.
struct conv_t {
    const char *start; // the '%'
    const char *end;   // just past the conversion letter
    int pos;           // 1-based argument position, 0 when not given
    int flags;
    int width;         // -1 when not given
    // A star leaves width at -1 here; fmt_one replaces its local copy with the argument's value.
    // prec and prec_star work the same way.
    int width_star;    // 0 none, -1 next argument, > 0 its position
    int prec;          // -1 when not given
    int prec_star;
    int escape;        // 1, 3 or 5 for the escaping forms of %s
    int len;
    char conv;         // 0 when the format ends inside the conversion
};

// arg_read fills the one member that matches the slot's type, so a reader must use the member that
// goes with the type conv_slots chose.
struct argval_t {
    int64_t i;
    double d;
    long double ld;
    void *p;
};

// Digits followed by '$': the position, else 0 (p is left alone).
int parse_pos(const char **p)
{
    const char *q = *p;
    int n = 0;
    while (*q >= '0' && *q <= '9') {
        // Digits past the cap are skipped but still consumed, which keeps n at 999999 or less and
        // the int from overflowing.
        if (n < 100000)
            n = n * 10 + (*q - '0');
        q++;
    }
    // Without the '$' these digits are flags or a width, as in "%08d", so p stays put and
    // conv_parse reads them again. Position 0 is refused because positions count from 1 and 0
    // means not given.
    if (q == *p || *q != '$' || !n)
        return 0;
    *p = q + 1;
    return n;
}

// Returns 0 when there are no digits, which is how a lone '.' becomes precision 0. The cap holds
// the result to at most 999999999, so it fits an int.
int parse_num(const char **p)
{
    int n = 0;
    for (; **p >= '0' && **p <= '9'; (*p)++) {
        if (n < 100000000)
            n = n * 10 + (**p - '0');
    }
    return n;
}

// Parses the conversion starting at the '%' of p; returns what follows it.
const char *conv_parse(const char *p, conv_t *sp)
{
    memset(sp, 0, sizeof(*sp));
    sp->start = p++;
    sp->width = sp->prec = -1;
    // Has to come before the flags: in "%1$05d" the position stands first, and the flag loop would
    // stop at the 1.
    sp->pos = parse_pos(&p);
    // Flags may come in any order and repeat. The loop also eats every leading zero, so a width
    // found after it starts with 1 to 9.
    for (;; p++) {
        if (*p == '-')
            sp->flags |= F_MINUS;
        else if (*p == '+')
            sp->flags |= F_PLUS;
        else if (*p == ' ')
            sp->flags |= F_SPACE;
        else if (*p == '0')
            sp->flags |= F_ZERO;
        else if (*p == '#')
            sp->flags |= F_HASH;
        else if (*p == '\'')
            sp->flags |= F_GROUP;
        else
            break;
    }
    bool width_digits = false, prec_empty = false;
    if (*p == '*') {
        p++;
        sp->width_star = parse_pos(&p);
        if (!sp->width_star)
            sp->width_star = -1;
    } else if (*p >= '1' && *p <= '9') {
        sp->width = parse_num(&p);
        width_digits = true;
    }
    if (*p == '.') {
        p++;
        if (*p == '*') {
            p++;
            sp->prec_star = parse_pos(&p);
            if (!sp->prec_star)
                sp->prec_star = -1;
        } else {
            // Remembered separately because "%3." and "%3.0" both give precision 0, yet only the
            // first may select an escaping form.
            prec_empty = !(*p >= '0' && *p <= '9');
            sp->prec = parse_num(&p);
        }
    }
    switch (*p) {
    case 'h':
        sp->len = p[1] == 'h' ? LEN_HH : LEN_H;
        p += sp->len == LEN_HH ? 2 : 1;
        break;
    case 'l':
        sp->len = p[1] == 'l' ? LEN_LL : LEN_L;
        p += sp->len == LEN_LL ? 2 : 1;
        break;
    case 'L': sp->len = LEN_BIG_L; p++; break;
    case 'q': sp->len = LEN_LL; p++; break;
    case 'z': sp->len = LEN_Z; p++; break;
    case 't': sp->len = LEN_T; p++; break;
    case 'j': sp->len = LEN_J; p++; break;
    case 'I':
        if (p[1] == '6' && p[2] == '4') {
            sp->len = LEN_I64;
            p += 3;
        } else if (p[1] == '3' && p[2] == '2') {
            sp->len = LEN_I32;
            p += 3;
        } else {
            sp->len = LEN_I;
            p++;
        }
        break;
    }
    sp->conv = *p;
    // At the end of the string, end and the return value stay on the terminator, so that callers
    // do not step past it.
    sp->end = *p ? p + 1 : p;
    if (!*p)
        return p;
    // "%3.s": a bare width before an empty precision picks an escaping form
    // and is no field width.
    if (sp->conv == 's' && !sp->flags && width_digits && prec_empty &&
        sp->len == LEN_NONE &&
        (sp->width == 1 || sp->width == 3 || sp->width == 5)) {
        // The number has served as the selector, so it must not also pad or cut the text. "%3.s"
        // ends with escape 3 and width and prec at -1, while "%3.0s" and "%-3.s" remain ordinary
        // strings.
        sp->escape = sp->width;
        sp->width = sp->prec = -1;
    }
    return p + 1;
}

// LEN_L falls through to T_INT because long has 32 bits here. The char and short lengths do too,
// since such arguments are promoted to int when passed through "...".
int int_type(int len)
{
    switch (len) {
    case LEN_LL: case LEN_BIG_L: case LEN_Z: case LEN_T: case LEN_J:
    case LEN_I64: case LEN_I:
        return T_LLONG;
    }
    return T_INT;
}

// The argument slots a conversion uses: their positions (assigning the next
// ones to slots without a position) and types, by role.
void conv_slots(const conv_t *sp, int *seq, int pos[R_COUNT], int type[R_COUNT])
{
    for (int r = 0; r < R_COUNT; r++)
        pos[r] = 0, type[r] = T_NONE;
    if (sp->width_star) {
        type[R_WIDTH] = T_INT;
        pos[R_WIDTH] = sp->width_star > 0 ? sp->width_star : ++*seq;
    }
    if (sp->prec_star) {
        type[R_PREC] = T_INT;
        pos[R_PREC] = sp->prec_star > 0 ? sp->prec_star : ++*seq;
    }
    int t = T_NONE;
    switch (sp->conv) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'c':
        t = int_type(sp->len);
        break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a':
    case 'A':
        t = sp->len == LEN_BIG_L ? T_LDOUBLE : T_DOUBLE;
        break;
    case 's': case 'p': case 'n': case 'v':
        t = T_PTR;
        break;
    }
    // "%%", %m and unknown letters take no value, though a star before them has already used up
    // its argument.
    if (t == T_NONE)
        return;
    type[R_VAL] = t;
    pos[R_VAL] = sp->pos ? sp->pos : ++*seq;
    // %v takes two arguments, a format and a pointer to a va_list. With a position given, the
    // second one is at the next position.
    if (sp->conv == 'v') {
        type[R_VAL2] = T_PTR;
        pos[R_VAL2] = sp->pos ? sp->pos + 1 : ++*seq;
    }
}

// The type decides how far the list advances, so a wrong one would shift the arguments that
// follow. T_INT values are sign-extended into i, and fmt_one narrows them again by length.
void arg_read(va_list *ap, int type, argval_t *v)
{
    switch (type) {
    case T_INT: v->i = va_arg(*ap, int); break;
    case T_LLONG: v->i = va_arg(*ap, long long); break;
    case T_DOUBLE: v->d = va_arg(*ap, double); break;
    case T_LDOUBLE: v->ld = va_arg(*ap, long double); break;
    case T_PTR: v->p = va_arg(*ap, void *); break;
    }
}

// Where a run takes its arguments: straight from the list, or, for formats
// with positions, from the values read in advance.
struct args_t {
    va_list *ap;
    // Has nvals + 1 elements, with element 0 unused. May point to the stack array in fmt_run or to
    // the heap.
    argval_t *vals; // indexed by position; null when sequential
    int nvals;
    // Running count for conv_slots, kept across all conversions of one run.
    int seq;
};

// Declared early because fmt_one calls back into it for %v.
void fmt_run(out_t *o, const char *fmt, va_list ap);

// Writes the digits of a number, with a "," between groups of three.
void emit_digits(out_t *o, int zeros, const char *rev, int nd, bool group)
{
    int total = zeros + nd;
    for (int i = 0; i < total; i++) {
        if (group && i && (total - i) % 3 == 0)
            out_put(o, ',');
        out_put(o, i < zeros ? '0' : rev[nd - 1 - (i - zeros)]);
    }
}

// mag is the absolute value and sign the character to show, or 0 for none. The digits are produced
// first, so that the padding can be computed before anything is written.
void fmt_int(out_t *o, const conv_t *sp, int flags, int width, int prec,
    uint64_t mag, char sign, int base, bool upper)
{
    const char *dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Ample for 64 bits even in octal, which needs 22 digits.
    char rev[72];
    int nd = 0;
    // A value of 0 with precision 0 prints no digits. A precision that was not given is -1, which
    // counts as true here, so a plain 0 still prints "0".
    if (mag || prec) {
        do {
            rev[nd++] = dig[mag % base];
            mag /= base;
        } while (mag);
    }
    // A precision is a minimum digit count: 42 with precision 5 gives nd = 2 and zeros = 3, hence
    // 00042.
    int zeros = prec > nd ? prec - nd : 0;
    // '#' with 'o': the first digit is a 0.
    if (sp->conv == 'o' && (flags & F_HASH) && !zeros &&
        (!nd || rev[nd - 1] != '0')) {
        zeros = 1;
    }
    char prefix[3];
    int np = 0;
    if (sign)
        prefix[np++] = sign;
    // Zero gets no 0x prefix, whether it came out as "0" or as no digits at all.
    if ((flags & F_HASH) && (sp->conv == 'x' || sp->conv == 'X') && nd &&
        !(nd == 1 && rev[0] == '0')) {
        prefix[np++] = '0';
        prefix[np++] = sp->conv;
    }
    bool group = (flags & F_GROUP) && base == 10;
    int body = zeros + nd;
    // Must match the commas emit_digits adds: 7 digits give (7 - 1) / 3 = 2, so the body is 9
    // wide.
    if (group && body)
        body += (body - 1) / 3;
    long pad = (long)width - np - body;
    if (flags & F_MINUS) {
        out_write(o, prefix, np);
        emit_digits(o, zeros, rev, nd, group);
        // Left alignment is tested first and therefore overrides the 0 flag.
        out_pad(o, ' ', pad);
    } else if ((flags & F_ZERO) && prec < 0) {
        out_write(o, prefix, np);
        out_pad(o, '0', pad);
        emit_digits(o, zeros, rev, nd, group);
    } else {
        out_pad(o, ' ', pad);
        out_write(o, prefix, np);
        emit_digits(o, zeros, rev, nd, group);
    }
}

// The C library gets the sign flags, '#' and the precision, but neither width nor the 0, - and '
// flags. Those are handled here, because the commas must be counted before the padding is known.
void fmt_float(out_t *o, const conv_t *sp, int flags, int width, int prec,
    const argval_t *v)
{
    char f[16];
    int n = 0;
    f[n++] = '%';
    if (flags & F_PLUS)
        f[n++] = '+';
    if (flags & F_SPACE)
        f[n++] = ' ';
    if (flags & F_HASH)
        f[n++] = '#';
    f[n++] = '.';
    f[n++] = '*';
    // The L must agree with the argument passed below, where the same test picks ld over d.
    if (sp->len == LEN_BIG_L)
        f[n++] = 'L';
    f[n++] = sp->conv;
    f[n] = 0;
    if (prec < 0) // the C default for every floating-point conversion but 'a'
        prec = sp->conv == 'a' || sp->conv == 'A' ? -1 : 6;
    char sbuf[512];
    char *s = sbuf;
    int len;
    // Runs at most twice: the first call reports the full length, and if the stack buffer was too
    // small the second has a heap buffer of exactly that length plus the terminator.
    for (;;) {
        size_t size = s == sbuf ? sizeof(sbuf) : (size_t)len + 1;
        len = sp->len == LEN_BIG_L ? __mingw_snprintf(s, size, f, prec, v->ld) :
            __mingw_snprintf(s, size, f, prec, v->d);
        if (len < 0)
            len = 0;
        if ((size_t)len < size)
            break;
        char *big = (char *)malloc((size_t)len + 1);
        if (!big) {
            // Out of memory: what fitted the stack buffer goes out.
            len = (int)sizeof(sbuf) - 1;
            break;
        }
        s = big;
    }
    // Number of leading characters that zero padding must come after: 1 with a sign, else 0.
    int lead = s[0] == '-' || s[0] == '+' || s[0] == ' ';
    // Infinities and NaNs start with a letter. They are padded with spaces even under the 0 flag
    // and get no commas.
    bool finite = s[lead] >= '0' && s[lead] <= '9';
    // Zero padding goes after the sign and, for 'a', after "0x".
    if (finite && (sp->conv == 'a' || sp->conv == 'A'))
        lead += 2;
    int int_digits = 0;
    bool group = (flags & F_GROUP) && finite && sp->conv != 'e' &&
        sp->conv != 'E' && sp->conv != 'a' && sp->conv != 'A';
    // Only the digits before the decimal point are grouped. 1234567.89 gives int_digits = 7 and
    // commas = 2, and comes out as 1,234,567.89.
    if (group) {
        while (s[lead + int_digits] >= '0' && s[lead + int_digits] <= '9')
            int_digits++;
    }
    int commas = group && int_digits ? (int_digits - 1) / 3 : 0;
    long pad = (long)width - len - commas;
    if (!(flags & F_MINUS) && !((flags & F_ZERO) && finite))
        out_pad(o, ' ', pad);
    out_write(o, s, lead);
    if (!(flags & F_MINUS) && (flags & F_ZERO) && finite)
        out_pad(o, '0', pad);
    for (int i = 0; i < int_digits; i++) {
        if (i && (int_digits - i) % 3 == 0)
            out_put(o, ',');
        out_put(o, s[lead + i]);
    }
    // The rest: the fraction and exponent, or the whole text after the lead when nothing was
    // grouped.
    out_write(o, s + lead + int_digits, (size_t)(len - lead - int_digits));
    if (flags & F_MINUS)
        out_pad(o, ' ', pad);
    if (s != sbuf)
        free(s);
}

void fmt_padded(out_t *o, int flags, int width, const char *s, size_t n)
{
    long pad = (long)width - (long)n;
    if (!(flags & F_MINUS))
        out_pad(o, ' ', pad);
    out_write(o, s, n);
    if (flags & F_MINUS)
        out_pad(o, ' ', pad);
}


// A UTF-16 string as UTF-8; a precision limits the bytes and never splits
// a character.
void fmt_wide(out_t *o, int flags, int width, int prec, const wchar_t *w)
{
    if (!w) {
        fmt_padded(o, flags, width, "(NULL)", prec >= 0 && prec < 6 ? prec : 6);
        return;
    }
    // A first pass only measures, since right alignment needs the byte count before any text goes
    // out. With precision 4 and two characters of 3 bytes each, it stops after the first, at n =
    // 3.
    size_t n = 0, units = 0;
    for (; w[units]; units++) {
        int l = utf8_unit_len((uint16_t)w[units]);
        if (prec >= 0 && n + l > (size_t)prec)
            break;
        n += l;
    }
    long pad = (long)width - (long)n;
    if (!(flags & F_MINUS))
        out_pad(o, ' ', pad);
    // Must cover exactly the units measured above, or the padding would not match the text.
    for (size_t i = 0; i < units; i++) {
        char b[3];
        out_write(o, b, utf8_unit_put(b, (uint16_t)w[i]));
    }
    if (flags & F_MINUS)
        out_pad(o, ' ', pad);
}

// Letters, digits and the listed marks pass unchanged, a space becomes '+', and every other byte
// becomes % with two lowercase hex digits: "a b/c" gives a+b%2fc. A null string writes nothing.
void fmt_url(out_t *o, const char *s)
{
    static const char hex[] = "0123456789abcdef";
    for (; s && *s; s++) {
        unsigned char c = (unsigned char)*s;
        // The loop ends at the terminator, so c is not 0 here; strchr would otherwise find the
        // set's own terminator and report a match.
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
            (c >= 'a' && c <= 'z') || strchr("_.-~,", c)) {
            out_put(o, (char)c);
        } else if (c == ' ') {
            out_put(o, '+');
        } else {
            char e[3] = {'%', hex[c >> 4], hex[c & 15]};
            out_write(o, e, 3);
        }
    }
}

// Writes the surrounding quotes itself, so a format must not add its own around "%5.s".
void fmt_json(out_t *o, const char *s)
{
    static const char hex[] = "0123456789abcdef";
    if (!s) {
        // A missing string is JSON's null rather than a crash.
        out_write(o, "null", 4);
        return;
    }
    out_put(o, '"');
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '\n') {
            out_write(o, "\\n", 2);
        } else if (c == '\r') {
            out_write(o, "\\r", 2);
        } else if (c == '"') {
            out_write(o, "\\\"", 2);
        } else if (c == '\\') {
            out_write(o, "\\\\", 2);
        } else if (c < 0x20 || c >= 0x80) {
            // UTF-8 goes out byte by byte, each as a code point below 256.
            char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out_write(o, e, 6);
        } else {
            out_put(o, (char)c);
        }
    }
    out_put(o, '"');
}

// "%d %s" of the error slot's code and its text: the system's, or the
// runtime's own for its POSIX-style codes.
size_t error_text(char *out, size_t size)
{
    int code = zerrno_get();
    // The runtime's own codes carry their text here: the system has none
    // for them, and the same number without the application bit is
    // another condition.
    if (const char *own = zerrno_posix_text(code)) {
        int n = fmt(out, size, "%d %s", code, own);
        // fmt returns the uncut length, so it is limited to what really is in the buffer.
        return (size_t)n < size ? (size_t)n : size - 1;
    }
    int n = fmt(out, size, "%d", code);
    // The message lookup must not disturb what the caller may still read.
    DWORD saved = GetLastError();
    wchar_t w[128];
    // Inserts are left alone because no arguments are supplied for them. If the system knows no
    // text, wn is 0 and the result is the number alone.
    DWORD wn = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
        FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, NULL,
        (DWORD)code, 1033, w, sizeof(w) / sizeof(w[0]), NULL);
    SetLastError(saved);
    // System messages can end in blanks or line breaks, which would otherwise end up in the middle
    // of the caller's line.
    while (wn && (w[wn - 1] == L' ' || w[wn - 1] == L'\t' ||
        w[wn - 1] == L'\r' || w[wn - 1] == L'\n')) {
        wn--;
    }
    if (!wn)
        return (size_t)n;
    size_t len = (size_t)n;
    out[len++] = ' ';
    for (DWORD i = 0; i < wn; i++) {
        char b[3];
        int l = utf8_unit_put(b, (uint16_t)w[i]);
        // Stops before a sequence that would not fit whole, keeping one byte for the terminator.
        if (len + l > size - 1)
            break;
        memcpy(out + len, b, l);
        len += l;
    }
    out[len] = 0;
    return len;
}

// Fetches the arguments of one conversion, resolves the stars and dispatches on the letter. Slots
// are read in role order, which is also the order in which they lie in the list.
void fmt_one(out_t *o, const conv_t *sp, args_t *a)
{
    int pos[R_COUNT], type[R_COUNT];
    argval_t v[R_COUNT] = {};
    conv_slots(sp, &a->seq, pos, type);
    for (int r = 0; r < R_COUNT; r++) {
        if (type[r] == T_NONE)
            continue;
        if (!a->vals)
            arg_read(a->ap, type[r], &v[r]);
        else if (pos[r] <= a->nvals)
            v[r] = a->vals[pos[r]];
    }
    int flags = sp->flags, width = sp->width, prec = sp->prec;
    if (sp->width_star) {
        width = (int)v[R_WIDTH].i;
        // A negative star width means left alignment with its absolute value. INT32_MIN has no
        // positive counterpart, so it becomes the largest int.
        if (width < 0) {
            flags |= F_MINUS;
            width = width == INT32_MIN ? INT32_MAX : -width;
        }
    }
    if (sp->prec_star) {
        prec = (int)v[R_PREC].i;
        // A negative star precision counts as not given.
        if (prec < 0)
            prec = -1;
    }
    int64_t raw = v[R_VAL].i;
    switch (sp->conv) {
    case '%':
        out_put(o, '%');
        return;
    case 'd': case 'i': {
        int64_t n;
        // Cuts the value to the size the length modifier names, so %hhd of 300 prints 44.
        switch (sp->len) {
        case LEN_HH: n = (signed char)raw; break;
        case LEN_H: n = (short)raw; break;
        case LEN_NONE: case LEN_L: case LEN_I32: n = (int)raw; break;
        default: n = raw; break;
        }
        char sign = n < 0 ? '-' : flags & F_PLUS ? '+' : flags & F_SPACE ?
            ' ' : 0;
        // Negating as unsigned also works for the smallest 64-bit value, whose absolute value does
        // not fit int64_t.
        uint64_t mag = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
        fmt_int(o, sp, flags, width, prec, mag, sign, 10, false);
        return;
    }
    case 'u': case 'o': case 'x': case 'X': {
        uint64_t n;
        // The value was sign-extended on reading, so the cast has to drop the upper bits: %u of
        // 0xFFFFFFFF arrives as -1 and must print 4294967295.
        switch (sp->len) {
        case LEN_HH: n = (unsigned char)raw; break;
        case LEN_H: n = (unsigned short)raw; break;
        case LEN_NONE: case LEN_L: case LEN_I32: n = (unsigned)raw; break;
        default: n = (uint64_t)raw; break;
        }
        int base = sp->conv == 'u' ? 10 : sp->conv == 'o' ? 8 : 16;
        fmt_int(o, sp, flags, width, prec, n, 0, base, sp->conv == 'X');
        return;
    }
    case 'p':
        // Plain lowercase hex without a 0x prefix; a null pointer prints as 0.
        fmt_int(o, sp, flags & ~(F_HASH | F_GROUP), width, prec,
            (uintptr_t)v[R_VAL].p, 0, 16, false);
        return;
    // The length is passed explicitly, so a zero character is output and counted like any other.
    // With h or l the argument is a UTF-16 unit and may take up to 3 bytes.
    case 'c': {
        char b[3];
        int n = 1;
        if (sp->len == LEN_H || sp->len == LEN_L)
            n = utf8_unit_put(b, (uint16_t)raw);
        else
            b[0] = (char)raw;
        fmt_padded(o, flags, width, b, n);
        return;
    }
    case 's': {
        const char *s = (const char *)v[R_VAL].p;
        // The escaping forms return before the padding code below, so neither width nor precision
        // applies to them.
        switch (sp->escape) {
        case 1:
            if (s)
                out_write(o, s, strlen(s));
            return;
        case 3:
            fmt_url(o, s);
            return;
        case 5:
            fmt_json(o, s);
            return;
        }
        if (sp->len == LEN_H || sp->len == LEN_L) {
            fmt_wide(o, flags, width, prec, (const wchar_t *)s);
            return;
        }
        if (!s)
            s = "(NULL)";
        // With a precision, strnlen reads at most that many bytes, so the string then needs no
        // terminator within them.
        fmt_padded(o, flags, width, s, prec >= 0 ? strnlen(s, prec) :
            strlen(s));
        return;
    }
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a':
    case 'A':
        fmt_float(o, sp, flags, width, prec, &v[R_VAL]);
        return;
    case 'n': {
        void *p = v[R_VAL].p;
        if (!p)
            return;
        // Counts everything produced so far, including bytes that did not fit. Inside %v the outer
        // text counts too, because both runs share one out_t.
        int64_t n = (int64_t)o->len;
        // The width of the store must match the caller's variable; a longer one would overwrite
        // what lies next to it.
        switch (sp->len) {
        case LEN_HH: *(signed char *)p = (signed char)n; break;
        case LEN_H: *(short *)p = (short)n; break;
        case LEN_NONE: case LEN_L: case LEN_I32: *(int *)p = (int)n; break;
        default: *(int64_t *)p = n; break;
        }
        return;
    }
    case 'm': {
        char text[256];
        size_t n = error_text(text, sizeof(text));
        fmt_padded(o, flags, width, text, prec >= 0 && (size_t)prec < n ?
            (size_t)prec : n);
        return;
    }
    // The inner format writes straight to the same output with its own argument numbering. Width,
    // precision and flags of the %v itself have no effect, and a null format or list writes
    // nothing.
    case 'v': {
        const char *f = (const char *)v[R_VAL].p;
        va_list *l = (va_list *)v[R_VAL2].p;
        if (!f || !l)
            return;
        // A copy, so that a caller formatting twice finds its list intact.
        va_list c;
        va_copy(c, *l);
        fmt_run(o, f, c);
        va_end(c);
        return;
    }
    }
    // Not a conversion: the text goes out as written.
    out_write(o, sp->start, (size_t)(sp->end - sp->start));
}

// The search for '$' is a cheap way out for most formats. A '$' may also be ordinary text, as in
// "$%d", so a full parse then decides.
bool has_positions(const char *fmt)
{
    if (!strchr(fmt, '$'))
        return false;
    for (const char *p = strchr(fmt, '%'); p; p = strchr(p, '%')) {
        conv_t sp;
        p = conv_parse(p, &sp);
        if (sp.pos || sp.width_star > 0 || sp.prec_star > 0)
            return true;
        if (!sp.conv)
            break;
    }
    return false;
}

// Reads every argument of a format with positions, in position order, with
// the types the conversions give them. Null when memory ran out.
argval_t *positions_read(const char *fmt, va_list *ap, argval_t *stack,
    int stack_n, int *count)
{
    int max = 0, seq = 0, pos[R_COUNT], type[R_COUNT];
    for (const char *p = strchr(fmt, '%'); p; p = strchr(p, '%')) {
        conv_t sp;
        p = conv_parse(p, &sp);
        if (!sp.conv)
            break;
        conv_slots(&sp, &seq, pos, type);
        for (int r = 0; r < R_COUNT; r++) {
            if (type[r] != T_NONE && pos[r] > max)
                max = pos[r];
        }
    }
    uint8_t types_stack[64];
    // Indexes run from 0 to max, so max + 1 elements are needed and the stack array serves for max
    // up to 63.
    uint8_t *types = max < 64 ? types_stack : (uint8_t *)malloc(max + 1);
    argval_t *vals = max < stack_n ? stack :
        (argval_t *)malloc(sizeof(argval_t) * (max + 1));
    if (!types || !vals) {
        if (types != types_stack)
            free(types);
        if (vals != stack)
            free(vals);
        return NULL;
    }
    memset(types, T_NONE, max + 1);
    // Restarted so that conversions without a position get the same numbers as in the first pass:
    // in "%2$s %d" the %d is position 1 both times.
    seq = 0;
    for (const char *p = strchr(fmt, '%'); p; p = strchr(p, '%')) {
        conv_t sp;
        p = conv_parse(p, &sp);
        if (!sp.conv)
            break;
        conv_slots(&sp, &seq, pos, type);
        for (int r = 0; r < R_COUNT; r++) {
            // When a position is used more than once, its first use sets the type.
            if (type[r] != T_NONE && types[pos[r]] == T_NONE)
                types[pos[r]] = (uint8_t)type[r];
        }
    }
    for (int i = 1; i <= max; i++) {
        memset(&vals[i], 0, sizeof(vals[i]));
        // An unused position still takes its slot of the list.
        arg_read(ap, types[i] == T_NONE ? (int)T_LLONG : types[i], &vals[i]);
    }
    if (types != types_stack)
        free(types);
    *count = max;
    return vals;
}

// Reads go through a copy, so the caller's list is left where it was. With positions, all
// arguments are read before any output; if memory runs out for that, the run writes nothing.
void fmt_run(out_t *o, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    args_t a = {&aq, NULL, 0, 0};
    // Serves positions up to 15, since element 0 is unused; beyond that positions_read allocates.
    argval_t stack[16];
    if (has_positions(fmt) && !(a.vals = positions_read(fmt, &aq, stack, 16, &a.nvals))) {
        va_end(aq);
        return;
    }
    for (const char *p = fmt; *p;) {
        if (*p != '%') {
            const char *q = strchr(p, '%');
            size_t n = q ? (size_t)(q - p) : strlen(p);
            out_write(o, p, n);
            p += n;
            continue;
        }
        conv_t sp;
        const char *next = conv_parse(p, &sp);
        // The format ended inside a conversion, so the unfinished text goes out as it stands:
        // "50%" prints 50%.
        if (!sp.conv) {
            out_write(o, p, strlen(p));
            break;
        }
        fmt_one(o, &sp, &a);
        p = next;
    }
    if (a.vals && a.vals != stack)
        free(a.vals);
    va_end(aq);
}

} // namespace

// Returns the length the full output would have, as snprintf does, so a result of size or more
// tells the caller that it was cut. "hello" with size 4 leaves "hel" in buf and returns 5. With
// size 0 nothing is written, which serves to measure.
int fmt_core(char *buf, size_t size, const char *f, va_list ap)
{
    out_t o = {buf, size, 0};
    fmt_run(&o, f, ap);
    if (size)
        buf[o.len < size ? o.len : size - 1] = 0;
    // The count is a size_t and may exceed what the int result can hold, so it is capped.
    return o.len > INT32_MAX ? INT32_MAX : (int)o.len;
}

int fmt(char *buf, size_t size, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    int n = fmt_core(buf, size, f, ap);
    va_end(ap);
    return n;
}
