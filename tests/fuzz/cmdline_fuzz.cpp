// Copyright Vimo. Fuzz target: the command-text splitter and parser, and the
// round trip the installer relies on for its own arguments: every word the
// splitter gives, quoted as a shell word and split again, comes back as it
// was (the install configuration's second option pass depends on it).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "util/cmdline.h"
#include "util/str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    text = text.c_str(); // up to the first NUL, as the callers see it
    char **words = nullptr, **back = nullptr, **env = nullptr, **argv = nullptr,
        **redir = nullptr;
    cmdline_split(&words, text.c_str(), 1);
    cmdline_parse(text.c_str(), &env, &argv, &redir);
    if (!cmdline_split(&words, text.c_str(), 0)) {
        char *joined = nullptr, *q = nullptr;
        str_cpy(&joined, "");
        for (char **w = words; w && *w; w++)
            str_catfmt(&joined, "%s%s", w == words ? "" : " ", quote_sh(&q, *w));
        if (cmdline_split(&back, joined, 0))
            abort();
        int i = 0;
        for (; words && words[i]; i++) {
            if (!back || !back[i] || strcmp(words[i], back[i]))
                abort();
        }
        if (back && back[i])
            abort();
        quote_cmd(&q, text.c_str());
        quote_http_token(&q, text.c_str());
        str_free(&joined);
        str_free(&q);
    }
    lines_free(&words);
    lines_free(&back);
    lines_free(&env);
    lines_free(&argv);
    lines_free(&redir);
    return 0;
}
