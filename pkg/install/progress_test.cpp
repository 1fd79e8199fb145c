// Copyright Vimo. Tests of the progress window. Silent mode needs no
// desktop; the ProgressDisplay tests open the real window on its thread and
// skip without a desktop (tests/e2e/progress_window_test.sh runs them under
// Xvfb).
#include "pkg/install/progress.h"

#include <gtest/gtest.h>

#include "tests/testdata.h"
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "pkg/install/options.h"
#include "pkg/install/window.h"
#include "util/str.h"
#include "util/thread.h"

namespace {

TEST(ProgressSilent, NothingIsShownAndEveryOperationReturns)
{
    settings.silent = true;
    int threads = thread_count();
    ui_progress_open(false);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_FALSE(ui_main_window);
    EXPECT_FALSE(ui_ready_event);
    EXPECT_FALSE(ui_resources.ready);
    ui_progress_set(512);
    ui_progress_set(-10);
    ui_progress_pos(1024);
    ui_status_set(UI_ROW_ENGINE, 0);
    ui_status_set(UI_ROW_FIREFOX, 1);
    ui_main_to_front();
    ui_close();
    ui_progress_open(true);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_FALSE(ui_main_window);
    ui_close();
    EXPECT_FALSE(ui_resources.ready);
    settings.silent = false;
}

TEST(ProgressSilent, UpdatesWithoutAWindowDoNotWait)
{
    // A ready event that is not set must not hold up an installation that
    // has no window.
    ui_ready_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ui_progress_set(100);
    ui_status_set(UI_ROW_ENGINE, 1);
    CloseHandle(ui_ready_event);
    ui_ready_event = nullptr;
}

// ---- with a desktop ----

BOOL CALLBACK child_by_text(HWND c, LPARAM lp)
{
    auto *want = (std::pair<std::string, HWND> *)lp;
    if (test_window_text(c) == want->first) {
        want->second = c;
        return FALSE;
    }
    return TRUE;
}

HWND child_with_text(HWND w, const char *text)
{
    std::pair<std::string, HWND> want(text, nullptr);
    EnumChildWindows(w, child_by_text, (LPARAM)&want);
    return want.second;
}

// The control's own visible style: the window itself shows only after its
// initialisation, when ui_progress_open() may already have returned.
bool visible(HWND c)
{
    return GetWindowLongW(c, GWL_STYLE) & WS_VISIBLE;
}

int bar_pos(void)
{
    return (int)SendMessageW(GetDlgItem(ui_main_window, UI_ID_PROGRESS), PBM_GETPOS, 0, 0);
}

// The pixels of a bitmap as 32-bit values.
std::vector<uint32_t> pixels(HBITMAP b)
{
    BITMAP bm = {};
    GetObjectW(b, sizeof(bm), &bm);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = bm.bmWidth;
    bi.bmiHeader.biHeight = bm.bmHeight;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    std::vector<uint32_t> px(bm.bmWidth * bm.bmHeight);
    HDC dc = GetDC(nullptr);
    GetDIBits(dc, b, 0, bm.bmHeight, px.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    return px;
}

// What the 15x15 picture of bitmap `res` looks like.
std::vector<uint32_t> row_picture(int res)
{
    HWND scratch = ui_create_static(ui_main_window, SS_BITMAP, 300, 0, 15, 15, 0, 0);
    ui_set_bitmap(ui_main_window, scratch, 15, 15, res);
    std::vector<uint32_t> px =
        pixels((HBITMAP)SendMessageW(scratch, STM_GETIMAGE, IMAGE_BITMAP, 0));
    DestroyWindow(scratch);
    return px;
}

// The visible dialog box on the progress window's thread other than the
// window itself: the quit question once it is up. Null if none comes.
BOOL CALLBACK box_of_thread(HWND w, LPARAM lp)
{
    wchar_t cls[32];
    GetClassNameW(w, cls, 32);
    if (w != ui_main_window && IsWindowVisible(w) && !wcscmp(cls, L"#32770")) {
        *(HWND *)lp = w;
        return FALSE;
    }
    return TRUE;
}

HWND quit_box_wait(void)
{
    DWORD tid = GetWindowThreadProcessId(ui_main_window, nullptr);
    for (int i = 0; i < 1500; i++) {
        HWND box = nullptr;
        EnumThreadWindows(tid, box_of_thread, (LPARAM)&box);
        if (box)
            return box;
        Sleep(20);
    }
    return nullptr;
}

struct update_t {
    int value;
    HANDLE thread;
};

DWORD WINAPI update_thread(void *p)
{
    ui_progress_set(((update_t *)p)->value);
    return 0;
}

// Starts a progress update on a thread of its own, as the installation
// would while the window's thread is busy with a question.
void update_start(update_t *u, int value)
{
    u->value = value;
    u->thread = CreateThread(nullptr, 0, update_thread, u, 0, nullptr);
}

bool update_done(update_t *u, DWORD ms)
{
    return WaitForSingleObject(u->thread, ms) == WAIT_OBJECT_0;
}

class ProgressDisplay : public testing::Test {
protected:
    void SetUp() override
    {
        settings.silent = false;
        settings.cancelled = 0;
        settings.no_analytics = true;
        ui_progress_browser = nullptr;
        // Without a desktop no window can be made.
        if (!test_desktop())
            GTEST_SKIP() << "no desktop to make windows on";
    }
    void TearDown() override
    {
        ui_close();
        settings.cancelled = 0;
        ui_progress_browser = nullptr;
    }
};

TEST_F(ProgressDisplay, InstallWindowOnItsOwnThread)
{
    int threads = thread_count();
    ui_progress_open(false);
    HWND w = ui_main_window;
    ASSERT_TRUE(w);
    EXPECT_EQ(thread_count(), threads + 1);
    EXPECT_NE(GetWindowThreadProcessId(w, nullptr), GetCurrentThreadId());
    EXPECT_EQ(WaitForSingleObject(ui_ready_event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(test_window_text(w), "Vimo\xe2\x84\xa2 - Install");
    RECT r;
    GetWindowRect(w, &r);
    EXPECT_EQ(r.right - r.left, ui_scale_x(375));
    EXPECT_EQ(r.bottom - r.top, ui_scale_y(225));
    EXPECT_EQ((HICON)SendMessageW(w, WM_GETICON, ICON_BIG, 0), ui_resources.icon_big);

    HWND bar = GetDlgItem(w, UI_ID_PROGRESS);
    ASSERT_TRUE(bar);
    PBRANGE range = {};
    SendMessageW(bar, PBM_GETRANGE, FALSE, (LPARAM)&range);
    EXPECT_EQ(range.iHigh, 1024);
    RECT b = test_rect_in_parent(bar);
    EXPECT_EQ(b.left, ui_scale_x(15));
    EXPECT_EQ(b.top, ui_scale_y(165));
    EXPECT_TRUE(visible(bar));

    // The small logo and the site label both answer to the site link's id.
    POINT at = {ui_scale_x(15) + 1, ui_scale_y(18) + 1};
    HWND logo = ChildWindowFromPointEx(w, at, CWP_ALL);
    ASSERT_TRUE(logo && logo != w);
    EXPECT_EQ(GetDlgCtrlID(logo), UI_ID_SITE);
    HBITMAP pic = (HBITMAP)SendMessageW(logo, STM_GETIMAGE, IMAGE_BITMAP, 0);
    ASSERT_TRUE(pic);
    BITMAP bm = {};
    GetObjectW(pic, sizeof(bm), &bm);
    EXPECT_EQ(bm.bmWidth, ui_scale_x(120));
    EXPECT_EQ(bm.bmHeight, ui_scale_y(53));
    HWND site = child_with_text(w, VIMO_SITE_HOST);
    ASSERT_TRUE(site);
    EXPECT_EQ(GetDlgCtrlID(site), UI_ID_SITE);
    EXPECT_EQ(test_rect_in_parent(site).left, test_rect_in_parent(logo).left + ui_scale_x(222));
    EXPECT_TRUE(child_with_text(w, "Installing!\nThis should take less than a minute"));
    EXPECT_TRUE(child_with_text(w, "Vimo Engine"));
    HWND chrome = child_with_text(w, "Google Chrome extension");
    HWND firefox = child_with_text(w, "Mozilla Firefox add-on");
    ASSERT_TRUE(chrome);
    ASSERT_TRUE(firefox);
    EXPECT_EQ(test_rect_in_parent(chrome).top, ui_scale_y(115));
    EXPECT_EQ(test_rect_in_parent(firefox).top, ui_scale_y(135));

    ui_close();
    EXPECT_FALSE(ui_main_window);
    EXPECT_FALSE(ui_ready_event);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(thread_count(), threads);
    EXPECT_FALSE(ui_resources.ready);
}

TEST_F(ProgressDisplay, BrowserSettingPicksTheRows)
{
    struct {
        const char *browser;
        bool chrome, firefox;
        int firefox_y;
    } cases[] = {
        {nullptr, true, true, 135}, {"chrome", true, false, 0}, {"firefox", false, true, 115},
        {"opera", false, false, 0},
    };
    for (const auto &c : cases) {
        ui_progress_browser = c.browser;
        ui_progress_open(false);
        ASSERT_TRUE(ui_main_window);
        HWND chrome = child_with_text(ui_main_window, "Google Chrome extension");
        HWND firefox = child_with_text(ui_main_window, "Mozilla Firefox add-on");
        EXPECT_EQ(!!chrome, c.chrome) << (c.browser ? c.browser : "none");
        EXPECT_EQ(!!firefox, c.firefox) << (c.browser ? c.browser : "none");
        if (firefox) {
            EXPECT_EQ(test_rect_in_parent(firefox).top, ui_scale_y(c.firefox_y));
        }
        // A row that is not shown takes no status.
        ui_status_set(UI_ROW_CHROME, 1);
        ui_status_set(UI_ROW_FIREFOX, 1);
        ui_close();
    }
}

TEST_F(ProgressDisplay, BarMovesAndAdvances)
{
    ui_progress_open(false);
    ASSERT_TRUE(ui_main_window);
    EXPECT_EQ(bar_pos(), 0);
    ui_progress_set(512);
    EXPECT_EQ(bar_pos(), 512);
    ui_progress_set(0);
    EXPECT_EQ(bar_pos(), 512);
    ui_progress_set(-10);
    EXPECT_EQ(bar_pos(), 522);
    ui_progress_pos(1024);
    EXPECT_EQ(bar_pos(), 1024);
}

TEST_F(ProgressDisplay, StatusRowsShowTheirState)
{
    ui_progress_open(false);
    ASSERT_TRUE(ui_main_window);
    HWND label = child_with_text(ui_main_window, "Vimo Engine");
    ASSERT_TRUE(label);
    // The row's image sits at x = 10 on the label's line, hidden at first.
    RECT l = test_rect_in_parent(label);
    POINT at = {ui_scale_x(10) + 1, l.top + 1};
    HWND img = ChildWindowFromPointEx(ui_main_window, at, CWP_ALL);
    ASSERT_TRUE(img && img != ui_main_window);
    EXPECT_FALSE(visible(img));

    std::vector<uint32_t> spinner = row_picture(UI_IDB_SPINNER);
    std::vector<uint32_t> failed = row_picture(UI_IDB_FAILED);
    std::vector<uint32_t> done = row_picture(UI_IDB_DONE);
    ASSERT_NE(spinner, done);
    ASSERT_NE(failed, done);
    struct {
        int result;
        const std::vector<uint32_t> *picture;
    } steps[] = {{0, &spinner}, {1, &done}, {-1, &failed}, {0, &spinner}, {7, &done}};
    for (const auto &s : steps) {
        ui_status_set(UI_ROW_ENGINE, s.result);
        EXPECT_TRUE(visible(img)) << s.result;
        HBITMAP b = (HBITMAP)SendMessageW(img, STM_GETIMAGE, IMAGE_BITMAP, 0);
        ASSERT_TRUE(b);
        EXPECT_EQ(pixels(b), *s.picture) << s.result;
    }
    ui_status_set(3, 1); // no such row
}

TEST_F(ProgressDisplay, UpdatesWaitForTheReadyEvent)
{
    ui_progress_open(false);
    ASSERT_TRUE(ui_main_window);
    ui_ready_reset();
    update_t u;
    update_start(&u, 300);
    EXPECT_FALSE(update_done(&u, 300));
    EXPECT_EQ(bar_pos(), 0);
    ui_ready_set();
    EXPECT_TRUE(update_done(&u, INFINITE));
    CloseHandle(u.thread);
    EXPECT_EQ(bar_pos(), 300);
}

TEST_F(ProgressDisplay, QuitQuestionHoldsTheInstallationUntilAnswered)
{
    ui_progress_open(false);
    HWND w = ui_main_window;
    ASSERT_TRUE(w);
    HWND bar = GetDlgItem(w, UI_ID_PROGRESS);
    ui_progress_set(100);

    // The close button asks; "Cancel" leaves everything running.
    PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    HWND box = quit_box_wait();
    ASSERT_TRUE(box);
    EXPECT_EQ(WaitForSingleObject(ui_ready_event, 0), (DWORD)WAIT_TIMEOUT);
    update_t u;
    update_start(&u, 200);
    EXPECT_FALSE(update_done(&u, 300));
    EXPECT_EQ(bar_pos(), 100);
    PostMessageW(box, WM_COMMAND, IDNO, 0);
    EXPECT_TRUE(update_done(&u, INFINITE));
    CloseHandle(u.thread);
    EXPECT_EQ(bar_pos(), 200);
    EXPECT_EQ(settings.cancelled, 0);
    EXPECT_TRUE(visible(bar));
    EXPECT_FALSE(GetDlgItem(w, UI_ID_WAIT));

    // "Quit" sets the flag, hides the bar and says "Please wait...".
    PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
    box = quit_box_wait();
    ASSERT_TRUE(box);
    PostMessageW(box, WM_COMMAND, IDYES, 0);
    ui_progress_set(300); // waits for the answer
    EXPECT_EQ(settings.cancelled, 1);
    EXPECT_FALSE(visible(bar));
    HWND wait = GetDlgItem(w, UI_ID_WAIT);
    ASSERT_TRUE(wait);
    EXPECT_EQ(test_window_text(wait), "Please wait...");
    EXPECT_EQ((HFONT)SendMessageW(wait, WM_GETFONT, 0, 0), ui_resources.normal);
    EXPECT_TRUE(GetMenuState(GetSystemMenu(w, FALSE), SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED);
    // Asked once: a second cancel does not ask again.
    SendMessageW(w, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(WaitForSingleObject(ui_ready_event, 0), WAIT_OBJECT_0);
    // The window stays until it is closed.
    EXPECT_TRUE(IsWindow(w));
    ui_close();
    EXPECT_FALSE(IsWindow(w));
}

TEST_F(ProgressDisplay, UninstallWindow)
{
    ui_progress_open(true);
    HWND w = ui_main_window;
    ASSERT_TRUE(w);
    EXPECT_EQ(test_window_text(w), "Vimo\xe2\x84\xa2 - Uninstall");
    RECT r;
    GetWindowRect(w, &r);
    EXPECT_EQ(r.right - r.left, ui_scale_x(345));
    EXPECT_EQ(r.bottom - r.top, ui_scale_y(60));
    HWND bar = GetDlgItem(w, UI_ID_PROGRESS);
    ASSERT_TRUE(bar);
    EXPECT_FALSE(visible(bar));
    EXPECT_EQ(test_rect_in_parent(bar).top, ui_scale_y(7));
    HWND wait = GetDlgItem(w, UI_ID_WAIT);
    ASSERT_TRUE(wait);
    EXPECT_EQ(test_window_text(wait), "Please wait...");
    EXPECT_EQ((HFONT)SendMessageW(wait, WM_GETFONT, 0, 0), ui_resources.wait);
    RECT b = test_rect_in_parent(bar), l = test_rect_in_parent(wait);
    EXPECT_TRUE(EqualRect(&b, &l));
    EXPECT_TRUE(GetMenuState(GetSystemMenu(w, FALSE), SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED);
    // The hidden bar still takes the installation's updates.
    ui_progress_set(40);
    EXPECT_EQ(bar_pos(), 40);
}

// Makes `w` the foreground window for a test's start, trying again while
// the progress window is still coming up and taking the foreground itself.
bool foreground_make(HWND w)
{
    for (int i = 0; i < 20; i++) {
        SetForegroundWindow(w);
        if (test_foreground_wait(w))
            return true;
    }
    return false;
}

TEST_F(ProgressDisplay, BroughtToTheFront)
{
    ui_progress_open(false);
    HWND w = ui_main_window;
    ASSERT_TRUE(w);
    HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
        nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(other);
    test_defer gone{[other] { DestroyWindow(other); }};
    ASSERT_TRUE(foreground_make(other));
    ui_main_to_front();
    EXPECT_TRUE(test_foreground_wait(w));
    ASSERT_TRUE(foreground_make(other));
    SendMessageW(w, WM_UI_TO_FRONT, 0, 0);
    EXPECT_TRUE(test_foreground_wait(w));
}

} // namespace
