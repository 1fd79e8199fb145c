// Copyright Vimo. The run settings: option values and run state of this
// process, written while the command line is parsed and read everywhere after.
#pragma once

struct run_settings {
    // Options. Strings are owned (malloc'ed); null means none.
    bool chrome_inline, firefox_inline, media_plugin;
    char *brand_name, *brand_url, *brand_publisher;
    bool post_non_silent, no_updater, no_svc, force_svc_reinstall;
    bool force_install_unfinished, remote, silent, agree, uninstall;
    char *log_path;
    bool extract;
    bool ui_running, svc_running, updater_running;
    bool updater_no_restart, updater_only_restart, force_kill, old_ver;
    bool chrome_reg, firefox_reg, no_analytics, force_analytics;
    char *plugin_name, *bext_install_arg;
    bool no_rmt_conf;
    // Run state.
    bool start_product, run_on_start;
    volatile long cancelled; // written by the window thread
    int exit_override;       // 100 after refusing an older version
};

extern run_settings settings;

#define SETUP_USAGE "usage: setup.exe [OPTIONS]\n"

// Resets *s to the defaults (freeing its strings).
void settings_reset(run_settings *s);
// Applies the options in `args` (null-terminated, without the program path).
// 0, or -1 on a usage error (unknown option, stray argument, missing value,
// anything after "--"). Settings already made stay unless an option changes
// them again.
int options_parse(run_settings *s, char *const *args);
// The same for the installer list of the install configuration: args[0] to
// args[trusted - 1] come from the command line, the rest from the server.
// An option that may only come from the command line (a path, the run mode,
// a value for another program's command line) is logged at ERROR with its
// name and skipped when it comes from the server; the rest applies.
int options_parse_conf(run_settings *s, char *const *args, int trusted);
