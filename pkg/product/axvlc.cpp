// Copyright Vimo. Stand-in for the ActiveX media plug-in: a DLL that the
// system's regsvr32 can register and unregister. Registration records the
// DLL as the in-process server of one class; it serves no objects.
#include <windows.h>
#include <olectl.h>
#include <wchar.h>

#define AXVLC_CLSID_KEY L"CLSID\\{6E0B6A5C-3D1F-4B8E-9A27-5C41D0F3B9E2}"

// Set on process attach and read by DllRegisterServer: a null module handle there would yield the
// path of the host program, such as regsvr32.exe, instead of this DLL's.
static HMODULE axvlc_module;

extern "C" BOOL WINAPI DllMain(HINSTANCE inst, DWORD reason, void *reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        axvlc_module = inst;
        DisableThreadLibraryCalls(inst);
    }
    return TRUE;
}

// Returns 0 or a Win32 error code, so calls can be chained with ||. A null name writes the key's
// default value.
static LONG axvlc_set(const wchar_t *sub, const wchar_t *name, const wchar_t *value)
{
    HKEY key;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, sub, 0, NULL, 0, KEY_SET_VALUE,
        NULL, &key, NULL);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The size is in bytes and counts the terminator: "abc" is stored as 8 bytes.
    rc = RegSetValueExW(key, name, 0, REG_SZ, (const BYTE *)value,
        (DWORD)((wcslen(value) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc;
}

extern "C" HRESULT WINAPI DllRegisterServer(void)
{
    wchar_t path[MAX_PATH];
    DWORD len = GetModuleFileNameW(axvlc_module, path, MAX_PATH);
    // A path that does not fit comes back cut, with len equal to MAX_PATH; registering it would
    // point COM at a wrong file.
    if (!len || len >= MAX_PATH)
        return SELFREG_E_CLASS;
    if (axvlc_set(AXVLC_CLSID_KEY, NULL, L"Vimo media plug-in") ||
        axvlc_set(AXVLC_CLSID_KEY L"\\InprocServer32", NULL, path) ||
        axvlc_set(AXVLC_CLSID_KEY L"\\InprocServer32", L"ThreadingModel",
            L"Apartment"))
        return SELFREG_E_CLASS;
    return S_OK;
}

extern "C" HRESULT WINAPI DllUnregisterServer(void)
{
    LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, AXVLC_CLSID_KEY);
    // A key that is already gone counts as success, so unregistering twice works.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void **out)
{
    if (out)
        *out = NULL;
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT WINAPI DllCanUnloadNow(void)
{
    return S_OK;
}
