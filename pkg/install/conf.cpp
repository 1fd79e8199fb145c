// Copyright Vimo. The install configuration.
#include "pkg/install/conf.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include <yajl/yajl_tree.h>

#include "build_config.h"
#include "pkg/install/event.h"
#include "pkg/install/options.h"
#include "pkg/install/product.h"
#include "util/str.h"
#include "util/sys.h"
#include "util/wget.h"
#include "util/win32/reg.h"
#include "util/zerr.h"

namespace {

// How long the configuration fetch waits; a request still open then is
// aborted and given at most a second more to end. Nothing is on the screen
// yet while it runs, so it must end
// before a user who started the installer takes it for dead: about 10 s is
// as long as people keep their attention on a task that shows nothing. It is
// still room for a slow network: the request is a few round trips of well
// under a second each even on a poor mobile link, plus a lost connection
// attempt (Windows tries again after 3 s) or a lost name query (after 1 s
// and 2 s). A fetch that has not ended by then counts as a failed download
// and the run goes on with its command line alone.
const int CONF_DEADLINE_MS = 10000;

char *browser;
char *download_id;

void conf_fail(const char *err)
{
    install_event("install_conf_fail", sv_fmt("{\"err\": \"%s\"}", err));
}

// " " + `text`, split into words; -1 (with the event) when it cannot be.
int words_of(char ***out, const char *key, const char *prefix, const char *text)
{
    char *line = nullptr;
    str_fmt(&line, "%s %s", prefix ? prefix : "", text);
    int rc = cmdline_split(out, line, 0);
    str_free(&line);
    if (rc < 0) {
        lines_free(out);
        install_event("install_conf_fail", sv_fmt("{\"err\": \"%s shell_to_argv failed\"}", key));
        return -1;
    }
    return 0;
}

const char *string_at(yajl_val root, const char *a, const char *b)
{
    const char *path[] = {a, b, nullptr};
    return YAJL_GET_STRING(yajl_tree_get(root, path, yajl_t_string));
}

} // namespace

void conf_lists_free(conf_lists *l)
{
    lines_free(&l->installer);
    lines_free(&l->svc);
    lines_free(&l->ui);
}

int conf_apply(const char *body, int len, char *const *args, conf_lists *out)
{
    if (!body || len < 1 || !*body) {
        conf_fail("download failed");
        return -1;
    }
    char err[1024];
    yajl_val root = yajl_tree_parse(body, err, sizeof(err));
    if (!root) {
        conf_fail("yajl parsing failed");
        return -1;
    }
    // The body goes out as it came: the report server reads it that way.
    install_event("install_conf_success", sv_fmt("{\"conf\": \"%s\"}", body));
    zerr(ZM_INSTALL | L_NOTICE, "received install configuration\n%s", body);
    const char *params_path[] = {"params", nullptr};
    if (YAJL_IS_OBJECT(yajl_tree_get(root, params_path, yajl_t_object))) {
        if (const char *s = string_at(root, "params", "installer")) {
            // This run's own arguments come first, quoted so that splitting
            // gives each back as it was.
            char *joined = nullptr, *q = nullptr;
            str_cpy(&joined, "");
            for (char *const *a = args; a && *a; a++)
                str_catfmt(&joined, "%s%s", a == args ? "" : " ", quote_sh(&q, *a));
            words_of(&out->installer, "installer", joined, s);
            str_free(&joined);
            str_free(&q);
        }
        if (const char *s = string_at(root, "params", "svc"))
            words_of(&out->svc, "svc", nullptr, s);
        if (const char *s = string_at(root, "params", "ui"))
            words_of(&out->ui, "ui", nullptr, s);
    }
    if (const char *s = string_at(root, "browser", "browser"))
        conf_browser_set(s);
    else
        zerr(ZM_INSTALL | L_NOTICE, "No browser info found");
    const char *dl_path[] = {"track_download_id", nullptr};
    if (const char *s = YAJL_GET_STRING(yajl_tree_get(root, dl_path, yajl_t_string))) {
        str_cpy(&download_id, s);
        if (!settings.plugin_name)
            reg_set_str(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, PRODUCT_REG_DOWNLOAD_ID, s);
    } else {
        reg_query_str(&download_id, HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY,
            PRODUCT_REG_DOWNLOAD_ID);
    }
    yajl_tree_free(root);
    return 0;
}

int conf_fetch(char *const *args, conf_lists *out)
{
    wget_response *r = nullptr;
    wget_opts opts = {CONF_DEADLINE_MS};
    wget("http://" VIMO_API_HOST "/client_cgi/win_install_init.json", &opts, &r);
    // Part of an answer (cut off by the deadline or the network) is no
    // configuration either.
    bool whole = r && r->complete;
    int rv = conf_apply(whole ? r->body : nullptr, whole ? r->body_len : 0, args, out);
    if (rv < 0 && !download_id) {
        // No configuration: the identifier an earlier run kept.
        reg_query_str(&download_id, HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY,
            PRODUCT_REG_DOWNLOAD_ID);
    }
    wget_response_free(&r);
    return rv;
}

const char *conf_browser(void)
{
    return browser;
}

void conf_browser_set(const char *name)
{
    str_cpy(&browser, name);
}

bool conf_browser_is(const char *name)
{
    return !browser || !strcmp(browser, name);
}

const char *conf_download_id(void)
{
    return download_id && *download_id ? download_id : nullptr;
}

void conf_reset(void)
{
    str_free(&browser);
    str_free(&download_id);
}
