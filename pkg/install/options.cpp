// Copyright Vimo. Command-line options of setup.exe.
#include "pkg/install/options.h"

#include <stdlib.h>
#include <string.h>

#include "build_config.h"
#include "pkg/install/product.h"
#include "util/str.h"
#include "util/zerr.h"

// Filled with the defaults by settings_reset() at start-up.
run_settings settings;

void settings_reset(run_settings *s)
{
    str_free(&s->brand_name);
    str_free(&s->brand_url);
    str_free(&s->brand_publisher);
    str_free(&s->log_path);
    str_free(&s->plugin_name);
    str_free(&s->bext_install_arg);
    *s = run_settings();
    s->chrome_inline = s->firefox_inline = s->media_plugin = true;
    str_cpy(&s->brand_name, "Vimo\xe2\x84\xa2 " PRODUCT_VERSION " - Clear Web");
    str_cpy(&s->brand_url, "https://" VIMO_SITE_HOST "/");
    str_cpy(&s->brand_publisher, VIMO_PUBLISHER);
}

namespace {

typedef void (*option_fn)(run_settings *s, const char *value);

// Where an option may come from: anywhere, or only from the command line.
// The install configuration arrives over plain HTTP, so it may not name a
// file or directory, choose the run mode, or hand a value to another
// program's command line.
enum { ANY = 0, CMDLINE_ONLY = 1 };

struct option_def {
    const char *name;
    bool takes_value;
    option_fn apply;
    int from = ANY;
};

void no_inline(run_settings *s)
{
    s->chrome_inline = s->firefox_inline = false;
}

// Compared in this order; the first exact match applies. "--" is handled by
// the parser itself.
const option_def options[] = {
    {"--updater", false, [](run_settings *s, const char *) {
        s->remote = s->silent = s->no_updater = true;
        no_inline(s);
    }, CMDLINE_ONLY},
    {"--silent", false, [](run_settings *s, const char *) {
        s->silent = s->agree = true;
        no_inline(s);
    }},
    {"--post-non-silent", false, [](run_settings *s, const char *) { s->post_non_silent = true; }},
    {"--brand-name", true, [](run_settings *s, const char *v) { str_cpy(&s->brand_name, v); }},
    {"--brand-url", true, [](run_settings *s, const char *v) { str_cpy(&s->brand_url, v); }},
    {"--brand-publisher", true, [](run_settings *s, const char *v) { str_cpy(&s->brand_publisher, v); }},
    {"--no-updater", false, [](run_settings *s, const char *) { s->no_updater = true; }},
    {"--no-svc", false, [](run_settings *s, const char *) { s->no_svc = true; }},
    {"--force-svc-reinstall", false, [](run_settings *s, const char *) { s->force_svc_reinstall = true; }},
    {"--force-install-unfinished", false, [](run_settings *s, const char *) {
        s->force_install_unfinished = true;
    }},
    {"--remote-install", false, [](run_settings *s, const char *) {
        s->remote = s->silent = s->no_analytics = true;
    }, CMDLINE_ONLY},
    {"--remote-remove", false, [](run_settings *s, const char *) {
        s->remote = s->silent = s->uninstall = s->no_analytics = true;
    }, CMDLINE_ONLY},
    {"--log", true, [](run_settings *s, const char *v) { str_cpy(&s->log_path, v); }, CMDLINE_ONLY},
    {"--remove-vimo", false, [](run_settings *s, const char *) { s->uninstall = true; }, CMDLINE_ONLY},
    {"--remove-unlinked", true, [](run_settings *, const char *) {}},
    {"--extract", false, [](run_settings *s, const char *) { s->extract = true; }, CMDLINE_ONLY},
    {"-v", false, [](run_settings *, const char *) { zerr_level_set("DEBUG"); }},
    {"--ui-running", false, [](run_settings *s, const char *) { s->ui_running = true; }},
    {"--svc-running", false, [](run_settings *s, const char *) { s->svc_running = true; }},
    {"--updater-running", false, [](run_settings *s, const char *) { s->updater_running = true; }},
    {"--updater-no-restart", false, [](run_settings *s, const char *) { s->updater_no_restart = true; }},
    {"--updater-only-restart", false, [](run_settings *s, const char *) { s->updater_only_restart = true; }},
    {"--force-kill", false, [](run_settings *s, const char *) { s->force_kill = true; }},
    {"--old-ver", false, [](run_settings *s, const char *) { s->old_ver = true; }},
    {"--bext-chrome-inline", false, [](run_settings *s, const char *) { s->chrome_inline = true; }},
    {"--bext-ff-inline", false, [](run_settings *s, const char *) { s->firefox_inline = true; }},
    {"--bext-chrome-reg", false, [](run_settings *s, const char *) {
        s->chrome_reg = true;
        s->chrome_inline = false;
    }},
    {"--bext-ff-reg", false, [](run_settings *s, const char *) {
        s->firefox_reg = true;
        s->firefox_inline = false;
    }},
    {"--no-ext-install", false, [](run_settings *s, const char *) { no_inline(s); }},
    // Kept for compatibility with the product's other programs, which may
    // still pass it.
    {"--imesh", false, [](run_settings *s, const char *) {
        s->firefox_reg = s->chrome_reg = s->silent = true;
        no_inline(s);
    }},
    {"--no-analytics", false, [](run_settings *s, const char *) { s->no_analytics = true; }},
    {"--force-analytics", false, [](run_settings *s, const char *) { s->force_analytics = true; }},
    // Kept for compatibility with the product's other programs: accepted, no effect.
    {"--no-sign", false, [](run_settings *, const char *) {}},
    {"--agree", false, [](run_settings *s, const char *) { s->agree = true; }},
    {"--activex-vlc", false, [](run_settings *s, const char *) { s->media_plugin = true; }},
    {"--plugin", true, [](run_settings *s, const char *v) {
        str_cpy(&s->plugin_name, v);
        s->no_updater = s->no_svc = s->no_analytics = true;
        no_inline(s);
        s->firefox_reg = s->chrome_reg = false;
    }, CMDLINE_ONLY},
    {"--bext-install-arg", true, [](run_settings *s, const char *v) { str_cpy(&s->bext_install_arg, v); }, CMDLINE_ONLY},
    {"--no-rmt-conf", false, [](run_settings *s, const char *) { s->no_rmt_conf = true; }},
};

} // namespace

int options_parse(run_settings *s, char *const *args)
{
    return options_parse_conf(s, args, -1);
}

int options_parse_conf(run_settings *s, char *const *args, int trusted)
{
    int rv = 0;
    for (char *const *a = args; *a; a++) {
        if ((*a)[0] != '-') {
            rv = -1;
            break;
        }
        if (!strcmp(*a, "--")) {
            // "--" must be the last argument.
            if (a[1])
                rv = -1;
            break;
        }
        const option_def *o = nullptr;
        for (const option_def &d : options) {
            if (!strcmp(*a, d.name)) {
                o = &d;
                break;
            }
        }
        if (!o || (o->takes_value && !a[1])) {
            rv = -1;
            break;
        }
        if (trusted >= 0 && a - args >= trusted && o->from == CMDLINE_ONLY)
            zerr(ZM_INSTALL | L_ERR, "option %s of the install configuration refused", o->name);
        else
            o->apply(s, o->takes_value ? a[1] : nullptr);
        if (o->takes_value)
            a++;
    }
    if (s->force_analytics)
        s->no_analytics = false;
    return rv;
}
