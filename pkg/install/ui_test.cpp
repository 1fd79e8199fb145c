// Copyright Vimo. Tests of the installer's dialogs. Silent answers and the
// animation's arithmetic need no desktop; the UiDisplay tests open the real
// windows on a thread, answer them by their buttons and skip without a
// desktop; the UiFit tests walk the windows in the orders a user meets them
// and check that every text fits in its own font (tests/e2e/dialogs_test.sh
// runs both under Xvfb).
#include "pkg/install/ui.h"

#include <gtest/gtest.h>

#include "tests/testdata.h"
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "pkg/install/options.h"
#include "pkg/install/progress.h"
#include "pkg/install/window.h"
#include "util/str.h"
#include "util/zerr.h"

namespace {

CRITICAL_SECTION log_lock;
std::vector<std::pair<std::string, int>> logged;

void capture(void *, const char *msg, int flags)
{
    EnterCriticalSection(&log_lock);
    logged.emplace_back(msg, flags & L_MASK);
    LeaveCriticalSection(&log_lock);
}

bool has_line(const std::string &line, int level = -1)
{
    EnterCriticalSection(&log_lock);
    bool found = false;
    for (auto &l : logged)
        found |= l.first == line && (level < 0 || l.second == level);
    LeaveCriticalSection(&log_lock);
    return found;
}

struct UiTest : testing::Test {
    void SetUp() override
    {
        static bool lock_ready;
        if (!lock_ready)
            InitializeCriticalSection(&log_lock);
        lock_ready = true;
        settings_reset(&settings);
        settings.no_analytics = true;
        ui_retry_refused = 0;
        logged.clear();
        zerr_sink_add(50, L_DEBUG, capture, nullptr);
    }
    void TearDown() override
    {
        zerr_sink_del(capture, nullptr);
        settings_reset(&settings);
        ui_retry_refused = 0;
    }
};

struct box_case {
    const char *name;
    bool (*ask)(void);
    const char *text;
    int level;
    bool silent_answer;
};

#define SITE "<a href=\"https://" VIMO_SITE_HOST "/\">" VIMO_SITE_HOST "</a>"

const box_case boxes[] = {
    {"already running", ui_box_already_running, "The Vimo installer is already running.", L_ERR,
        false},
    {"install failed", ui_box_install_failed,
        "Vimo could not be installed. It is recommended\nto retry.", L_ERR, true},
    {"older version", ui_box_older_version,
        "This version of Vimo is older than the one currently installed on your computer.\n\n"
        "Please Download and install the latest version from " SITE,
        L_ERR, true},
    {"damaged", ui_box_damaged,
        "There is a problem with the Vimo installer.\nPlease re-download Vimo from " SITE
        " and run the installer again.",
        L_ERR, true},
    {"confirm uninstall", ui_box_confirm_uninstall, "Are you sure you want to uninstall Vimo?",
        L_NOTICE, false},
    {"confirm quit", ui_box_confirm_quit, "Are you sure you want to quit installing Vimo?",
        L_NOTICE, false},
};

using UiSilent = UiTest;

TEST_F(UiSilent, BoxesLogTheirQuestionAndGiveTheDefaultAnswer)
{
    settings.silent = true;
    for (const box_case &b : boxes) {
        logged.clear();
        EXPECT_EQ(b.ask(), b.silent_answer) << b.name;
        EXPECT_TRUE(has_line(sv_fmt("msg_box(silent 1): %s", b.text), b.level)) << b.name;
        EXPECT_EQ(logged.size(), 1u) << b.name; // no user-pressed line
        EXPECT_EQ(settings.cancelled, 0) << b.name;
        EXPECT_EQ(ui_retry_refused, 0) << b.name;
    }
    EXPECT_FALSE(ui_resources.ready);
}

TEST_F(UiSilent, WindowsAndSystemBoxShowNothing)
{
    settings.silent = true;
    EXPECT_EQ(ui_welcome(), 0);
    EXPECT_EQ(ui_error_dialog(), 2);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(msg_box(L_ERR, "not enough space", MB_ICONWARNING | MB_RETRYCANCEL), 2);
    EXPECT_TRUE(has_line("msg_box(silent 1): not enough space", L_ERR));
    // Below the module's threshold nothing is logged unless forced.
    logged.clear();
    EXPECT_EQ(msg_box(L_DEBUG, "quiet", 0), 2);
    EXPECT_FALSE(has_line("msg_box(silent 1): quiet"));
    EXPECT_EQ(msg_box(L_DEBUG | L_FORCE, "forced", 0), 2);
    EXPECT_TRUE(has_line("msg_box(silent 1): forced"));
    EXPECT_FALSE(ui_resources.ready);
}

TEST(UiWelcomeStep, ShrinksAroundTheCentreInFiveTicks)
{
    int x = 100, y = 200, w = 400, h = 335;
    struct {
        int x, y, w, h;
        bool done;
    } ticks[] = {
        {110, 220, 380, 295, false}, {110, 240, 380, 255, false}, {110, 260, 380, 215, false},
        {110, 280, 380, 175, false}, {110, 287, 380, 161, true},
    };
    for (const auto &t : ticks) {
        bool done = ui_welcome_step(&x, &y, &w, &h, 380, 161);
        EXPECT_EQ(x, t.x);
        EXPECT_EQ(y, t.y);
        EXPECT_EQ(w, t.w);
        EXPECT_EQ(h, t.h);
        EXPECT_EQ(done, t.done);
    }
}

TEST(UiWelcomeStep, GrowsInOneStepAndOddHalvesGoTowardsZero)
{
    int x = 0, y = 0, w = 300, h = 100;
    EXPECT_TRUE(ui_welcome_step(&x, &y, &w, &h, 380, 161));
    EXPECT_EQ(w, 380);
    EXPECT_EQ(h, 161);
    EXPECT_EQ(x, -40);
    EXPECT_EQ(y, -30); // 61 / 2
    x = y = 0, w = 385, h = 161;
    EXPECT_TRUE(ui_welcome_step(&x, &y, &w, &h, 380, 161));
    EXPECT_EQ(x, 2); // -5 / 2 is -2
    EXPECT_EQ(y, 0);
}

// ---- with a desktop ----

// A box or window of the installer asked on a thread of its own, beside the
// test that answers it. One that a failed assertion left on the screen ends
// when the run goes: its thread is told to quit (a modal loop ends on
// WM_QUIT and passes it on) and waited for.
struct run_t {
    bool (*ask)(void);
    int (*ask_int)(void);
    int result;
    HANDLE thread;
    ~run_t()
    {
        if (!thread)
            return;
        DWORD tid = GetThreadId(thread);
        for (int i = 0; i < 300 && WaitForSingleObject(thread, 100) == WAIT_TIMEOUT; i++)
            PostThreadMessageW(tid, WM_QUIT, 0, 0);
        if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT)
            TerminateThread(thread, 1); // its run_t is about to go
        CloseHandle(thread);
    }
};

DWORD WINAPI run_thread(void *p)
{
    run_t *r = (run_t *)p;
    r->result = r->ask ? r->ask() : r->ask_int();
    return 0;
}

void run_start(run_t *r)
{
    r->thread = CreateThread(nullptr, 0, run_thread, r, 0, nullptr);
}

int run_end(run_t *r)
{
    WaitForSingleObject(r->thread, INFINITE);
    CloseHandle(r->thread);
    r->thread = nullptr;
    return r->result;
}

// The window the user interface keeps in SLOT once it is visible, null if
// none comes within 30 s.
HWND visible_wait(HWND volatile &slot)
{
    for (int i = 0; i < 1500; i++) {
        HWND w = slot;
        if (w && IsWindowVisible(w))
            return w;
        Sleep(20);
    }
    return nullptr;
}

// The open message box once it is visible.
HWND box_wait(void)
{
    return visible_wait(ui_box_window);
}

BOOL CALLBACK visible_dialog(HWND w, LPARAM lp)
{
    wchar_t cls[32];
    GetClassNameW(w, cls, 32);
    if (IsWindowVisible(w) && !wcscmp(cls, L"#32770")) {
        *(HWND *)lp = w;
        return FALSE;
    }
    return TRUE;
}

// The visible dialog of the thread, null if none comes within 30 s.
HWND dialog_wait(HANDLE thread)
{
    DWORD tid = GetThreadId(thread);
    for (int i = 0; i < 1500; i++) {
        HWND w = nullptr;
        EnumThreadWindows(tid, visible_dialog, (LPARAM)&w);
        if (w)
            return w;
        Sleep(20);
    }
    return nullptr;
}

void press(HWND w, int id)
{
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(w, id));
}

std::vector<std::string> opened;
void opener(const char *url) { opened.push_back(url); }

class UiDisplay : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        opened.clear();
        ui_site_opener = opener;
        if (!test_desktop())
            GTEST_SKIP() << "no desktop to make windows on";
    }
    void TearDown() override
    {
        ui_close();
        UiTest::TearDown();
    }
};

TEST_F(UiDisplay, EveryButtonOfEveryBox)
{
    struct {
        const box_case *box;
        const char *title;
        bool close_disabled;
        int focus;
        struct {
            int id;
            const char *label;
            bool answer;
        } buttons[2];
    } cases[] = {
        {&boxes[0], "Vimo\xe2\x84\xa2 - Install", false, 1303,
            {{1304, "Close other installer and continue", true},
                {1303, "Close this installer", false}}},
        {&boxes[1], "Vimo\xe2\x84\xa2 - Install", false, 1302,
            {{1302, "Retry", true}, {1303, "Quit", false}}},
        {&boxes[2], "Vimo\xe2\x84\xa2 - Install", false, 1303, {{1303, "Get it now", true}}},
        {&boxes[3], "Vimo\xe2\x84\xa2 - Install", false, 6, {{6, "OK", true}}},
        {&boxes[4], "Vimo\xe2\x84\xa2 - Uninstall", true, 7,
            {{6, "Uninstall", true}, {7, "Cancel", false}}},
        {&boxes[5], "Vimo\xe2\x84\xa2 - Install", true, 7,
            {{6, "Quit", true}, {7, "Cancel", false}}},
    };
    for (const auto &c : cases) {
        for (const auto &b : c.buttons) {
            if (!b.label)
                continue;
            std::string what = std::string(c.box->name) + ": " + b.label;
            logged.clear();
            settings.cancelled = 0;
            ui_retry_refused = 0;
            run_t r = {c.box->ask};
            run_start(&r);
            HWND w = box_wait();
            ASSERT_TRUE(w) << what;
            EXPECT_TRUE(has_line(sv_fmt("msg_box(silent 0): %s", c.box->text), c.box->level))
                << what;
            EXPECT_EQ(test_window_text(w), c.title) << what;
            bool greyed =
                GetMenuState(GetSystemMenu(w, FALSE), SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED;
            EXPECT_EQ(greyed, c.close_disabled) << what;
            GUITHREADINFO gi = {sizeof(gi)};
            GetGUIThreadInfo(GetThreadId(r.thread), &gi);
            EXPECT_EQ(GetDlgCtrlID(gi.hwndFocus), c.focus) << what;
            if (c.close_disabled) {
                // Alt+F4 and the close command do nothing.
                SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
                EXPECT_TRUE(IsWindowVisible(w)) << what;
            }
            press(w, b.id);
            EXPECT_EQ(run_end(&r) != 0, b.answer) << what;
            EXPECT_TRUE(has_line(sv_fmt("user pressed '%s'", b.label), L_NOTICE)) << what;
            EXPECT_EQ(settings.cancelled, b.id == 1303) << what;
            EXPECT_EQ(ui_retry_refused, c.box == &boxes[1] && b.id == 1303) << what;
            EXPECT_FALSE(ui_box_window) << what;
        }
    }
}

TEST_F(UiDisplay, CloseAnswersCloseThisInstallerAndOtherCommandsAreOther)
{
    run_t r = {ui_box_install_failed};
    run_start(&r);
    HWND w = box_wait();
    ASSERT_TRUE(w);
    PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(run_end(&r));
    EXPECT_EQ(settings.cancelled, 1);
    EXPECT_EQ(ui_retry_refused, 1);

    // Closing the older-version box answers "Get it now": the installer
    // stops rather than put the older version over the newer one.
    settings.cancelled = 0;
    r = {ui_box_older_version};
    run_start(&r);
    w = box_wait();
    ASSERT_TRUE(w);
    PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(run_end(&r));
    EXPECT_EQ(settings.cancelled, 1);

    logged.clear();
    settings.cancelled = 0;
    r = {ui_box_already_running};
    run_start(&r);
    w = box_wait();
    ASSERT_TRUE(w);
    press(w, IDCANCEL);
    EXPECT_FALSE(run_end(&r));
    EXPECT_TRUE(has_line("user pressed 'other'"));
    EXPECT_EQ(settings.cancelled, 0);
}

TEST_F(UiDisplay, LinkTextOpensTheSite)
{
    run_t r = {ui_box_older_version};
    run_start(&r);
    HWND w = box_wait();
    ASSERT_TRUE(w);
    HWND link = GetDlgItem(w, 1005);
    ASSERT_TRUE(link);
    LITEM item = {};
    item.mask = LIF_ITEMINDEX | LIF_URL;
    ASSERT_TRUE(SendMessageW(link, LM_GETITEM, 0, (LPARAM)&item));
    char *url = utf16_to_utf8(item.szUrl);
    EXPECT_STREQ(url, "https://" VIMO_SITE_HOST "/");
    free(url);
    NMLINK n = {};
    n.hdr.hwndFrom = link;
    n.hdr.idFrom = 1005;
    n.hdr.code = NM_CLICK;
    n.item = item;
    SendMessageW(w, WM_NOTIFY, 1005, (LPARAM)&n);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://" VIMO_SITE_HOST "/");
    press(w, 1303);
    EXPECT_TRUE(run_end(&r));
}

TEST_F(UiDisplay, BoxesAreModalToTheProgressWindow)
{
    ui_progress_open(false);
    ASSERT_TRUE(ui_main_window);
    run_t r = {ui_box_confirm_uninstall};
    run_start(&r);
    HWND w = box_wait();
    ASSERT_TRUE(w);
    EXPECT_EQ(GetWindow(w, GW_OWNER), ui_main_window);
    press(w, 7);
    EXPECT_FALSE(run_end(&r));
}

TEST_F(UiDisplay, WelcomeWithAgreeAnimatesAndInstalls)
{
    settings.agree = true;
    EXPECT_EQ(ui_welcome(), 0);
    EXPECT_EQ(settings.cancelled, 0);
}

TEST_F(UiDisplay, WelcomeQuitQuestion)
{
    run_t r = {nullptr, ui_welcome};
    run_start(&r);
    HWND w = dialog_wait(r.thread);
    ASSERT_TRUE(w);
    EXPECT_EQ(test_window_text(w), "Vimo\xe2\x84\xa2 - Install");
    RECT rc;
    GetWindowRect(w, &rc);
    EXPECT_EQ(rc.right - rc.left, ui_scale_x(400));
    EXPECT_EQ(rc.bottom - rc.top, ui_scale_y(335));
    ASSERT_TRUE(GetDlgItem(w, 1101));
    ASSERT_TRUE(GetDlgItem(w, 1002));
    ASSERT_TRUE(GetDlgItem(w, 1004));

    // Esc asks; "Cancel" keeps the window.
    settings.cancelled = 1;
    press(w, IDCANCEL);
    HWND box = box_wait();
    ASSERT_TRUE(box);
    EXPECT_EQ(GetWindow(box, GW_OWNER), w);
    press(box, 7);
    // The flag is cleared right after the box has gone. Without a window
    // manager a box takes seconds to go on a busy machine.
    for (int i = 0; i < 1500 && (ui_box_window || settings.cancelled); i++)
        Sleep(20);
    EXPECT_FALSE(ui_box_window);
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_EQ(settings.cancelled, 0);

    // The Cancel link asks too; "Quit" ends the window.
    PostMessageW(w, WM_COMMAND, 1002, 0);
    box = box_wait();
    ASSERT_TRUE(box);
    press(box, 6);
    EXPECT_EQ(run_end(&r), -1);
    EXPECT_EQ(settings.cancelled, 1);
    EXPECT_TRUE(has_line("user pressed 'Quit'"));
}

TEST_F(UiDisplay, WelcomeEnterStartsTheAnimation)
{
    run_t r = {nullptr, ui_welcome};
    run_start(&r);
    HWND w = dialog_wait(r.thread);
    ASSERT_TRUE(w);
    press(w, IDOK);
    EXPECT_EQ(run_end(&r), 0);
    EXPECT_EQ(settings.cancelled, 0);
}

TEST_F(UiDisplay, ErrorDialog)
{
    run_t r = {nullptr, ui_error_dialog};
    run_start(&r);
    HWND w = dialog_wait(r.thread);
    ASSERT_TRUE(w);
    RECT rc;
    GetWindowRect(w, &rc);
    EXPECT_EQ(rc.right - rc.left, ui_scale_x(400));
    EXPECT_EQ(rc.bottom - rc.top, ui_scale_y(210));
    HWND search = GetDlgItem(w, 1401);
    ASSERT_TRUE(search);
    ASSERT_TRUE(GetDlgItem(w, 1402));
    LITEM item = {};
    item.mask = LIF_ITEMINDEX | LIF_URL;
    ASSERT_TRUE(SendMessageW(search, LM_GETITEM, 0, (LPARAM)&item));
    char *url = utf16_to_utf8(item.szUrl);
    EXPECT_NE(std::string(url).find("/search?q=problem+installing+vimo"), std::string::npos);
    free(url);
    press(w, IDOK);
    EXPECT_EQ(run_end(&r), -1);
}

// ---- every text whole, in the fonts of the definitions ----

// A font of the windows: size in points and weight.
struct font_want {
    int points, weight;
};
const font_want normal_font = {8, FW_NORMAL};

// Texts drawn in another font than the normal one, on the window being
// checked.
struct font_case {
    const char *text;
    font_want font;
};

std::wstring class_of(HWND w)
{
    wchar_t cls[64];
    GetClassNameW(w, cls, 64);
    return cls;
}

// The text a control shows: link markup taken out.
std::wstring shown_text(HWND c)
{
    wchar_t buf[512];
    GetWindowTextW(c, buf, 512);
    std::wstring t = buf, r;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == L'<' && (!t.compare(i, 3, L"<a>") || !t.compare(i, 3, L"<a ") ||
            !t.compare(i, 4, L"</a>"))) {
            i = t.find(L'>', i);
            continue;
        }
        r += t[i];
    }
    return r;
}

BOOL CALLBACK collect_child(HWND c, LPARAM lp)
{
    ((std::vector<HWND> *)lp)->push_back(c);
    return TRUE;
}

// Checks every visible static text, button and link of `w`: its font is
// alive and is the one its text is defined with, and its text measured in
// that font fits the control (a wrapped text by its lines and words, a
// button's one line inside its edges). Returns the texts checked.
std::vector<std::string> check_texts(HWND w, const char *where,
    std::initializer_list<font_case> fonts = {})
{
    std::vector<std::string> seen;
    std::vector<HWND> children;
    EnumChildWindows(w, collect_child, (LPARAM)&children);
    for (HWND c : children) {
        if (!IsWindowVisible(c))
            continue;
        std::wstring cls = class_of(c);
        LONG style = GetWindowLongW(c, GWL_STYLE);
        bool button = !lstrcmpiW(cls.c_str(), L"Button");
        bool link = cls == L"SysLink";
        bool label = !lstrcmpiW(cls.c_str(), L"Static") && (style & SS_TYPEMASK) != SS_BITMAP &&
            (style & SS_TYPEMASK) != SS_ICON;
        std::wstring text = shown_text(c);
        if ((!button && !link && !label) || text.empty())
            continue;
        char *u = utf16_to_utf8(text.c_str());
        std::string what = std::string(where) + " '" + u + "'";
        seen.push_back(u);
        font_want want = normal_font;
        for (const font_case &f : fonts) {
            if (seen.back() == f.text)
                want = f.font;
        }
        free(u);

        HFONT font = (HFONT)SendMessageW(c, WM_GETFONT, 0, 0);
        LOGFONTW lf = {};
        if (!GetObjectW(font, sizeof(lf), &lf)) {
            ADD_FAILURE() << what << ": its font is gone";
            continue;
        }
        EXPECT_STREQ(lf.lfFaceName, L"Tahoma") << what;
        EXPECT_EQ(lf.lfHeight, ui_font_height(want.points)) << what;
        EXPECT_EQ(lf.lfWeight, want.weight) << what;
        EXPECT_FALSE(lf.lfUnderline) << what;

        RECT client;
        GetClientRect(c, &client);
        HDC dc = GetDC(c);
        HGDIOBJ old = SelectObject(dc, font);
        if (button) {
            // One line between the button's edges.
            SIZE size = {};
            GetTextExtentPoint32W(dc, text.c_str(), (int)text.size(), &size);
            int edges = 2 * GetSystemMetrics(SM_CXEDGE);
            EXPECT_LE(size.cx, client.right - edges) << what << " in " << client.right;
            EXPECT_LE(size.cy, client.bottom - edges) << what << " in " << client.bottom;
        } else {
            // Wrapped at the control's width: no word wider than it, no line
            // below its bottom.
            RECT r = {0, 0, client.right, 0};
            UINT align = (style & SS_TYPEMASK) == SS_CENTER && label ? DT_CENTER : DT_LEFT;
            DrawTextW(dc, text.c_str(), (int)text.size(), &r,
                DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX | align);
            EXPECT_LE(r.right - r.left, client.right) << what;
            EXPECT_LE(r.bottom, client.bottom) << what << " width " << client.right;
        }
        SelectObject(dc, old);
        ReleaseDC(c, dc);
    }
    return seen;
}

bool has_text(const std::vector<std::string> &seen, const char *text)
{
    for (const std::string &s : seen) {
        if (s == text)
            return true;
    }
    return false;
}

// The progress window once it is shown (its thread shows it after it has
// taken its first update).
HWND main_wait(void)
{
    return visible_wait(ui_main_window);
}

// Waits until the box is gone (its answer taken).
void box_gone(void)
{
    for (int i = 0; i < 1500 && ui_box_window; i++)
        Sleep(20);
}

// The windows and boxes in the orders a user meets them, at 96 and 144 DPI.
// Each order runs as one process would: the shared fonts are made by its
// first window and kept until the progress window closes.
class UiFit : public UiDisplay, public testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        UiDisplay::SetUp();
        if (IsSkipped())
            return;
        ui_close();
        ui_dpi_x = ui_dpi_y = GetParam();
        // The pointer away from every window: the site link shows plain.
        SetCursorPos(0, 0);
    }
    void TearDown() override
    {
        UiDisplay::TearDown();
        ui_dpi_x = ui_dpi_y = 96;
    }
    std::string at(const char *what) { return sv_fmt("%s at %d dpi", what, GetParam()); }
};

const font_want headline_font = {10, FW_BOLD};
const font_want wait_font = {12, FW_BOLD};

// The welcome window: checked, then quit through its question (checked too).
void welcome_check_and_quit(const std::string &where)
{
    run_t r = {nullptr, ui_welcome};
    run_start(&r);
    HWND w = dialog_wait(r.thread);
    ASSERT_TRUE(w) << where;
    auto seen = check_texts(w, where.c_str(), {{"Access ALL of the Web, fast!", headline_font}});
    EXPECT_TRUE(has_text(seen, "I agree - install")) << where;
    EXPECT_TRUE(has_text(seen, "Cancel")) << where;
    EXPECT_TRUE(has_text(seen, VIMO_SITE_HOST)) << where;
    press(w, IDCANCEL);
    HWND box = box_wait();
    ASSERT_TRUE(box) << where;
    seen = check_texts(box, (where + ", quit question").c_str());
    EXPECT_TRUE(has_text(seen, "Are you sure you want to quit installing Vimo?")) << where;
    press(box, 6);
    EXPECT_EQ(run_end(&r), -1) << where;
}

// A box asked from the main thread: checked, then answered with `answer`.
void box_check(bool (*ask)(void), int answer, const std::string &where, const char *text)
{
    run_t r = {ask};
    run_start(&r);
    HWND box = box_wait();
    ASSERT_TRUE(box) << where;
    auto seen = check_texts(box, where.c_str());
    EXPECT_TRUE(has_text(seen, text)) << where;
    press(box, answer);
    run_end(&r);
}

TEST_P(UiFit, WelcomeOlderVersionWelcome)
{
    welcome_check_and_quit(at("welcome"));
    box_check(ui_box_older_version, 1303, at("older version"),
        "This version of Vimo is older than the one currently installed on your computer.\n\n"
        "Please Download and install the latest version from " VIMO_SITE_HOST);
    welcome_check_and_quit(at("welcome after the older-version box"));
}

TEST_P(UiFit, WelcomeProgressQuitQuestion)
{
    run_t r = {nullptr, ui_welcome};
    run_start(&r);
    HWND w = dialog_wait(r.thread);
    ASSERT_TRUE(w);
    check_texts(w, at("welcome").c_str(), {{"Access ALL of the Web, fast!", headline_font}});
    press(w, 1101);
    ASSERT_EQ(run_end(&r), 0);

    ui_progress_open(false);
    HWND main = main_wait();
    ASSERT_TRUE(main);
    auto seen = check_texts(main, at("progress").c_str());
    EXPECT_TRUE(has_text(seen, "Installing!\nThis should take less than a minute"));
    EXPECT_TRUE(has_text(seen, "Mozilla Firefox add-on"));
    PostMessageW(main, WM_COMMAND, IDCANCEL, 0);
    HWND box = box_wait();
    ASSERT_TRUE(box);
    check_texts(box, at("quit question of the progress window").c_str());
    press(box, 6);
    box_gone();
    // The bar gives way to "Please wait..." in the normal font.
    for (int i = 0; i < 1500 && !GetDlgItem(main, 1204); i++)
        Sleep(20);
    seen = check_texts(main, at("progress after quitting").c_str());
    EXPECT_TRUE(has_text(seen, "Please wait..."));
}

TEST_P(UiFit, AlreadyRunningDamagedInstallFailedErrorDialog)
{
    box_check(ui_box_already_running, 1303, at("already running"),
        "Close other installer and continue");
    box_check(ui_box_damaged, 6, at("damaged installer"),
        "There is a problem with the Vimo installer.\nPlease re-download Vimo from "
        VIMO_SITE_HOST " and run the installer again.");
    box_check(ui_box_install_failed, 1302, at("install failed"),
        "Vimo could not be installed. It is recommended\nto retry.");
    run_t r = {nullptr, ui_error_dialog};
    run_start(&r);
    HWND w = dialog_wait(r.thread);
    ASSERT_TRUE(w);
    auto seen = check_texts(w, at("error dialog").c_str(),
        {{"Problem installing Vimo:", headline_font}});
    EXPECT_TRUE(has_text(seen, "click here"));
    press(w, IDOK);
    run_end(&r);
}

TEST_P(UiFit, UninstallConfirmationUninstallProgress)
{
    box_check(ui_box_confirm_uninstall, 6, at("uninstall confirmation"),
        "Are you sure you want to uninstall Vimo?");
    ui_progress_open(true);
    HWND main = main_wait();
    ASSERT_TRUE(main);
    auto seen = check_texts(main, at("uninstall progress").c_str(),
        {{"Please wait...", wait_font}});
    EXPECT_TRUE(has_text(seen, "Please wait..."));
}

INSTANTIATE_TEST_SUITE_P(Dpi, UiFit, testing::Values(96, 144));

} // namespace
