// Copyright Vimo. HTTP status-line parsing.
#include "util/http.h"

#include <stdlib.h>
#include <string.h>

#include "util/str.h"
#include "util/zerr.h"

// Turns the status line of an HTTP response into attribute entries. One scan notes where the first
// two words begin and end, where the third begins and where the last one ends. The status code is
// checked before the first entry is added, so a refused line leaves the list empty.
static bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int http_status_line_parse(const char *line, attrib_t **list)
{
    attrib_free(list);
    // Word starts and ends; only the first two and the last end matter.
    const char *start[3] = {}, *end[2] = {}, *last_end = NULL;
    int words = 0;
    for (const char *p = line ? line : ""; *p;) {
        while (is_blank(*p))
            p++;
        if (!*p)
            break;
        const char *s = p;
        while (*p && !is_blank(*p))
            p++;
        if (words < 3)
            start[words] = s;
        if (words < 2)
            end[words] = p;
        // Moves with each word, so blanks after the last one stay out of the phrase.
        last_end = p;
        words++;
    }
    if (words < 2)
        return zerr(ZM_UTIL_HTTP | L_ERR, "invalid http response: not enough args");
    int len = (int)(end[1] - start[1]);
    long long code = 0;
    char back[32];
    // Canonical only: "0200", "+200" and "200x" print back differently.
    if (len < 16)
        code = strtoll(start[1], NULL, 10);
    // A code of 16 characters or more is refused unparsed. "-200" prints back unchanged, so the
    // range check is what refuses it.
    if (len >= 16 || fmt(back, sizeof(back), "%lld", code) != len ||
        memcmp(back, start[1], len) || code < 100 || code > 999) {
        return zerr(ZM_UTIL_HTTP | L_ERR, "invalid http response status code");
    }
    char *version = NULL;
    str_ncpy(&version, start[0], end[0] - start[0]);
    for (char *c = version; *c; c++) {
        if (*c >= 'a' && *c <= 'z')
            *c = (char)(*c - 32);
    }
    attrib_add_fmt(list, "HTTP_VERSION", "%s", version);
    str_free(&version);
    attrib_add_fmt(list, "STATUS", "%d", (int)code);
    if (words >= 3) {
        // For "404 \t Not   Found \r" this is the 11 characters from "N" to "d", inner blanks
        // included.
        attrib_add_fmt(list, "STATUS_PHRASE", "%.*s",
            (int)(last_end - start[2]), start[2]);
    }
    return 0;
}
