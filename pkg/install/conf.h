// Copyright Vimo. The install configuration: what the product's client API
// server tells this run (extra installer options, the engine's and the user
// interface's arguments, the user's browser, the download identifier).
#pragma once

// The argument lists of a configuration; each may be null.
struct conf_lists {
    char **installer; // this run's command-line arguments, then the server's options
    char **svc;
    char **ui;
};
void conf_lists_free(conf_lists *l);

// GET "/client_cgi/win_install_init.json" from the client API server,
// waiting without a limit of its own, and takes the answer apart into *out
// (the installer list from `args`, this run's arguments without the program
// path). Sends "install_conf_success" or "install_conf_fail". 0 when a
// configuration was parsed, else -1; the lists made are kept either way.
int conf_fetch(char *const *args, conf_lists *out);
// The same from a body already received (tests, tools). `len` < 1: no body.
int conf_apply(const char *body, int len, char *const *args, conf_lists *out);

// The browser the configuration names, or null.
const char *conf_browser(void);
void conf_browser_set(const char *name);
// true when no browser is named or `name` is the one (exact comparison).
bool conf_browser_is(const char *name);
// The download identifier of this run, or null: the configuration's, else
// the one an earlier run stored in the registry.
const char *conf_download_id(void);
// Forgets the browser and the download identifier (tests).
void conf_reset(void);
