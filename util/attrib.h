// Copyright Vimo. Attrib lists: ordered lists of named text values with
// ASCII-case-insensitive names, used for HTTP header blocks and for the parts
// of a URL. Also the header-block parser and the URL parser.
#pragma once
#include <stdarg.h>
#include <stdint.h>

// One entry. The name and the first value live in the same allocation
// (`storage`); a value that outgrows its inline room moves to a heap block of
// its own. A list is an `attrib_t *` head (null: empty) passed by address.
struct attrib_t {
    attrib_t *next;
    char *name;
    char *value;
    uint64_t hash;          // case-folded hash of the name
    int32_t value_offset;   // inline value room, from the start of storage
    int32_t name_length;
    int32_t value_capacity; // inline value room in bytes
    alignas(8) char storage[];
};

// Case-folded name hash: the sum of the name's 8-byte little-endian words
// with 0x20 ORed into every byte, plus the tail bytes ORed with 0x20.
uint64_t attrib_hash(const char *name, int len);

// Value of the first entry named `name`: "" (get) or null (find) when none.
// The text is owned by the list.
const char *attrib_get(attrib_t *const *list, const char *name);
const char *attrib_find(attrib_t *const *list, const char *name);
// The value as a decimal integer; 0 when absent or not a number.
int attrib_get_int(attrib_t *const *list, const char *name);
// value null: deletes every entry named `name`. Otherwise replaces the first
// entry's value and deletes the later ones of that name, or appends.
void attrib_set(attrib_t **list, const char *name, const char *value);
// Like attrib_set with a formatted value, but later entries of the same name
// are kept.
void attrib_set_fmt(attrib_t **list, const char *name, const char *fmt, ...);
void attrib_set_vfmt(attrib_t **list, const char *name, const char *fmt,
    va_list ap);
// Appends a new entry even when the name exists.
void attrib_add_fmt(attrib_t **list, const char *name, const char *fmt, ...);
void attrib_add_vfmt(attrib_t **list, const char *name, const char *fmt,
    va_list ap);
void attrib_del(attrib_t **list, const char *name);
// Moves every entry of `other` to the end of `list`; `other` ends empty.
void attrib_append(attrib_t **list, attrib_t **other);
int attrib_count(attrib_t *const *list);
// Frees every entry; the head is left empty and usable.
void attrib_free(attrib_t **list);

// "name: value\r\n" per entry (":" alone for an empty value); line feeds in a
// value are followed by two blanks. Per-thread text, valid until the next
// call on the same thread.
const char *attrib_to_str(attrib_t *const *list);
// The same with "\n" line ends, to stderr and to an attached debugger.
void attrib_print(attrib_t *const *list);

// Header-block parser options.
enum {
    ATTRIB_SPACE_OPT = 0x1,     // a blank after the colon is optional
    ATTRIB_FATAL = 0x2,         // log each error as fatal ("%d: error: %s")
    ATTRIB_CHECK_NAME = 0x4,    // names only of letters, digits, - _ .
    ATTRIB_JOIN_BLANK = 0x8,    // continuation lines join with a blank
    ATTRIB_EMPTY_END = 0x10,    // an empty line ends the block
    ATTRIB_EMPTY_MUST = 0x20,   // the block must end with an empty line
    ATTRIB_EMPTY_STOP = 0x40,   // an empty line ends; the rest stays unread
    ATTRIB_EMPTY_NAME = 0x80,   // "" before the colon is a name
    ATTRIB_LENIENT = 0x100,     // skip lines that are not attributes
};

// Parses a header block into `list` (emptied first): an array of lines ended
// by null, or a text of `len` bytes (-1: NUL-terminated; NUL bytes in a text
// of explicit length read as blanks). Returns the error code: 0, or -1 with
// the list emptied. attrib_parse_err/_line/_offset give this thread's last
// result: the code, the line number reached (from 1) and, for text, the byte
// offset where parsing stopped.
int attrib_parse(attrib_t **list, const char *const *lines, int opts);
int attrib_parse_text(attrib_t **list, const char *text, int len, int opts);
int attrib_parse_err(void);
int attrib_parse_line(void);
int attrib_parse_offset(void);

// Splits a URL into "PROTOCOL", "PASSWORD", "USERNAME", "PORT", "HOSTNAME",
// "HOST", "URI", "QUERY", "PATH" and "IPV6_SCOPE" (each when present, in
// that order). 0, or -1 with the list emptied.
int attrib_url_parse(attrib_t **list, const char *url);
// attrib_url_parse, then: the protocol, if any, is "http" and the host name
// is not empty; `strict` also wants no port but 80 and no user or password.
// 0, or -1 with the list emptied.
int attrib_url_check(attrib_t **list, const char *url, int strict);
