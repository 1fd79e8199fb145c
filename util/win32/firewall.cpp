// Copyright Vimo. COM set-up per thread and the Windows Firewall's
// authorised-applications list (the INetFwMgr family of objects).
#include "util/win32/firewall.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <netfw.h>
#include <stdlib.h>

#include "util/file.h"
#include "util/str.h"
#include "util/sysinfo.h"
#include "util/thread.h"
#include "util/win32/compat_sys.h"
#include "util/win32/dll.h"
#include "util/zerr.h"

// The header declares these without defining them and the import libraries
// do not carry them; values as published for the firewall objects.
static const CLSID clsid_fw_mgr = {0x304ce942, 0x6e39, 0x40d8,
    {0x94, 0x3a, 0xb9, 0x13, 0xc4, 0x0c, 0x9c, 0xd4}};
static const CLSID clsid_fw_app = {0xec9846b3, 0x2762, 0x4a6b,
    {0xa2, 0x14, 0x6a, 0xcb, 0x60, 0x34, 0x62, 0xd2}};
static const IID iid_fw_mgr = {0xf7898af5, 0xcac4, 0x4632,
    {0xa2, 0xec, 0xda, 0x06, 0xe5, 0x11, 0x1a, 0xf2}};
static const IID iid_fw_app = {0xb5e64ffa, 0xc2c5, 0x444e,
    {0xa3, 0x01, 0xfb, 0x5e, 0x00, 0x01, 0x80, 0x50}};

#define FW ZM_UTIL_WIN32_FIREWALL

static void com_thread_hook(void *arg)
{
    // Both the thread-end and the process-exit notice land here, balancing the one CoInitializeEx
    // made at the thread's start.
    if ((intptr_t)arg != THREAD_HOOK_START) {
        CoUninitialize();
        return;
    }
    HRESULT hr = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // S_FALSE is fatal too, not just the failure codes: it means COM was already initialised on
    // this thread before the hook ran.
    if (hr != S_OK)
        zexit(ZM_UTIL_WIN32, "CoInitializeEx failed: %d", (int)hr);
}

// The hook must be registered once only. A second copy would get S_FALSE from CoInitializeEx on
// the same thread and end the program.
void com_init(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    // The main thread ends without a thread-detach notice: its COM goes down
    // with the process-exit hooks instead.
    thread_hook_add(THREAD_HOOK_START | THREAD_HOOK_END | THREAD_HOOK_EXIT,
        com_thread_hook, NULL);
}

int com_create(const GUID &clsid, const GUID &iid, void **out)
{
    *out = NULL;
    HRESULT hr = CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, iid, out);
    if (FAILED(hr)) {
        *out = NULL;
        // The result code goes into the error slot unchanged, so callers compare zerrno_get() with
        // HRESULT values such as REGDB_E_CLASSNOTREG.
        zerrno_set((int)hr);
        return zerr(ZM_UTIL_WIN32 | L_ERR, "CoCreateInstance failed: %x", (unsigned)hr);
    }
    return 0;
}

// Drops one reference and nulls the caller's pointer. A null pointer is accepted, so the clean-up
// labels can release everything whether or not it was obtained.
template <class T> static void release(T **p)
{
    if (*p)
        (*p)->Release();
    *p = NULL;
}

// The firewall's key for a program: its path in backslash form, as a BSTR.
static BSTR path_key(const char *path)
{
    // The slashes are changed in place, so this works on a copy and leaves the caller's string
    // alone. C:/a/b.exe becomes C:\a\b.exe.
    char *s = NULL;
    str_cpy(&s, path);
    path_to_backslash(s);
    wchar_t *w = utf8_to_utf16(s ? s : "");
    // SysAllocString copies the text, so the wide buffer can be freed at once. The result is null
    // when the conversion or the allocation fails; otherwise the caller frees it with
    // SysFreeString.
    BSTR b = w ? SysAllocString(w) : NULL;
    free(w);
    str_free(&s);
    return b;
}

// Unlike path_key, leaves slashes as they are, for text that is only displayed. Null text gives an
// empty string, and the caller frees the result.
static BSTR text_bstr(const char *text)
{
    wchar_t *w = utf8_to_utf16(text ? text : "");
    BSTR b = w ? SysAllocString(w) : NULL;
    free(w);
    return b;
}

// Walks from the manager to the local policy to its current profile. The calling thread needs COM
// initialised first, which com_init arranges. Only the profile's reference is handed to the
// caller.
INetFwProfile *firewall_profile_open(void)
{
    INetFwMgr *mgr = NULL;
    INetFwPolicy *policy = NULL;
    INetFwProfile *profile = NULL;
    HRESULT hr;
    if (com_create(clsid_fw_mgr, iid_fw_mgr, (void **)&mgr))
        return NULL;
    if (FAILED(hr = mgr->get_LocalPolicy(&policy))) {
        // Reset after a failed call so that the shared clean-up at the end does not release a
        // pointer the call may have left undefined.
        policy = NULL;
        zerrno_set((int)hr);
        zerr(FW | L_ERR, "fw open prof: Cant get policy");
        goto out;
    }
    if (FAILED(hr = policy->get_CurrentProfile(&profile))) {
        profile = NULL;
        zerrno_set((int)hr);
        zerr(FW | L_ERR, "fw open prof: Cant get profile");
    }
out:
    release(&policy);
    release(&mgr);
    return profile;
}

// Works on its own copy of the pointer, so the caller's variable still holds the old address and
// must not be used again.
void firewall_profile_close(INetFwProfile *profile)
{
    release(&profile);
}

// Null covers both a missing entry and an unreadable list. Only the second is logged, but both
// leave the result code in the error slot.
INetFwAuthorizedApplication *firewall_app_find(INetFwProfile *profile, const char *path)
{
    INetFwAuthorizedApplications *apps = NULL;
    INetFwAuthorizedApplication *app = NULL;
    HRESULT hr = profile->get_AuthorizedApplications(&apps);
    if (FAILED(hr)) {
        zerrno_set((int)hr);
        zerr(FW | L_ERR, "fw get_app: Failed get_AuthorizedApplications()");
        return NULL;
    }
    BSTR key = path_key(path);
    // A missing entry is an ordinary answer here, so it is not logged.
    if (FAILED(hr = apps->Item(key, &app))) {
        app = NULL;
        zerrno_set((int)hr);
    }
    SysFreeString(key);
    release(&apps);
    return app;
}

// Answers 0 for an unreadable list as well, since it sees only the null from firewall_app_find. It
// releases the entry it found, so the caller owns nothing.
int firewall_app_present(INetFwProfile *profile, const char *path)
{
    INetFwAuthorizedApplication *app = firewall_app_find(profile, path);
    if (!app)
        return 0;
    release(&app);
    return 1;
}

int firewall_app_is_enabled(INetFwProfile *profile, const char *path)
{
    INetFwAuthorizedApplication *app = firewall_app_find(profile, path);
    if (!app)
        return zerr(FW | L_ERR, "fw is app ena: Failes get_app");
    VARIANT_BOOL on = VARIANT_FALSE;
    HRESULT hr = app->get_Enabled(&on);
    release(&app);
    if (FAILED(hr)) {
        zerrno_set((int)hr);
        return zerr(FW | L_ERR, "fw is app ena: Failed app->get_Enabled()");
    }
    // VARIANT_TRUE is -1, so the value is mapped to 1 or 0 to keep it apart from the -1 that
    // reports an error.
    return on == VARIANT_TRUE ? 1 : 0;
}

int firewall_app_set_enabled(INetFwProfile *profile, const char *path, int enabled)
{
    INetFwAuthorizedApplication *app = firewall_app_find(profile, path);
    if (!app)
        return zerr(FW | L_ERR, "fw app ena: Failes get_app");
    // COM's true is -1 rather than 1, so any nonzero argument is mapped to it: 5 is sent as
    // VARIANT_TRUE.
    HRESULT hr = app->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE);
    release(&app);
    if (FAILED(hr)) {
        zerrno_set((int)hr);
        return zerr(FW | L_ERR, "fw app ena: Failed app->put_Enabled()");
    }
    return 0;
}

int firewall_app_add(INetFwProfile *profile, const char *path, const char *name)
{
    if (firewall_app_present(profile, path))
        return 0;
    // Everything the clean-up frees is declared and nulled before the first goto, because C++ does
    // not let a jump skip an initialisation.
    INetFwAuthorizedApplication *app = NULL;
    INetFwAuthorizedApplications *apps = NULL;
    BSTR image = NULL, title = NULL;
    HRESULT hr;
    // Stays -1 until the last step has succeeded, so each early jump to the clean-up reports
    // failure.
    int rc = -1;
    if (com_create(clsid_fw_app, iid_fw_app, (void **)&app)) {
        zerr(FW | L_ERR, "fw app add: Cant create instnc");
        goto out;
    }
    image = path_key(path);
    if (FAILED(hr = app->put_ProcessImageFileName(image))) {
        zerrno_set((int)hr);
        zerr(FW | L_ERR, "fw app add: Failed app->put_ProcessImageFileName");
        goto out;
    }
    // The entry object is filled in completely before it is handed to the list. Its enabled state
    // is not set here and keeps the object's default.
    title = text_bstr(name);
    if (FAILED(hr = app->put_Name(title))) {
        zerrno_set((int)hr);
        zerr(FW | L_ERR, "fw app add: Failed app->put_Name");
        goto out;
    }
    if (FAILED(hr = profile->get_AuthorizedApplications(&apps))) {
        apps = NULL;
        zerrno_set((int)hr);
        zerr(FW | L_ERR, "fw app add: Failed get_AuthorizedApplications()");
        goto out;
    }
    if (FAILED(hr = apps->Add(app))) {
        zerrno_set((int)hr);
        zerr(FW | L_ERR, "fw app add: Failed apps->Add");
        goto out;
    }
    rc = 0;
out:
    // SysFreeString accepts null, so a jump made before either string existed is fine.
    SysFreeString(title);
    SysFreeString(image);
    release(&apps);
    release(&app);
    return rc;
}

// Makes no presence check first: what a missing entry gives is whatever the list's Remove answers.
int firewall_app_remove(INetFwProfile *profile, const char *path)
{
    INetFwAuthorizedApplications *apps = NULL;
    HRESULT hr = profile->get_AuthorizedApplications(&apps);
    if (FAILED(hr)) {
        zerrno_set((int)hr);
        return zerr(FW | L_ERR, "fw app rmv: Failed get_AuthorizedApplications()");
    }
    zerr(FW | L_NOTICE, "fw apps->Remove start");
    BSTR key = path_key(path);
    hr = apps->Remove(key);
    // The key and the list are let go before the result is tested, so success and failure share
    // one clean-up.
    SysFreeString(key);
    release(&apps);
    if (FAILED(hr)) {
        zerrno_set((int)hr);
        return zerr(FW | L_ERR, "fw apps->Remove failed");
    }
    zerr(FW | L_NOTICE, "fw apps->Remove succeeded");
    return 0;
}

void *firewall_netiso_enum_app_containers;
void *firewall_netiso_free_app_containers;
void *firewall_netiso_get_app_container_config;
void *firewall_netiso_set_app_container_config;
void *firewall_netiso_register_for_app_container_changes;
void *firewall_netiso_unregister_for_app_container_changes;
// Starts at 1 so that the functions count as unavailable until a load has found them all.
int firewall_netiso_missing = 1;

void firewall_netiso_load(void)
{
    static const struct {
        compat_sys_id id;
        void **addr;
    } funcs[] = {
        {COMPAT_NetworkIsolationEnumAppContainers, &firewall_netiso_enum_app_containers},
        {COMPAT_NetworkIsolationFreeAppContainers, &firewall_netiso_free_app_containers},
        {COMPAT_NetworkIsolationGetAppContainerConfig,
            &firewall_netiso_get_app_container_config},
        {COMPAT_NetworkIsolationSetAppContainerConfig,
            &firewall_netiso_set_app_container_config},
        {COMPAT_NetworkIsolationRegisterForAppContainerChanges,
            &firewall_netiso_register_for_app_container_changes},
        {COMPAT_NetworkIsolationUnregisterForAppContainerChanges,
            &firewall_netiso_unregister_for_app_container_changes},
    };
    // Collected locally and published after the loop. One missing function does not stop the
    // others from being looked up, and mode 0 logs each one that is absent.
    int missing = 0;
    for (const auto &f : funcs) {
        *f.addr = dll_sys(f.id, 0);
        if (!*f.addr)
            missing = 1;
    }
    firewall_netiso_missing = missing;
}

void firewall_netiso_resolve(void)
{
    const os_version_t v = os_version();
    // The minor number matters only for major 6: 6.1 is skipped, 6.2 passes, and 10.0 passes on
    // its major number alone. When skipped, the pointers and the flag keep their earlier values.
    if (v.major > 6 || (v.major == 6 && v.minor >= 2))
        firewall_netiso_load();
}
