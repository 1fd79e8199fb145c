// Copyright Vimo. Version comparison, the installed version and the OS class.
#include "pkg/install/version.h"

#include <windows.h>
#include <stdio.h>

#include "pkg/install/product.h"
#include "util/str.h"
#include "util/sysinfo.h"

int version_cmp(const char *a, const char *b)
{
    int va[3] = {}, vb[3] = {};
    sscanf(a ? a : "", "%d.%d.%d", &va[0], &va[1], &va[2]);
    sscanf(b ? b : "", "%d.%d.%d", &vb[0], &vb[1], &vb[2]);
    for (int i = 0; i < 3; i++) {
        if (va[i] != vb[i])
            return va[i] - vb[i];
    }
    return 0;
}

// A small direct read: the installed version is needed before anything else
// of the runtime is up.
static char *reg_read_string(const wchar_t *key, const wchar_t *value)
{
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h))
        return nullptr;
    char *out = nullptr;
    DWORD type, size = 0;
    if (!RegQueryValueExW(h, value, nullptr, &type, nullptr, &size) &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // room for a terminator the stored string may lack
        wchar_t *w = (wchar_t *)calloc(size / sizeof(wchar_t) + 2, sizeof(wchar_t));
        if (!RegQueryValueExW(h, value, nullptr, &type, (BYTE *)w, &size))
            out = utf16_to_utf8(w);
        free(w);
    }
    RegCloseKey(h);
    return out;
}

const char *installed_version(void)
{
    static char *version;
    static bool done;
    if (done)
        return version;
    done = true;
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"" PRODUCT_UNINSTALL_KEY, 0, KEY_READ, &h))
        return nullptr;
    RegCloseKey(h);
    version = reg_read_string(L"" PRODUCT_REG_KEY, L"" PRODUCT_REG_VERSION);
    if (version && !*version)
        str_free(&version);
    return version;
}

int os_class(void)
{
    const os_version_t *v = os_version();
    if (v->major > 6 || (v->major == 6 && v->minor > 1))
        return 5;
    if (v->major == 6)
        return v->minor == 1 ? 4 : 3;
    if (v->major == 5)
        return v->minor >= 1 ? 2 : 1;
    return 0;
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
