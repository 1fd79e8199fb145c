// Copyright Vimo. Fuzz target: header blocks, URLs and status lines. The
// first byte picks the parser options (never the fatal one); the rest is the
// text, read with its explicit length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util/attrib.h"
#include "util/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    int opts = (data[0] | (data[0] & 1) << 8) & ~ATTRIB_FATAL;
    const char *text = (const char *)data + 1;
    int len = (int)size - 1;
    char *copy = (char *)malloc((size_t)len + 1);
    memcpy(copy, text, (size_t)len);
    copy[len] = 0;

    attrib_t *list = nullptr;
    if (!attrib_parse_text(&list, copy, len, opts)) {
        attrib_to_str(&list);
        attrib_get_int(&list, "Content-Length");
    }
    attrib_free(&list);
    attrib_url_parse(&list, copy);
    attrib_free(&list);
    attrib_url_check(&list, copy, data[0] & 1);
    attrib_free(&list);
    http_status_line_parse(copy, &list);
    attrib_free(&list);
    free(copy);
    return 0;
}
