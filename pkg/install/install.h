// Copyright Vimo. The install/upgrade and uninstall sequences.
#pragma once
#include <stddef.h>

struct step_def;

// The install or upgrade sequence with the install configuration's
// user-interface and service argument lists (may be null). 0 or -1.
int install_run(char *const *ui_args, char *const *svc_args);
// The uninstall sequence: 0 once past the confirmation, -1 before.
int uninstall_run(void);
// The steps of the top level before the main body, of the install (and
// upgrade) or of the uninstall, with their count in *n.
const step_def *install_top_level(bool uninstall, size_t *n);
