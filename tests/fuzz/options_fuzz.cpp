// Copyright Vimo. Fuzz target: the option parser over words split from the
// input, once as the command line and once as the install configuration's
// list (the first word trusted, the rest from the server).
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "pkg/install/options.h"
#include "util/cmdline.h"
#include "util/str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    text = text.c_str();
    char **words = nullptr;
    if (cmdline_split(&words, text.c_str(), 0) || !words)
        return 0;
    run_settings s = {};
    settings_reset(&s);
    options_parse(&s, words);
    settings_reset(&s);
    options_parse_conf(&s, words, 1);
    for (char **f : {&s.brand_name, &s.brand_url, &s.brand_publisher, &s.log_path,
             &s.plugin_name, &s.bext_install_arg})
        str_free(f);
    lines_free(&words);
    return 0;
}
