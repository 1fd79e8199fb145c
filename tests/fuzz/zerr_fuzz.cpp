// Copyright Vimo. Fuzz target: $ZERR threshold lists, level words
// and the formatter's conversions of a string argument and of the error
// slot.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util/fmt.h"
#include "util/zerr.h"
#include "util/zerrno.h"

namespace {

int fmt_to(char *buf, size_t size, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    int n = fmt_core(buf, size, f, ap);
    va_end(ap);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *s = (char *)malloc(size + 1);
    memcpy(s, data, size);
    s[size] = 0;
    zerr_level_set(s);
    zerr_level_parse(s);
    static const char *const convs[] = {"%s", "%1.s", "%3.s", "%5.s", "[%-20.5s]", "%.3s|%d"};
    char small[16], big[4096];
    for (const char *c : convs) {
        fmt_to(small, sizeof(small), c, s, 7);
        fmt_to(big, sizeof(big), c, s, 7);
    }
    // %m of any code the first bytes make: the system's text, the runtime's
    // own one, or the number alone.
    if (size >= 4) {
        int code;
        memcpy(&code, data, 4);
        zerrno_set(code);
        fmt_to(small, sizeof(small), "%m|%s", s);
        fmt_to(big, sizeof(big), "%m", s);
        if (zerrno_get() != code)
            abort();
    }
    free(s);
    return 0;
}
