// Copyright Vimo. The Start-menu shortcut through IShellLinkW and
// IPersistFile.
#include "pkg/install/shortcut.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <stdlib.h>

#include "util/str.h"
#include "util/win32/firewall.h"
#include "util/zerr.h"

// The shell's link object. Defined here rather than taken from libuuid,
// whose one object holds every GUID of the SDK (about 40 KB).
static const CLSID clsid_shell_link = {0x00021401, 0x0000, 0x0000,
    {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Sets one text of the link, converted to UTF-16.
template <class F> static HRESULT link_set(const char *text, F set)
{
    wchar_t *w = utf8_to_utf16(text ? text : "");
    if (!w)
        return E_OUTOFMEMORY;
    HRESULT hr = set(w);
    free(w);
    return hr;
}

int shortcut_create(const char *folder, const char *name, const char *target,
    const char *args, const char *workdir, const char *icon)
{
    IShellLinkW *link = NULL;
    IPersistFile *file = NULL;
    wchar_t *wpath = NULL;
    HRESULT hr;
    int rc = -1;
    if (com_create(clsid_shell_link, __uuidof(IShellLinkW), (void **)&link))
        goto out;
    if (FAILED(hr = link->QueryInterface(__uuidof(IPersistFile), (void **)&file))) {
        file = NULL;
        zerrno_set((int)hr);
        zerr(ZM_INSTALL | L_ERR, "failed query");
        goto out;
    }
    // A text the link refuses would leave a link to somewhere else: give up.
    if (FAILED(hr = link_set(target, [&](const wchar_t *w) { return link->SetPath(w); })) ||
        FAILED(hr = link_set(workdir, [&](const wchar_t *w) {
            return link->SetWorkingDirectory(w);
        })) ||
        (icon && FAILED(hr = link_set(icon, [&](const wchar_t *w) {
            return link->SetIconLocation(w, 0);
        }))) ||
        (args && FAILED(hr = link_set(args, [&](const wchar_t *w) {
            return link->SetArguments(w);
        })))) {
        zerrno_set((int)hr);
        goto out;
    }
    wpath = utf8_to_utf16(sv_fmt("%s\\%s", folder, name));
    hr = wpath ? file->Save(wpath, TRUE) : E_OUTOFMEMORY;
    zerrno_set((int)hr);
    if (FAILED(hr)) {
        zerr(ZM_INSTALL | L_ERR, "failed save %m");
        goto out;
    }
    rc = 0;
out:
    if (rc)
        zerr(ZM_INSTALL | L_ERR, "failed creating shortcut %s\\%s", folder, name);
    free(wpath);
    if (file)
        file->Release();
    if (link)
        link->Release();
    return rc;
}
