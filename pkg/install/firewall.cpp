// Copyright Vimo. The installer's firewall steps.
#include "pkg/install/firewall.h"

#include "build_config.h"
#include "pkg/install/step.h"
#include "util/win32/firewall.h"
#include "util/zerr.h"

// The report texts carry "(-1)" where a code would be: the firewall
// operations give no code of their own, and the texts are fixed.
int firewall_allow_program(const char *path)
{
    INetFwProfile *profile = firewall_profile_open();
    if (!profile) {
        zerr(ZM_INSTALL | L_ERR, "can't open firewall profile");
        return 0;
    }
    int rc = 0;
    if (!firewall_app_present(profile, path) &&
        firewall_app_add(profile, path, VIMO_DESCRIPTION)) {
        rc = zerr_perr(ZM_INSTALL, "fw_app_add", 1, L_ERR,
            "can't add %s to firewall rules (%d)", path, -1);
    } else if (firewall_app_is_enabled(profile, path) == 0 &&
        firewall_app_set_enabled(profile, path, 1)) {
        rc = zerr_perr(ZM_INSTALL, "fw_app_enable", 1, L_ERR,
            "can't enable firewall rule %s (%d)", path, -1);
    }
    firewall_profile_close(profile);
    return rc;
}

int firewall_forget_program(const char *path)
{
    INetFwProfile *profile = firewall_profile_open();
    if (!profile) {
        zerr(ZM_INSTALL | L_ERR, "rm: can't open firewall profile");
        return 0;
    }
    int rc = 0;
    if (firewall_app_present(profile, path) && firewall_app_remove(profile, path))
        rc = zerr(ZM_INSTALL | L_ERR, "rm: err rm %s from fw rules (%d)", path, -1);
    firewall_profile_close(profile);
    return rc;
}

int firewall_rule(const char *path, int mode)
{
    // A stale entry (another program at the same path) is replaced; failing
    // to take it out is only logged.
    firewall_forget_program(path);
    if (mode == MODE_UNINSTALL)
        return 0;
    return firewall_allow_program(path);
}
