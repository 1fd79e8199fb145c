// Copyright Vimo. The LAN connection's proxy settings: the product points
// them at its own automatic configuration address while it runs, and the
// installer puts them back to direct access when the product is gone.
#include "pkg/install/proxy.h"

#include <windows.h>
#include <wininet.h>
#include <stdlib.h>
#include <string.h>

#include "util/str.h"
#include "util/zerr.h"

namespace {

const char *const PAC_MARK = "/wpad.pac?stamp=";

int proxy_autoconfig_url(char **out)
{
    INTERNET_PER_CONN_OPTIONW opt = {};
    opt.dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr; // the LAN connection
    list.dwOptionCount = 1;
    list.pOptions = &opt;
    DWORD size = sizeof(list);
    str_cpy(out, "");
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
        zerrno_sys();
        return zerr(ZM_INSTALL | L_WARN, "InternetQueryOption(AUTOCONFIG_URL) failed: %m");
    }
    if (opt.Value.pszValue) {
        char *url = utf16_to_utf8(opt.Value.pszValue);
        str_cpy(out, url);
        free(url);
        GlobalFree(opt.Value.pszValue);
    }
    return 0;
}

} // namespace

bool proxy_autoconfig_is_ours(void)
{
    char *url = nullptr;
    bool ours = !proxy_autoconfig_url(&url) && strstr(url, PAC_MARK);
    str_free(&url);
    return ours;
}

int proxy_reset(void)
{
    INTERNET_PER_CONN_OPTIONW opts[3] = {};
    opts[0].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    opts[0].Value.pszValue = (wchar_t *)L"";
    opts[1].dwOption = INTERNET_PER_CONN_FLAGS;
    opts[1].Value.dwValue = PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT;
    opts[2].dwOption = INTERNET_PER_CONN_AUTODISCOVERY_FLAGS;
    opts[2].Value.dwValue = AUTO_PROXY_FLAG_CACHE_INIT_RUN;
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;
    list.dwOptionCount = 3;
    list.pOptions = opts;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list,
        sizeof(list))) {
        zerrno_sys();
        return zerr(ZM_INSTALL | L_ERR, "InternetSetOption(PER_CONNECTION_OPTION) failed: %m");
    }
    // Tell running programs to read the settings again; nothing to do when
    // they do not listen.
    InternetSetOptionW(nullptr, INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    if (zerr_enabled(ZM_INSTALL | L_INFO)) {
        char *url = nullptr;
        proxy_autoconfig_url(&url);
        zerr(ZM_INSTALL | L_INFO, "pac_url set %s", url);
        str_free(&url);
    }
    return 0;
}
