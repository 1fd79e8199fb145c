// Copyright Vimo. Tests of the notification-area sweep against a window tree
// of the test's own.
#include "util/win32/tray.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

namespace {

// A stand-in taskbar: Shell_TrayWnd > TrayNotifyWnd > SysPager > ToolbarWindow32,
// each recording the mouse moves it is sent. Real windows need a desktop: a
// session without one (Wine without a display) skips the tree tests.
struct move_t {
    int level;
    LPARAM pos;
    bool operator==(const move_t &o) const { return level == o.level && pos == o.pos; }
};
std::vector<move_t> moves;
const wchar_t *const tray_classes[] = {L"Shell_TrayWnd", L"TrayNotifyWnd", L"SysPager",
    L"ToolbarWindow32"};

LRESULT CALLBACK tray_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_MOUSEMOVE)
        moves.push_back({(int)GetWindowLongPtrW(w, GWLP_USERDATA), lp});
    return DefWindowProcW(w, msg, wp, lp);
}

// The first `levels` windows of the tree, the toolbar's client area 10 x 9;
// null when the session cannot make windows.
HWND tray_tree(int levels)
{
    HINSTANCE inst = GetModuleHandleW(NULL);
    HWND top = NULL, parent = NULL;
    for (int k = 0; k < levels; k++) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = tray_proc;
        wc.hInstance = inst;
        wc.lpszClassName = tray_classes[k];
        RegisterClassW(&wc);
        // Topmost, so that it comes before any taskbar of the system's.
        HWND w = parent ? CreateWindowExW(0, tray_classes[k], L"", WS_CHILD, 0, 0, 10, 9,
            parent, NULL, inst, NULL) : CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW,
            tray_classes[k], L"", WS_POPUP, 0, 0, 10, 9, NULL, NULL, inst, NULL);
        if (!w) {
            if (top)
                DestroyWindow(top);
            return NULL;
        }
        SetWindowLongPtrW(w, GWLP_USERDATA, k);
        top = top ? top : w;
        parent = w;
    }
    return top;
}

TEST(Tray, WithoutANotificationAreaToolbarNothingHappens)
{
    moves.clear();
    tray_refresh();
    EXPECT_TRUE(moves.empty());
    HWND top = tray_tree(3);
    if (!top)
        GTEST_SKIP() << "no desktop to make windows on";
    ASSERT_EQ(FindWindowW(L"Shell_TrayWnd", NULL), top);
    tray_refresh();
    EXPECT_TRUE(moves.empty());
    DestroyWindow(top);
}

TEST(Tray, SweepsTheToolbarColumnByColumn)
{
    HWND top = tray_tree(4);
    if (!top)
        GTEST_SKIP() << "no desktop to make windows on";
    ASSERT_EQ(FindWindowW(L"Shell_TrayWnd", NULL), top);
    moves.clear();
    tray_refresh();
    std::vector<move_t> want;
    for (int x : {0, 4, 8}) {
        for (int y : {0, 4, 8})
            want.push_back({3, (LPARAM)(DWORD)((y << 16) | x)});
    }
    EXPECT_EQ(moves, want);
    DestroyWindow(top);
}

} // namespace
