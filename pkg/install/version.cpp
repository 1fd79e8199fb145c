// Copyright Vimo. Version comparison, the installed version and the OS class.
#include "pkg/install/version.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "pkg/install/product.h"
#include "util/str.h"
#include "util/sysinfo.h"
#include "util/win32/reg.h"

// Compares dotted versions numerically and answers, from the registry and the system's version
// numbers, what is installed and which OS class this is. The installed version is cached in
// `version` and `done` until installed_version_forget() clears both.
int version_cmp(const char *a, const char *b)
{
    int va[3] = {}, vb[3] = {};
    sscanf(a ? a : "", "%d.%d.%d", &va[0], &va[1], &va[2]);
    sscanf(b ? b : "", "%d.%d.%d", &vb[0], &vb[1], &vb[2]);
    // The first unequal pair decides: "1.10.0" against "1.9.5" gives 10 - 9 = 1, where a text
    // comparison would put 1.9.5 higher.
    for (int i = 0; i < 3; i++) {
        if (va[i] != vb[i])
            return va[i] - vb[i];
    }
    return 0;
}

namespace {
char *version;
bool done;
} // namespace

// Frees the cached string, so a pointer obtained earlier from installed_version() must no longer
// be used.
void installed_version_forget(void)
{
    str_free(&version);
    done = false;
}

const char *installed_version(void)
{
    if (done)
        return version;
    // Set before the reads, so a failed lookup is remembered too and later calls return null
    // without touching the registry.
    done = true;
    // Only an installation with its uninstall entry counts.
    HKEY h = reg_open(HKEY_LOCAL_MACHINE, PRODUCT_UNINSTALL_KEY, "r");
    if (!h)
        return nullptr;
    reg_close(&h);
    void *data = nullptr;
    DWORD type = REG_NONE;
    if (!reg_query_value(HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, PRODUCT_REG_VERSION,
            &type, &data, nullptr) && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        version = utf16_to_utf8((const wchar_t *)data);
    }
    free(data);
    if (version && !*version)
        str_free(&version);
    return version;
}

int os_class(void)
{
    const os_version_t v = os_version();
    // Version 6.2 and 10.0 both land here; 6.1 falls through to the next test.
    if (v.major > 6 || (v.major == 6 && v.minor > 1))
        return OS_CLASS_LATER;
    if (v.major == 6)
        return v.minor == 1 ? OS_CLASS_7 : OS_CLASS_VISTA;
    if (v.major == 5)
        return v.minor >= 1 ? OS_CLASS_XP : OS_CLASS_2000;
    return OS_CLASS_OLDER;
}

const char *os_string(void)
{
    // The build description's "Win64 ..." with the start event's lower-case "win".
    static char text[80];
    if (!text[0]) {
        fmt(text, sizeof(text), "%s", os_version_text());
        text[0] = 'w';
    }
    return text;
}
