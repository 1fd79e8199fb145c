// Copyright Vimo. Attrib lists, the header-block parser and the URL parser.
#include "util/attrib.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/win_host.h"

#include "util/str.h"
#include "util/zerr.h"

namespace {

// Keeps lists of name and value pairs as singly linked entries, and fills them from header blocks
// or URLs. Each entry is one allocation holding its name and first value; a value that outgrows
// its room moves to a buffer of its own. Lookups compare a case-blind hash and the length before
// the characters, and return the first match in list order. Both parsers empty the target list
// first and leave it empty on failure. The last header parse's outcome, the text form and the work
// strings are kept per thread, so a later call on the same thread replaces them.
struct parse_result_t {
    int err;
    int line;
    int offset;
};
// Set at the end of each header parse and read through attrib_parse_err, attrib_parse_line and
// attrib_parse_offset on the same thread. The URL parser does not touch it.
thread_local parse_result_t parse_result;
thread_local char *nul_copy;      // text of explicit length, NULs as blanks
thread_local size_t nul_copy_size;
thread_local char *text_form;     // attrib_to_str
thread_local char *url_buf[3];    // attrib_url_parse work strings

// Tab to carriage return covers line feed too, so trimming also removes a joining '\n' left at the
// end of a value.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// Rounds up to a multiple of 8: 5 gives 8, 8 stays 8, 9 gives 16.
int round8(int n) { return (n + 7) & ~7; }

// Callers use the result without checking it; running out of memory is handled here.
void *alloc(size_t n)
{
    void *p = malloc(n);
    if (!p)
        zexit(ZM_UTIL_ATTRIB, "out of memory allocating %zu bytes", n);
    return p;
}

char *inline_value(attrib_t *e) { return e->storage + e->value_offset; }

// Takes explicit lengths, so name and value may be slices of a longer text. For "Host" the name
// takes 5 bytes with its NUL, so the value starts at offset 8 of the storage; a value of "a" gets
// 8 bytes and can later grow to 7 characters in place.
attrib_t *entry_new(const char *name, int nlen, const char *value, int vlen)
{
    int off = round8(nlen + 1);
    int cap = round8(vlen + 1);
    attrib_t *e = (attrib_t *)alloc(sizeof(attrib_t) + (size_t)off + cap);
    e->next = NULL;
    e->name = e->storage;
    memcpy(e->name, name, nlen);
    e->name[nlen] = 0;
    e->hash = attrib_hash(name, nlen);
    e->value_offset = off;
    e->name_length = nlen;
    e->value_capacity = cap;
    e->value = inline_value(e);
    memcpy(e->value, value, vlen);
    e->value[vlen] = 0;
    return e;
}

void entry_free(attrib_t *e)
{
    // The inline value is part of the entry's own block; only a value that moved out is freed by
    // itself.
    if (e->value != inline_value(e))
        free(e->value);
    free(e);
}

// `value` may point into the entry's current value.
void entry_value_set(attrib_t *e, const char *value, int vlen)
{
    char *in = inline_value(e);
    char *old = e->value;
    if (vlen + 1 <= e->value_capacity) {
        // memmove, because the new value may overlap the old one in the same room.
        memmove(in, value, vlen);
        in[vlen] = 0;
        e->value = in;
    } else {
        char *b = (char *)alloc((size_t)vlen + 1);
        memcpy(b, value, vlen);
        b[vlen] = 0;
        e->value = b;
    }
    // The old buffer goes last, since `value` may have pointed into it. The inline room is never
    // freed here.
    if (old != in && old != e->value)
        free(old);
}

bool name_equal(const attrib_t *e, const char *name, int len, uint64_t hash)
{
    // The cheap checks come first. Different names can share a hash, so the characters still
    // decide.
    if (e->hash != hash || e->name_length != len)
        return false;
    for (int i = 0; i < len; i++) {
        if (lower(e->name[i]) != lower(name[i]))
            return false;
    }
    return true;
}

attrib_t *entry_find(attrib_t *const *list, const char *name)
{
    int len = (int)strlen(name);
    uint64_t hash = attrib_hash(name, len);
    for (attrib_t *e = *list; e; e = e->next) {
        if (name_equal(e, name, len, hash))
            return e;
    }
    return NULL;
}

// Deletes the entries named `name` that follow `*from`.
void del_after(attrib_t **from, const char *name)
{
    int len = (int)strlen(name);
    uint64_t hash = attrib_hash(name, len);
    // Walks the links rather than the entries, so the first entry is removed like any other. After
    // a removal the link stays where it is, because it already leads to the next entry and that
    // may match too.
    attrib_t **pp = from;
    while (*pp) {
        attrib_t *e = *pp;
        if (name_equal(e, name, len, hash)) {
            *pp = e->next;
            entry_free(e);
        } else {
            pp = &e->next;
        }
    }
}

// Finds the end by walking the list, so each call costs its length. `e` may be a whole chain,
// which attrib_append relies on.
void append(attrib_t **list, attrib_t *e)
{
    attrib_t **pp = list;
    while (*pp)
        pp = &(*pp)->next;
    *pp = e;
}

void add_n(attrib_t **list, const char *name, const char *value, int vlen)
{
    append(list, entry_new(name, (int)strlen(name), value, vlen));
}

void add(attrib_t **list, const char *name, const char *value)
{
    add_n(list, name, value, (int)strlen(value));
}

// Sets the first entry's value or appends; later duplicates stay.
attrib_t *set_first(attrib_t **list, const char *name, const char *value,
    int vlen)
{
    attrib_t *e = entry_find(list, name);
    if (e) {
        entry_value_set(e, value, vlen);
        return e;
    }
    e = entry_new(name, (int)strlen(name), value, vlen);
    append(list, e);
    return e;
}

} // namespace

// Adds up the name in 8-byte words and then single bytes, setting bit 0x20 in each byte so that
// letter case drops out. "Host" and "HOST" both give 104 + 111 + 115 + 116 = 446. Some characters
// that are not letters also fall together, such as '@' and '`', which name_equal tells apart.
uint64_t attrib_hash(const char *name, int len)
{
    uint64_t h = 0;
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        // Copied rather than read through a cast, as the name may start at any address.
        memcpy(&w, name + i, 8);
        h += w | 0x2020202020202020ULL;
    }
    for (; i < len; i++)
        h += (uint8_t)name[i] | 0x20;
    return h;
}

// The pointer belongs to the entry and holds until that value is changed or the entry deleted.
// Null means that there is no such name, while an empty value gives "".
const char *attrib_find(attrib_t *const *list, const char *name)
{
    attrib_t *e = entry_find(list, name);
    return e ? e->value : NULL;
}

const char *attrib_get(attrib_t *const *list, const char *name)
{
    const char *v = attrib_find(list, name);
    return v ? v : "";
}

// A missing name or a value without leading digits gives 0; "12ab" gives 12.
int attrib_get_int(attrib_t *const *list, const char *name)
{
    return (int)strtol(attrib_get(list, name), NULL, 10);
}

// Leaves exactly one entry of this name, in the place of the first one, or at the end if there was
// none. A null value deletes them all.
void attrib_set(attrib_t **list, const char *name, const char *value)
{
    if (!value) {
        attrib_del(list, name);
        return;
    }
    attrib_t *e = set_first(list, name, value, (int)strlen(value));
    del_after(&e->next, name);
}

void attrib_set_vfmt(attrib_t **list, const char *name, const char *fmt,
    va_list ap)
{
    char *v = NULL;
    // The text is complete before the list changes, so the arguments may point at the value being
    // replaced. Later entries of the same name stay, unlike with attrib_set.
    str_vfmt(&v, fmt, ap);
    set_first(list, name, v, (int)strlen(v));
    str_free(&v);
}

void attrib_set_fmt(attrib_t **list, const char *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    attrib_set_vfmt(list, name, fmt, ap);
    va_end(ap);
}

void attrib_add_vfmt(attrib_t **list, const char *name, const char *fmt,
    va_list ap)
{
    char *v = NULL;
    str_vfmt(&v, fmt, ap);
    add(list, name, v);
    str_free(&v);
}

void attrib_add_fmt(attrib_t **list, const char *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    attrib_add_vfmt(list, name, fmt, ap);
    va_end(ap);
}

void attrib_del(attrib_t **list, const char *name)
{
    del_after(list, name);
}

// Moves the entries without copying and leaves `other` empty. Joining a list to itself would link
// its end to its start, hence the early return.
void attrib_append(attrib_t **list, attrib_t **other)
{
    if (list == other)
        return;
    append(list, *other);
    *other = NULL;
}

int attrib_count(attrib_t *const *list)
{
    int n = 0;
    for (attrib_t *e = *list; e; e = e->next)
        n++;
    return n;
}

void attrib_free(attrib_t **list)
{
    // The caller's pointer is cleared first, and each next link is read before its entry is freed.
    attrib_t *e = *list;
    *list = NULL;
    while (e) {
        attrib_t *next = e->next;
        entry_free(e);
        e = next;
    }
}

static const char *text_form_make(attrib_t *const *list, const char *eol)
{
    // Starts at 1 for the final NUL. Each entry needs its name, ": ", its value and the line end,
    // and a '\n' in a value counts 3 for the two blanks added after it. Host with "a" and "\r\n"
    // comes to 1 + 4 + 2 + 2 + 1 = 10. An empty value gets no blank after the colon and leaves one
    // byte over.
    size_t eol_len = strlen(eol), size = 1;
    for (attrib_t *e = *list; e; e = e->next) {
        size += e->name_length + 2 + eol_len;
        for (const char *v = e->value; *v; v++)
            size += *v == '\n' ? 3 : 1;
    }
    // Ends the life of the text that an earlier call on this thread returned.
    free(text_form);
    text_form = (char *)alloc(size);
    char *o = text_form;
    for (attrib_t *e = *list; e; e = e->next) {
        memcpy(o, e->name, e->name_length);
        o += e->name_length;
        *o++ = ':';
        if (*e->value)
            *o++ = ' ';
        // Continuation lines get an indent so the text parses back.
        for (const char *v = e->value; *v; v++) {
            *o++ = *v;
            if (*v == '\n')
                *o++ = ' ', *o++ = ' ';
        }
        memcpy(o, eol, eol_len);
        o += eol_len;
    }
    *o = 0;
    return text_form;
}

const char *attrib_to_str(attrib_t *const *list)
{
    return text_form_make(list, "\r\n");
}

void attrib_print(attrib_t *const *list)
{
    const char *s = text_form_make(list, "\n");
    fprintf(stderr, "%s", s);
    if (IsDebuggerPresent())
        OutputDebugStringA(s);
}

// Header-block parser.

namespace {

// Lines from an array or from a text; `pos` is the text offset reached.
struct line_src_t {
    const char *const *lines;
    const char *text;
    int len;
    int pos;
};

// Gives the next line without its '\n', not NUL-terminated when it comes from a text. A last line
// without '\n' still counts, but a text that ends in '\n' has no empty line after it.
bool line_next(line_src_t *s, const char **p, int *n)
{
    if (s->lines) {
        if (!*s->lines)
            return false;
        *p = *s->lines++;
        *n = (int)strlen(*p);
        return true;
    }
    if (s->pos >= s->len)
        return false;
    const char *start = s->text + s->pos;
    const char *lf = (const char *)memchr(start, '\n', s->len - s->pos);
    *p = start;
    if (lf) {
        *n = (int)(lf - start);
        s->pos += *n + 1;
    } else {
        *n = s->len - s->pos;
        s->pos = s->len;
    }
    return true;
}

// The value of the entry being parsed while continuation lines are joined
// to it: it grows by doubling and reaches the entry once, when the entry is
// complete, so a long folded header costs time in proportion to its size.
struct value_buf {
    attrib_t *e;
    char *v;
    int len, cap;
};

void value_continue(value_buf *b, attrib_t *e, char sep, const char *p, int n)
{
    // The first continuation of an entry copies the value it has so far; later ones only add to
    // the buffer, which is reused from entry to entry.
    if (b->e != e) {
        b->e = e;
        b->len = (int)strlen(e->value);
        if (b->cap < b->len + 1) {
            free(b->v);
            b->cap = b->len + 1;
            b->v = (char *)alloc((size_t)b->cap);
        }
        memcpy(b->v, e->value, (size_t)b->len);
    }
    // Room for the separator, the line and one spare byte. With "a" in a buffer of 2 and a line of
    // 5, 8 bytes are needed; doubling gives only 4, so 8 is taken.
    if (b->len + n + 2 > b->cap) {
        // Worked out in 64 bits, since doubling an int could overflow before the limit is checked.
        int64_t want = (int64_t)b->cap * 2 > (int64_t)b->len + n + 2 ?
            (int64_t)b->cap * 2 : (int64_t)b->len + n + 2;
        if (want > INT32_MAX)
            zexit(ZM_UTIL_ATTRIB, "attrib value too long: %lld bytes", (long long)want);
        char *v = (char *)realloc(b->v, (size_t)want);
        if (!v)
            zexit(ZM_UTIL_ATTRIB, "out of memory allocating %lld bytes", (long long)want);
        b->v = v;
        b->cap = (int)want;
    }
    b->v[b->len++] = sep;
    memcpy(b->v + b->len, p, (size_t)n);
    b->len += n;
    // A continuation line of blanks alone loses its separator here as well, so it adds nothing.
    while (b->len && is_blank(b->v[b->len - 1]))
        b->len--;
}

// Hands the joined value to its entry.
void value_flush(value_buf *b)
{
    if (b->e)
        entry_value_set(b->e, b->v, b->len);
    b->e = NULL;
}

// Reads lines until an empty one, the end of the source or an error. Each line either continues
// the last entry or starts a new one, and the options decide which departures are skipped and
// which fail. Line numbers count from 1 and include the empty line.
int parse(attrib_t **list, line_src_t *src, int opts)
{
    attrib_free(list);
    const char *err = NULL;
    int line = 0;
    bool ended = false;
    attrib_t *last = NULL;
    value_buf joined = {NULL, NULL, 0, 0};
    const char *p;
    int n;
    while (!err && line_next(src, &p, &n)) {
        line++;
        // Accepts both "\r\n" and "\n" line ends. A lone "\r" thereby counts as the empty line
        // that ends the block, while a line of blanks is a continuation.
        if (n && p[n - 1] == '\r')
            n--;
        if (!n) {
            ended = true;
            break;
        }
        if (is_blank(*p)) {
            if (!last) {
                if (!(opts & ATTRIB_LENIENT))
                    err = "Line is not an attrib or a multiline";
                continue;
            }
            while (n && is_blank(*p))
                p++, n--;
            value_continue(&joined, last, opts & ATTRIB_JOIN_BLANK ? ' ' : '\n', p, n);
            continue;
        }
        const char *colon = (const char *)memchr(p, ':', n);
        if (!colon) {
            if (!(opts & ATTRIB_LENIENT))
                err = "no ':' after attrib field name";
            continue;
        }
        int nlen = (int)(colon - p);
        if (!nlen && !(opts & ATTRIB_EMPTY_NAME)) {
            if (!(opts & ATTRIB_LENIENT))
                err = "empty attrib field name";
            continue;
        }
        if (opts & ATTRIB_CHECK_NAME) {
            for (int i = 0; i < nlen && !err; i++) {
                if (!is_name_char(p[i]))
                    err = "invalid chars in attrib field name";
            }
            if (err)
                continue;
        }
        const char *v = colon + 1;
        const char *end = p + n;
        if (v < end && !is_blank(*v) && !(opts & ATTRIB_SPACE_OPT)) {
            // ATTRIB_LENIENT does not excuse this one; only ATTRIB_SPACE_OPT allows "Name:value".
            err = "needs space after ':'";
            continue;
        }
        while (v < end && is_blank(*v))
            v++;
        while (end > v && is_blank(end[-1]))
            end--;
        // The finished entry must get its joined value before another entry takes over the buffer.
        value_flush(&joined);
        last = entry_new(p, nlen, v, (int)(end - v));
        append(list, last);
    }
    // Covers the last entry, and has to run before an error frees the list, as the buffer still
    // points at one of its entries.
    value_flush(&joined);
    free(joined.v);
    if (!err) {
        if (ended) {
            if (opts & ATTRIB_EMPTY_STOP) {
                // the rest is the caller's: stop right after the empty line
            } else if (!(opts & (ATTRIB_EMPTY_END | ATTRIB_EMPTY_MUST)) ||
                line_next(src, &p, &n)) {
                line++;
                err = "Line after end of attrib";
            }
        } else if (opts & ATTRIB_EMPTY_MUST) {
            line++;
            err = "Missing attrib empty line terminator";
        }
    }
    parse_result.line = line;
    parse_result.offset = src->lines ? 0 : src->pos;
    parse_result.err = 0;
    if (err) {
        parse_result.err = -1;
        if (opts & ATTRIB_FATAL) {
            parse_result.err = zerr(ZM_UTIL_ATTRIB | L_CRIT | L_FATAL,
                "%d: error: %s", line, err);
        }
        attrib_free(list);
    }
    return parse_result.err;
}

} // namespace

int attrib_parse(attrib_t **list, const char *const *lines, int opts)
{
    // line_next tells an array from a text by `lines` being set, so a null array becomes an empty
    // one.
    static const char *const none[] = {NULL};
    line_src_t src = {lines ? lines : none, NULL, 0, 0};
    return parse(list, &src, opts);
}

// A negative length means that the text ends at its NUL. A null text is parsed as an empty one.
int attrib_parse_text(attrib_t **list, const char *text, int len, int opts)
{
    if (!text)
        text = "", len = 0;
    if (len < 0) {
        // Values are C strings and would be cut at a NUL, so NULs become blanks in a copy. The
        // copy has the same length, so offsets still fit the caller's text.
        len = (int)strlen(text);
    } else if (memchr(text, 0, len)) {
        if (nul_copy_size < (size_t)len + 1) {
            free(nul_copy);
            nul_copy = (char *)alloc((size_t)len + 1);
            nul_copy_size = (size_t)len + 1;
        }
        for (int i = 0; i < len; i++)
            nul_copy[i] = text[i] ? text[i] : ' ';
        nul_copy[len] = 0;
        text = nul_copy;
    }
    line_src_t src = {NULL, text, len, 0};
    return parse(list, &src, opts);
}

int attrib_parse_err(void) { return parse_result.err; }
int attrib_parse_line(void) { return parse_result.line; }
int attrib_parse_offset(void) { return parse_result.offset; }

// URL parser.

int attrib_url_parse(attrib_t **list, const char *url)
{
    attrib_free(list);
    char **auth = &url_buf[1], **path = &url_buf[2];
    char proto[16] = "";
    bool has_auth = true;
    const char *slash = strchr(url, '/');
    // Only a colon before the first '/' can end a protocol; one in the path means nothing here.
    const char *colon = slash ? (const char *)memchr(url, ':', slash - url)
                              : strchr(url, ':');
    // In "host:80/x" the colon is followed by a digit, so it belongs to the port and the URL has
    // no protocol.
    if (colon && colon[1] == '/') {
        size_t n = colon - url;
        if (!n || n >= sizeof(proto))
            return -1;
        for (size_t i = 0; i < n; i++)
            proto[i] = lower(url[i]);
        if (colon[2] == '/') {
            const char *a = colon + 3;
            const char *end = strchr(a, '/');
            if (!end)
                end = a + strlen(a);
            str_ncpy(auth, a, end - a);
            str_cpy(path, end);
        } else {
            // A single '/' after the colon is allowed for file alone: "file:/a" has the path /a
            // and gets no HOST or HOSTNAME.
            if (strcmp(proto, "file"))
                return -1;
            has_auth = false;
            str_cpy(auth, "");
            str_cpy(path, colon + 1);
        }
    } else {
        const char *end = slash ? slash : url + strlen(url);
        str_ncpy(auth, url, end - url);
        str_cpy(path, end);
    }

    // A query written straight after the host belongs to the path. The
    // authority ends at it: an "@" after a "?" is the query's, never user
    // information ("http://good?@evil/" goes to good).
    char *q = strchr(*auth, '?');
    if (q) {
        // Built in the third work string, because the current path is one of its inputs.
        str_fmt(&url_buf[0], "/%s%s", q, *path);
        str_cpy(path, url_buf[0]);
        *q = 0;
    }
    if (!**path) {
        str_cpy(path, "/");
    } else if (**path == '?') {
        str_fmt(&url_buf[0], "/%s", *path);
        str_cpy(path, url_buf[0]);
    }

    int scope = -1;
    char *pct;
    // "%25" is an escaped '%' that starts an IPv6 scope. "[fe80::1%253]" gives scope 3, and the
    // memmove closes the gap to leave "[fe80::1]". Anything but digits up to the ']' is refused.
    if (**auth == '[' && (pct = strstr(*auth, "%25"))) {
        char *d = pct + 3, *e = d;
        while (*e >= '0' && *e <= '9')
            e++;
        if (e == d || *e != ']')
            return -1;
        scope = atoi(d);
        memmove(pct, e, strlen(e) + 1);
    }

    char *a = *auth;
    char *at = strchr(a, '@');
    char *host = at ? at + 1 : a;
    // The port's colon comes after a bracketed IPv6 address, not inside it.
    char *close = *host == '[' ? strchr(host, ']') : NULL;
    char *port = strchr(close ? close : host, ':');
    char *host_end = port ? port : host + strlen(host);
    // A port is 1 to 65535 in decimal digits, nothing else.
    long port_num = 0;
    if (port) {
        const char *d = port + 1;
        // The limit of 5 digits keeps strtol far from overflow; values such as 99999 are left to
        // the range check. A colon with no digits after it is refused.
        if (!*d || strlen(d) > 5 || strspn(d, "0123456789") != strlen(d))
            return -1;
        port_num = strtol(d, NULL, 10);
        if (port_num < 1 || port_num > 65535)
            return -1;
    }
    // Lowered in place, so HOSTNAME and HOST both get it; user information keeps its case.
    for (char *c = host; c < host_end; c++)
        *c = lower(*c);

    if (*proto)
        add(list, "PROTOCOL", proto);
    if (at) {
        char *pw = (char *)memchr(a, ':', at - a);
        if (pw)
            add_n(list, "PASSWORD", pw + 1, (int)(at - pw - 1));
        add_n(list, "USERNAME", a, (int)((pw ? pw : at) - a));
    }
    if (port)
        attrib_add_fmt(list, "PORT", "%d", (int)port_num);
    if (has_auth) {
        add_n(list, "HOSTNAME", host, (int)(host_end - host));
        add(list, "HOST", a);
    }
    add(list, "URI", *path);
    // Searched again, because a query moved over from the authority is now in the path.
    q = strchr(*path, '?');
    if (q)
        add(list, "QUERY", q + 1);
    add_n(list, "PATH", *path, q ? (int)(q - *path) : (int)strlen(*path));
    if (scope >= 0)
        attrib_add_fmt(list, "IPV6_SCOPE", "%d", scope);
    return 0;
}

// Accepts URLs with a host name whose protocol is http or absent. `strict` also refuses user
// information and any port but 80. The list is filled on success and empty on failure.
int attrib_url_check(attrib_t **list, const char *url, int strict)
{
    if (attrib_url_parse(list, url))
        return -1;
    const char *proto = attrib_find(list, "PROTOCOL");
    bool ok = (!proto || !strcmp(proto, "http")) &&
        *attrib_get(list, "HOSTNAME");
    if (strict) {
        const char *port = attrib_find(list, "PORT");
        ok = ok && (!port || !strcmp(port, "80")) &&
            !attrib_find(list, "USERNAME") && !attrib_find(list, "PASSWORD");
    }
    if (ok)
        return 0;
    attrib_free(list);
    return -1;
}
