// Copyright Vimo. The installer's firewall steps: the product's programs in
// the authorised-applications list of the current profile. A profile that
// cannot be opened is logged and counts as success: the firewall never stops
// an installation or an uninstallation.
#pragma once

// Lets `path` through under the product's description, enabling an existing
// entry that is disabled (one whose state cannot be read is left as it is).
// 0, or -1 after the report "fw_app_add" or "fw_app_enable".
int firewall_allow_program(const char *path);
// Takes the entry of `path` out, if there is one. 0 or -1.
int firewall_forget_program(const char *path);
// The "firewall" step for program `path`: any old entry goes, then (outside
// MODE_UNINSTALL) the program is let through. The result of the second part.
int firewall_rule(const char *path, int mode);
