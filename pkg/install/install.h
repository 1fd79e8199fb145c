// Copyright Vimo. The install/upgrade and uninstall sequences.
#pragma once

// The install or upgrade sequence with the install configuration's
// user-interface and service argument lists (may be null). 0 or -1.
int install_run(char *const *ui_args, char *const *svc_args);
// The uninstall sequence: 0 once past the confirmation, -1 before.
int uninstall_run(void);
// The engine's service action for MODE_INSTALL, MODE_UPGRADE or
// MODE_UNINSTALL (the "svc" step).
int svc_action(int mode);
// Extracts the archive member "vimo_svc.exe" into the app dir as `name`.
int extract_engine_as(const char *name);
// The firewall rule for program path `program` (MODE_UNINSTALL: removal only).
int firewall_rule(const char *program, int mode);
// The browser name of the install configuration, or null.
extern char *install_browser;
