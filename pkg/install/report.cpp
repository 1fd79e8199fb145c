// Copyright Vimo. The installer's plain-text reports.
#include "pkg/install/report.h"

#include "util/perr.h"
#include "util/wget.h"
#include "util/zerr.h"

int report_install_failed(const char *dir, int dump)
{
    return report_write(ZM_INSTALL, dir, "install_failed", "install failed report", 1, dump);
}

int report_uninstall(const char *dir)
{
    int rv = report_write(ZM_INSTALL, dir, "uninstall", "uninstall report", 0, 0);
    // The requests already sent (the step events, the client identifiers)
    // get up to 2 s to leave before the removal begins; no longer than they
    // need.
    wget_wait_idle(REPORT_UNINSTALL_WAIT_MS);
    return rv;
}
