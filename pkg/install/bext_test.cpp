// Copyright Vimo. Tests of the browser extensions and the media plug-in: the
// Chrome registration, the install windows up to the browser start, the
// window search with stand-in windows, the extension paths, the ActiveX
// registration through the system's regsvr32 and the Firefox-family plug-in.
#include "pkg/install/bext.h"

#include <windows.h>
#include <shlobj.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/step.h"
#include "tests/testdata.h"
#include "util/file.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/win32/proc.h"
#include "util/win32/reg.h"
#include "util/zerr.h"

namespace {

// The lines logged so far; events, which show up as their report requests,
// as "event NAME INFO".
std::vector<std::string> logged(void)
{
    // The capture is converted afresh on each call, so a test that clears test_lines between cases
    // sees just the lines of its current case.
    std::vector<std::string> v;
    for (const test_line &l : test_lines)
        v.push_back(test_event_line(l.msg));
    return v;
}

// Matches a whole line, so an event has to agree in its name and its complete payload; has_part
// below settles for a substring.
bool has(const std::string &line)
{
    for (auto &l : logged()) {
        if (l == line)
            return true;
    }
    return false;
}

bool has_part(const std::string &part)
{
    for (auto &l : logged()) {
        if (l.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// The tests compare app_dir paths literally with registry strings and logged text, where "/" and
// "\" would count as different even though Windows opens both.
std::string backslashed(std::string s)
{
    for (char &c : s) {
        if (c == '/')
            c = '\\';
    }
    return s;
}

// The steps' clock made to run fast: every reading is a second later than
// the one before, so that waits of tens of seconds pass at once. It stays
// installed after use (without the extra seconds), so that the clock never
// goes back for the rest of the suite.
std::atomic<bool> clock_fast;
// Both are in the unit of the raw clock, 10000 to the millisecond. The 10000000 that a fast
// reading adds is therefore 1000 ms.
int64_t clock_base, clock_extra;
int64_t clock_source(void)
{
    // The extra time is accumulated rather than added to one result, so switching the fast mode
    // off keeps the seconds already gained and later readings continue from there.
    if (clock_fast)
        clock_extra += 10000000;
    return (int64_t)GetTickCount64() * 10000 + clock_base + clock_extra;
}
// The base is computed on the first call only, and before the source is replaced, because
// time_ms() must still read the old clock at that point. Later calls just switch the flag.
void clock_fast_set(bool on)
{
    static bool installed;
    if (!installed) {
        // Start a second ahead of the clock every thread has seen so far.
        clock_base = (time_ms() + 1000) * 10000 - (int64_t)GetTickCount64() * 10000;
        time_raw_source_set(clock_source);
        installed = true;
    }
    clock_fast = on;
}

struct BextTest : testing::Test {
    std::string dir;
    int32_t saved_threshold;

    void SetUp() override
    {
        // The steps read the global settings and paths, so each test begins from default settings
        // and a scratch directory of its own.
        settings_reset(&settings);
        settings.silent = true;
        dir = backslashed(scratch_dir());
        str_cpy(&paths.local_appdata, (dir + "\\local").c_str());
        str_cpy(&paths.app_dir, (dir + "\\app").c_str());
        // bext_activex_vlc builds the path of regsvr32.exe from this folder.
        folder_path(&paths.windows_dir, CSIDL_WINDOWS, 0, nullptr);
        mkdir_p(paths.app_dir, 0777);
        // Must follow the change of local_appdata: bext_chrome_installed computes its path once
        // and would otherwise go on looking in the folder of an earlier test.
        bext_paths_reset();
        // Events are logged at DEBUG on the install module.
        saved_threshold = zerr_thresholds[ZM_INDEX(ZM_INSTALL)];
        // Both this threshold and the sink's own L_DEBUG level have to let the events through, or
        // has() would find none of them.
        zerr_thresholds[ZM_INDEX(ZM_INSTALL)] = L_DEBUG;
        test_lines.clear();
        zerr_sink_add(50, L_DEBUG, test_capture, nullptr);
    }
    void TearDown() override
    {
        zerr_sink_del(test_capture, nullptr);
        zerr_thresholds[ZM_INDEX(ZM_INSTALL)] = saved_threshold;
        // Drops the paths cached from this test's directory, so that no later code in the same
        // process keeps using them.
        bext_paths_reset();
        settings_reset(&settings);
    }
};

// Chrome registry registration.

const char *const reg_ids[] = {VIMO_CHROME_REG_IDS};
// BEXT_CHROME_REG_KEY with "\Wow6432Node" filled in, written out here so that a change of the key
// in the code makes the tests fail.
const std::string chrome_reg_base = "Software\\Wow6432Node\\Google\\Chrome\\Extensions";

// A null root is handed on to reg_open just as bext_chrome_reg hands it to the registry writers,
// so that both look in the same place.
bool key_exists(HKEY root, const std::string &path)
{
    HKEY k = reg_open(root, path.c_str(), "r");
    bool found = k != nullptr;
    reg_close(&k);
    return found;
}

TEST_F(BextTest, ChromeRegWritesTheThirdIdentifierAndRemovesAllThree)
{
    // Registry keys outlast a test run, so leftovers of an earlier one are removed before the
    // checks that nothing gets written.
    for (const char *id : reg_ids)
        reg_delete_key(nullptr, (chrome_reg_base + "\\" + id).c_str(), 1);
    std::string key = chrome_reg_base + "\\" + reg_ids[2];

    // Off: nothing is written in any mode.
    for (int mode : {MODE_INSTALL, MODE_UPGRADE, MODE_UNINSTALL}) {
        EXPECT_EQ(bext_chrome_reg(mode), 0);
        EXPECT_FALSE(key_exists(nullptr, key)) << mode;
    }

    settings.chrome_reg = true;
    for (int mode : {MODE_INSTALL, MODE_UPGRADE}) {
        // Without this, the upgrade pass would find the values left by the install pass and
        // succeed even if it wrote nothing.
        reg_delete_key(nullptr, key.c_str(), 1);
        EXPECT_EQ(bext_chrome_reg(mode), 0);
        char *s = nullptr;
        // The version is spelled out in the file name and in the value below, so these
        // expectations have to move together with PRODUCT_VERSION.
        EXPECT_STREQ(reg_query_str(&s, nullptr, key.c_str(), "path"),
            (std::string(paths.app_dir) + "\\vimo_chrome_ext_1.7.697.crx").c_str());
        EXPECT_STREQ(reg_query_str(&s, nullptr, key.c_str(), "version"), "1.7.697");
        str_free(&s);
        // Installing writes the identifier at index 2 alone; indexes 0 and 1 matter only to
        // removal.
        for (int k = 0; k < 2; k++)
            EXPECT_FALSE(key_exists(nullptr, chrome_reg_base + "\\" + reg_ids[k]));
    }

    // Uninstall removes all three with their contents; missing ones are fine.
    for (int k = 0; k < 2; k++) {
        // The nested key makes sure that removal takes a whole subtree, not just a key without
        // children.
        std::string sub = chrome_reg_base + "\\" + reg_ids[k] + "\\deeper";
        ASSERT_EQ(reg_set_str(nullptr, sub.c_str(), "x", "y"), 0);
    }
    EXPECT_EQ(bext_chrome_reg(MODE_UNINSTALL), 0);
    for (const char *id : reg_ids)
        EXPECT_FALSE(key_exists(nullptr, chrome_reg_base + "\\" + id)) << id;
    EXPECT_EQ(bext_chrome_reg(MODE_UNINSTALL), 0);
    // The parent key is shared with other extensions' registrations, so removal must stop at our
    // identifiers.
    EXPECT_TRUE(key_exists(nullptr, chrome_reg_base));
}

// Install windows up to the browser start (there is no browser here).

TEST_F(BextTest, InstallWindowsThatAreOffReportInstalledWithoutOpeningAnything)
{
    // With the switch off, bext_inline sets the result to 1 without launching or waiting, which is
    // why the events say installed 1 with an empty error.
    settings.chrome_inline = settings.firefox_inline = false;
    EXPECT_EQ(bext_chrome_inline(), 0);
    EXPECT_EQ(bext_ff_inline(), 0);
    EXPECT_TRUE(has("event www_dl_win_bext_chrome "
        "{\"step\": \"bext_chrome_inline\", \"err\": \"\", \"installed\": 1}"));
    EXPECT_TRUE(has("event www_dl_win_bext_ff "
        "{\"step\": \"bext_ff_inline\", \"err\": \"\", \"installed\": 1}"));
    EXPECT_FALSE(has_part("ShellExecute"));
}

TEST_F(BextTest, WithoutABrowserTheEventSaysNoBrowser)
{
    struct {
        const char *arg, *query;
    } cases[] = {{nullptr, ""}, {"ref=abc", "&ref=abc"}};
    settings.chrome_inline = settings.firefox_inline = true;
    std::string site = std::string("https://") + VIMO_SITE_HOST + "/bext_install?";
    for (auto &c : cases) {
        // A null argument makes bext_query_arg return an empty string, so "chrome" is followed
        // directly by "&utm_source". With "ref=abc" the address reads
        // "chrome&ref=abc&utm_source=vimoapp".
        str_free(&settings.bext_install_arg);
        if (c.arg)
            str_cpy(&settings.bext_install_arg, c.arg);
        // Otherwise the events of the first case, which are identical, would satisfy the checks of
        // the second.
        test_lines.clear();
        EXPECT_EQ(bext_chrome_inline(), 0);
        EXPECT_EQ(bext_ff_inline(), 0);
        // When shell_execute fails, bext_inline skips the window wait and its result stays -1. The
        // payload reports result > 0, hence installed 0.
        EXPECT_TRUE(has("event www_dl_win_bext_chrome "
            "{\"step\": \"bext_chrome_inline\", \"err\": \"no_browser\", \"installed\": 0}"));
        EXPECT_TRUE(has("event www_dl_win_bext_ff "
            "{\"step\": \"bext_ff_inline\", \"err\": \"no_browser\", \"installed\": 0}"));
        // The refused start names what was asked for.
        EXPECT_TRUE(has_part("lpOperation open lpFile chrome.exe lpParameters --app=" + site +
            "chrome" + c.query + "&utm_source=vimoapp --window-size=400,355 "
            "--window-position=697,329 lpDirectory ")) << c.query;
        EXPECT_TRUE(has_part("lpOperation open lpFile firefox.exe lpParameters -width 375 "
            "-height 225 -new-window " + site + "firefox" + c.query +
            "&utm_source=vimoapp lpDirectory ")) << c.query;
    }
}

// Extension paths.

TEST_F(BextTest, ChromeExtensionCountsAsInstalledOnceItsFolderExists)
{
    // This first call also caches the path. The second call below still sees the new folder,
    // because only the path is kept and its existence is checked again each time.
    EXPECT_FALSE(bext_chrome_installed());
    std::string ext = std::string(paths.local_appdata) +
        "/Google/Chrome/User Data/Default/Extensions/" + VIMO_CHROME_EXT_ID;
    ASSERT_EQ(mkdir_p(ext.c_str(), 0777), 0);
    EXPECT_TRUE(bext_chrome_installed());
}

TEST_F(BextTest, FirefoxAddOnLivesInTheFirstProfileDirectory)
{
    std::string roaming = dir + "\\roaming";
    // Three situations give null in turn: no Profiles folder, an empty one, and one holding just a
    // plain file, which the "d" filter of the listing leaves out.
    EXPECT_EQ(bext_ff_path_of(roaming.c_str()), nullptr);
    std::string profiles = roaming + "/Mozilla/Firefox/Profiles";
    ASSERT_EQ(mkdir_p(profiles.c_str(), 0777), 0);
    EXPECT_EQ(bext_ff_path_of(roaming.c_str()), nullptr);
    ASSERT_EQ(file_write_all((profiles + "/0.file").c_str(), "x", 1, nullptr), 0);
    EXPECT_EQ(bext_ff_path_of(roaming.c_str()), nullptr);
    for (const char *p : {"x9.default", "b1.release", "c5.other"})
        ASSERT_EQ(mkdir_p((profiles + "/" + p).c_str(), 0777), 0);
    // x9.default was created first, yet b1.release is expected: the order of the listing decides,
    // not the order of creation. The extension folder itself does not exist here, since
    // bext_ff_path_of only builds the name.
    char *path = bext_ff_path_of(roaming.c_str());
    EXPECT_STREQ(path, (profiles + "/b1.release/extensions/" VIMO_FIREFOX_ADDON_ID).c_str());
    str_free(&path);
}

// The window search.

TEST_F(BextTest, WithoutAnyBrowserWindowTheWaitGivesUpAfterTenSeconds)
{
    bext_launch_time = time(nullptr) + 3600; // no window is new
    const char *err = "";
    clock_fast_set(true);
    int64_t start = time_ms();
    int rv = bext_window_wait("Vimo_NoSuchClass_", "Vimo extension install", "Untitled",
        &err, bext_chrome_installed, 400, 355);
    int64_t waited = time_ms() - start;
    clock_fast_set(false);
    EXPECT_EQ(rv, -1);
    EXPECT_STREQ(err, "window_cant_open");
    // The upper bound shows that the limit was never raised to 30 s. The fast clock advances at
    // least a second per reading, so the wait ends soon after 10 s on that clock.
    EXPECT_GT(waited, 10000);
    EXPECT_LT(waited, 30000);
}

// A stand-in browser window on a thread of its own: records the close
// request and, when asked, goes away by itself once it has been resized,
// as when the user closes it.
struct stand_in_t {
    std::wstring cls, title;
    bool leave_after_resize;
    std::atomic<bool> got_close{false}, resized{false};
    // Written by the window's thread on WM_CLOSE and not atomic, so tests read it only after
    // stand_in_stop has joined that thread.
    RECT at_close{};
    HWND hwnd = nullptr;
    // A manual-reset event, set once hwnd has its final value; the starting thread must not read
    // hwnd before that.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread thread;
};

// Messages sent while CreateWindowExW runs arrive before the user data is set, so s is still null
// then; the WM_WINDOWPOSCHANGED case checks for that. Unless a case returns, the message goes on
// to DefWindowProcW, which for WM_CLOSE destroys the window and so leads to WM_DESTROY and the end
// of the loop.
LRESULT CALLBACK stand_in_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    stand_in_t *s = (stand_in_t *)GetWindowLongPtrW(w, GWLP_USERDATA);
    switch (msg) {
    case WM_CLOSE:
        s->got_close = true;
        GetWindowRect(w, &s->at_close);
        break;
    case WM_WINDOWPOSCHANGED:
        // SWP_NOSIZE filters out plain moves, and the exchange lets only the first resize through,
        // so at most one WM_APP is posted from here. Posting rather than destroying at once lets
        // the resize call finish first.
        if (s && !(((WINDOWPOS *)lp)->flags & SWP_NOSIZE) && !s->resized.exchange(true) &&
            s->leave_after_resize) {
            PostMessageW(w, WM_APP, 0, 0);
        }
        break;
    // DestroyWindow works only on the thread that owns the window, so stand_in_stop asks for it
    // through this message. It bypasses WM_CLOSE, which keeps got_close false for windows that the
    // code under test did not close.
    case WM_APP:
        DestroyWindow(w);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

// A window's messages go to the thread that created it, so creation and message loop both belong
// here, while the test's thread is blocked in bext_window_wait.
void stand_in_run(stand_in_t *s)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = stand_in_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = s->cls.c_str();
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, s->cls.c_str(), s->title.c_str(), WS_OVERLAPPEDWINDOW,
        5, 7, 200, 150, nullptr, nullptr, wc.hInstance, nullptr);
    if (w) {
        SetWindowLongPtrW(w, GWLP_USERDATA, (LONG_PTR)s);
        ShowWindow(w, SW_SHOWNORMAL);
    }
    // Signalled even when creation failed, with hwnd null; otherwise stand_in_start would wait
    // forever.
    s->hwnd = w;
    SetEvent(s->ready);
    MSG m;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error, so "> 0" ends the loop for both.
    while (w && GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    // Possible only once the window is gone. It frees the class name, which the next case may
    // register again.
    UnregisterClassW(s->cls.c_str(), wc.hInstance);
}

// Starts the stand-in; false when this session cannot make windows.
bool stand_in_start(stand_in_t *s, const wchar_t *cls, const wchar_t *title, bool leave)
{
    s->cls = cls;
    s->title = title;
    s->leave_after_resize = leave;
    s->thread = std::thread(stand_in_run, s);
    WaitForSingleObject(s->ready, INFINITE);
    // On failure the thread has already been joined, so the caller must not call stand_in_stop,
    // which would join it a second time.
    if (!s->hwnd)
        s->thread.join();
    return s->hwnd != nullptr;
}

// The window may already be gone, closed by the wait or by itself, hence the IsWindow check. After
// the join the recorded fields no longer change.
void stand_in_stop(stand_in_t *s)
{
    if (IsWindow(s->hwnd))
        PostMessageW(s->hwnd, WM_APP, 0, 0);
    s->thread.join();
    CloseHandle(s->ready);
}

// bext_installed_fn takes no context argument, so the count has to be a global, which the test
// resets before use.
std::atomic<int> installed_calls;
bool installed_on_third_look(void) { return ++installed_calls >= 3; }
bool never_installed(void) { return false; }

// bext_window_wait takes sizes at 96 DPI. At 120 DPI, 400 becomes 500 and 355 becomes 444, as
// MulDiv rounds 443.75 to the nearest integer.
int scaled(int v)
{
    HDC dc = GetDC(nullptr);
    int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
    return MulDiv(v, dpi, 96);
}

TEST_F(BextTest, FoundInstallWindowIsSizedCentredAndClosedOnceInstalled)
{
    stand_in_t s;
    if (!stand_in_start(&s, L"Chrome_WidgetWin_", L"Vimo extension install", false))
        GTEST_SKIP() << "no desktop to make windows on (tests/e2e/bext_window_test.sh runs "
            "this on a display)";
    installed_calls = 0;
    bext_launch_time = time(nullptr);
    const char *err = "";
    EXPECT_EQ(bext_window_wait("Chrome_WidgetWin_", "Vimo extension install", "Untitled",
        &err, installed_on_third_look, 400, 355), 0);
    EXPECT_STREQ(err, "");
    // WM_CLOSE was posted before stand_in_stop posts WM_APP to the same queue, so the close is
    // handled first and at_close is filled in by the time of the join.
    stand_in_stop(&s);
    EXPECT_TRUE(s.got_close);
    // Exactly three: the wait leaves its loop right after the look that succeeds and does not ask
    // again.
    EXPECT_EQ(installed_calls, 3);
    RECT work;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    RECT r = s.at_close;
    EXPECT_EQ(r.right - r.left, scaled(400));
    EXPECT_EQ(r.bottom - r.top, scaled(355));
    // With a work area 1920 wide starting at 0 and 96 DPI, this gives (1920 - 400) / 2 = 760.
    EXPECT_EQ(r.left, work.left + (work.right - work.left - scaled(400)) / 2);
    EXPECT_EQ(r.top, work.top + (work.bottom - work.top - scaled(355)) / 2);
}

TEST_F(BextTest, InstallWindowFoundByPartsEndsTheWaitWhenTheUserClosesIt)
{
    // Neither case is an exact match for FindWindowW, the first because of its title and the
    // second because of its class, so both rely on the substring search over the top-level
    // windows.
    struct {
        const wchar_t *cls, *title;
    } cases[] = {
        {L"MozillaWindowClass", L"Vimo extension install - Mozilla Firefox"},
        {L"xMozillaWindowClassx", L"Vimo extension install"},
    };
    for (auto &c : cases) {
        stand_in_t s;
        if (!stand_in_start(&s, c.cls, c.title, true))
            GTEST_SKIP() << "no desktop to make windows on";
        const char *err = "";
        // never_installed leaves the window's disappearance as the only way out of the wait, and
        // that counts as success: the result is 0 although nothing was installed.
        EXPECT_EQ(bext_window_wait("MozillaWindowClass", "Vimo extension install",
            "Mozilla Firefox", &err, never_installed, 375, 225), 0);
        stand_in_stop(&s);
        EXPECT_TRUE(s.resized);
        EXPECT_FALSE(s.got_close);
    }
}

// None of the titles contains the install title, so each wait fails; what varies is whether the
// window counts as one of the new browser. Case one qualifies by its default title, case two by
// its process start time. Case three has neither, and case four fails earlier because its class
// merely contains the part instead of beginning with it.
TEST_F(BextTest, BrowserWindowWithoutThePageTitleGetsThirtySeconds)
{
    // The test's own process is older than a launch time of now and younger
    // than one of 1970.
    struct {
        const wchar_t *cls, *title;
        int64_t launch;
        const char *err;
        // The lower bound is the limit that should apply. The upper one leaves room for the extra
        // seconds that the test's own clock readings add.
        int64_t min_ms, max_ms;
    } cases[] = {
        {L"Chrome_WidgetWin_1", L"Untitled", time(nullptr) + 3600, "untitled_with_class",
            30000, 60000},
        {L"Chrome_WidgetWin_1", L"New Tab", 1, "untitled_with_class", 30000, 60000},
        {L"Chrome_WidgetWin_1", L"New Tab", time(nullptr) + 3600, "window_cant_open",
            10000, 30000},
        {L"xChrome_WidgetWin_1", L"Untitled", 1, "window_cant_open", 10000, 30000},
    };
    for (auto &c : cases) {
        stand_in_t s;
        if (!stand_in_start(&s, c.cls, c.title, false))
            GTEST_SKIP() << "no desktop to make windows on";
        // Has to be set before the wait, which copies it once on entry.
        bext_launch_time = c.launch;
        const char *err = "";
        clock_fast_set(true);
        int64_t start = time_ms();
        int rv = bext_window_wait("Chrome_WidgetWin_", "Vimo extension install", "Untitled",
            &err, never_installed, 400, 355);
        int64_t waited = time_ms() - start;
        clock_fast_set(false);
        stand_in_stop(&s);
        EXPECT_EQ(rv, -1);
        EXPECT_STREQ(err, c.err);
        EXPECT_GT(waited, c.min_ms);
        EXPECT_LT(waited, c.max_ms);
        // A wait that gives up leaves the browser's window open.
        EXPECT_FALSE(s.got_close);
    }
}

// ActiveX media plug-in through the system's regsvr32.

const char *const axvlc_clsid = "CLSID\\{6E0B6A5C-3D1F-4B8E-9A27-5C41D0F3B9E2}";

TEST_F(BextTest, ActiveXPluginIsRegisteredAndUnregisteredByRegsvr32)
{
    // The library is taken from the product directory beside the test program's, so it has to be
    // there before the test runs.
    std::string src = test_exe_dir() + "/../product/vlc/axvlc.dll";
    std::string vlc = std::string(paths.app_dir) + "\\vlc";
    ASSERT_EQ(mkdir_p(vlc.c_str(), 0777), 0);
    ASSERT_TRUE(CopyFileA(src.c_str(), (vlc + "\\axvlc.dll").c_str(), FALSE)) << src;

    EXPECT_EQ(bext_activex_vlc(MODE_INSTALL), 0);
    EXPECT_TRUE(has("event www_dl_win_vlc_plugin_ext_install_err "
        "{\"step\": \"activex_vlc_plugin\", \"err\": 0}"));
    char *s = nullptr;
    std::string server = std::string(axvlc_clsid) + "\\InprocServer32";
    // The unnamed value of InprocServer32 holds the path the library was registered from, which
    // shows that the copy in app_dir was used.
    EXPECT_STREQ(reg_query_str(&s, HKEY_CLASSES_ROOT, server.c_str(), nullptr),
        (vlc + "\\axvlc.dll").c_str());
    str_free(&s);

    EXPECT_EQ(bext_activex_vlc(MODE_UNINSTALL), 0);
    EXPECT_TRUE(has("event www_dl_win_vlc_plugin_ext_uninstall_err "
        "{\"step\": \"activex_vlc_plugin\", \"err\": 0}"));
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, axvlc_clsid));
    // The failure message has spaces in this text while the event's step name has underscores, so
    // only a logged failure would match.
    EXPECT_FALSE(has_part("activex vlc plugin"));
}

TEST_F(BextTest, ActiveXPluginThatCannotBeLoadedFailsWithTheToolsCode)
{
    // Nothing has been copied into app_dir here, so the tool finds no library in either mode.
    for (int mode : {MODE_INSTALL, MODE_UNINSTALL}) {
        const char *un = mode == MODE_UNINSTALL ? "un" : "";
        test_lines.clear();
        EXPECT_EQ(bext_activex_vlc(mode), -1);
        std::string event = std::string("event www_dl_win_vlc_plugin_ext_") + un +
            "install_err {\"step\": \"activex_vlc_plugin\", \"err\": ";
        std::string code;
        for (auto &l : logged()) {
            // Cuts off the event's prefix and the closing brace: a line ending in "err": 3} yields
            // "3". The same code must then appear in the failure message, whereas the function
            // itself returns -1.
            if (!l.compare(0, event.size(), event))
                code = l.substr(event.size(), l.size() - event.size() - 1);
        }
        ASSERT_FALSE(code.empty()) << mode;
        EXPECT_NE(code, "0");
        EXPECT_TRUE(has(std::string("failed ") + un + "installing activex vlc plugin " + code));
    }
}

// Firefox-family media plug-in.

TEST_F(BextTest, FirefoxPluginReplacesEveryOlderRegistrationOfOurs)
{
    const std::string base = "Software\\MozillaPlugins\\";
    const std::string id = "@" VIMO_WEB_DOMAIN "/vlc";
    // The key is in the user's hive and outlasts a run, so it is removed first to make the case
    // without a key real.
    reg_delete_key(HKEY_CURRENT_USER, "Software\\MozillaPlugins", 1);
    // Without the key at all, the registration is still written.
    EXPECT_EQ(bext_firefox_vlc(), 0);

    // Removal compares the beginning of the name, case included. So id + "x" goes too, although no
    // version follows, while a name with another letter case or with something in front of the id
    // stays.
    struct {
        std::string name;
        bool stays;
    } keys[] = {
        {id + ",version=1.0.12", false},
        {id + "x", false},
        {id + ",version=1.7.697", false},
        {"@other.example.org/vlc", true},
        {"@VIMO.example.com/vlc,version=1.0.9", true}, // other case, other key
        {"x" + id, true},
    };
    for (auto &k : keys) {
        ASSERT_EQ(reg_set_str(HKEY_CURRENT_USER, (base + k.name + "\\sub").c_str(), "Path",
            "old"), 0);
        ASSERT_EQ(reg_set_str(HKEY_CURRENT_USER, (base + k.name).c_str(), "Path", "old"), 0);
    }
    EXPECT_EQ(bext_firefox_vlc(), 0);
    for (auto &k : keys) {
        // The current version is removed with the others and then written again, so it exists in
        // the end and is checked separately below.
        if (k.name == id + ",version=1.7.697")
            continue;
        EXPECT_EQ(key_exists(HKEY_CURRENT_USER, base + k.name), k.stays) << k.name;
    }
    std::string now = base + id + ",version=1.7.697";
    // The missing subkey proves that the old key was deleted and created anew, not merely given a
    // new Path.
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, now + "\\sub"));
    char *s = nullptr;
    EXPECT_STREQ(reg_query_str(&s, HKEY_CURRENT_USER, now.c_str(), "Path"),
        (std::string(paths.app_dir) + "\\vlc").c_str());
    str_free(&s);
    reg_delete_key(HKEY_CURRENT_USER, "Software\\MozillaPlugins", 1);
}

} // namespace
