// Copyright Vimo. Imports WinHTTP at load time, as the installer must not:
// the import check has to name the DLL.
#include <windows.h>
#include <winhttp.h>

int main()
{
    HINTERNET s = WinHttpOpen(L"imports", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
        WINHTTP_NO_PROXY_BYPASS, 0);
    if (s)
        WinHttpCloseHandle(s);
    return 0;
}
