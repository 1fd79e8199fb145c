// Copyright Vimo. Error reports.
#include "util/perr.h"

#include <windows.h>
#include <stdarg.h>

#include "util/zerr.h"

int perr(int module_flags, const char *id, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The report request to the report server and the report file join the
    // line here once the error-report module is part of the build.
    zerr_perr(module_flags, id, 1, L_ERR, "%v", fmt, &ap);
    va_end(ap);
    return -1;
}

static int report_missing(const char *dir, const char *name)
{
    return zerr(ZM_INSTALL | L_NOTICE, "%s report not written to %s: report files are not "
        "part of this build", name, dir);
}

int report_install_failed(const char *dir, int dump)
{
    (void)dump;
    return report_missing(dir, "install_failed");
}

int report_uninstall(const char *dir)
{
    report_missing(dir, "uninstall");
    Sleep(2000);
    return -1;
}
