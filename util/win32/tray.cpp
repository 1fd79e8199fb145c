// Copyright Vimo. The sweep of the taskbar notification area.
#include "util/win32/tray.h"

#include <windows.h>

// Descends from the taskbar window one class at a time to the notification toolbar, then sends
// mouse moves in a 4-pixel grid.
void tray_refresh(void)
{
    HWND w = FindWindowW(L"Shell_TrayWnd", NULL);
    const wchar_t *const inner[] = {L"TrayNotifyWnd", L"SysPager", L"ToolbarWindow32"};
    for (const wchar_t *cls : inner) {
        if (!w)
            return;
        w = FindWindowExW(w, NULL, cls, NULL);
    }
    if (!w)
        return;
    UpdateWindow(w);
    RECT r;
    if (!GetClientRect(w, &r))
        return;
    // A width of 10 gives columns 0, 4 and 8.
    for (LONG x = 0; x < r.right; x += 4) {
        for (LONG y = 0; y < r.bottom; y += 4)
            SendMessageW(w, WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
    }
}
