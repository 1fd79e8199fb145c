// Copyright Vimo. What Windows and a user get of setup.exe's windows: its
// manifest declares it DPI aware (system aware), so that Windows hands it the
// screen's DPI instead of stretching it; and the real program scales its
// windows itself (under Wine at 144 DPI, set for the run; on Windows at the
// system's DPI). Wine hands every program the screen's DPI whatever its
// manifest says, so the manifest is read as the system reads it. Under Wine
// the suite needs a display: windows_test.sh gives it one.
#include <windows.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "tests/testdata.h"

namespace {

// Control ids of the welcome window (its cancel button, its install button)
// and of the quit question (yes, no).
enum { ID_CANCEL = 1002, ID_INSTALL = 1101, ID_YES = 6, ID_NO = 7 };

// A DPI setting of the program's manifest as the system reads it ("" when
// it has none).
std::string manifest_setting(const std::string &exe, const wchar_t *ns, const wchar_t *name)
{
    std::wstring path = test_wide(exe);
    ACTCTXW ctx = {};
    ctx.cbSize = sizeof ctx;
    ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    ctx.lpSource = path.c_str();
    ctx.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE actx = CreateActCtxW(&ctx);
    if (actx == INVALID_HANDLE_VALUE)
        return "";
    wchar_t value[64] = L"";
    SIZE_T n = 0;
    if (!QueryActCtxSettingsW(0, actx, ns, name, value, 64, &n))
        value[0] = 0;
    ReleaseActCtx(actx);
    char utf8[192] = "";
    WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8, sizeof utf8, nullptr, nullptr);
    return utf8;
}

TEST(Windows, ManifestDeclaresSystemDpiAwareness)
{
    std::string exe = e2e_build_dir() + "\\setup.exe";
    EXPECT_EQ(manifest_setting(exe, L"http://schemas.microsoft.com/SMI/2005/WindowsSettings",
                  L"dpiAware"), "true");
    EXPECT_EQ(manifest_setting(exe, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                  L"dpiAwareness"), "system");
}

struct find_t {
    DWORD pid;
    int id;
    HWND found;
};

BOOL CALLBACK find_window(HWND w, LPARAM lp)
{
    find_t *f = (find_t *)lp;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    HWND c = pid == f->pid && IsWindowVisible(w) && test_window_text(w).rfind("Vimo", 0) == 0 ?
        GetDlgItem(w, f->id) : nullptr;
    if (!c || !IsWindowVisible(c))
        return TRUE;
    f->found = w;
    return FALSE;
}

// Waits for a shown top-level window of the program P titled "Vimo..."
// with a shown control ID; null when none came.
HWND wait_window(e2e_proc_t &p, int id)
{
    find_t f = {GetProcessId(p.process), id, nullptr};
    e2e_wait([&] {
        EnumWindows(find_window, (LPARAM)&f);
        return f.found != nullptr;
    });
    return f.found;
}

// The window's outer size in the screen's pixels, "W H".
std::string size_of(HWND w)
{
    RECT r = {};
    GetWindowRect(w, &r);
    return std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top);
}

std::string scaled(int width, int height, int dpi)
{
    return std::to_string(MulDiv(width, dpi, 96)) + " " + std::to_string(MulDiv(height, dpi, 96));
}

void press(HWND w, int id)
{
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(w, id));
}

// The DPI setup.exe runs at: under Wine 144, set in the prefix for the run
// (its X11 driver unmanaged, so that windows come and go at once); on
// Windows the system's, as a DPI-aware program sees it.
int dpi_for_the_run(void)
{
    if (!e2e_wine()) {
        HDC screen = GetDC(nullptr);
        int dpi = GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(nullptr, screen);
        return dpi;
    }
    HKEY k;
    DWORD dpi = 144;
    if (!RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0,
            KEY_SET_VALUE, nullptr, &k, nullptr)) {
        RegSetValueExW(k, L"LogPixels", 0, REG_DWORD, (const BYTE *)&dpi, sizeof dpi);
        RegCloseKey(k);
    }
    e2e_reg_set("HKCU\\Software\\Wine\\X11 Driver", "Managed", "N");
    return (int)dpi;
}

// Window sizes in the screen's pixels whatever this program's own DPI:
// per-monitor aware where the system has that, else system aware.
void see_physical_pixels(void)
{
    typedef BOOL(WINAPI * set_context_t)(HANDLE);
    auto set_context = (set_context_t)(void *)GetProcAddress(GetModuleHandleW(L"user32.dll"),
        "SetThreadDpiAwarenessContext");
    if (!set_context || !set_context((HANDLE)-3)) // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE
        SetProcessDPIAware();
}

// The welcome window (400x335) and its quit question (293x126), scaled to
// the DPI; quitting there ends the run with -1.
TEST(Windows, WelcomeAndQuitQuestionScaleWithTheDpi)
{
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t put_back;
    e2e_setup_copy();
    see_physical_pixels();
    int dpi = dpi_for_the_run();
    e2e_proc_t run;
    ASSERT_TRUE(
        run.start(std::string(E2E_SETUP) + " --no-rmt-conf --no-analytics --no-ext-install"));
    HWND welcome = wait_window(run, ID_INSTALL);
    ASSERT_TRUE(welcome) << "no welcome window";
    EXPECT_EQ(size_of(welcome), scaled(400, 335, dpi)) << "welcome window at " << dpi << " DPI";
    press(welcome, ID_CANCEL);
    HWND question = wait_window(run, ID_NO);
    ASSERT_TRUE(question) << "no quit question";
    EXPECT_EQ(size_of(question), scaled(293, 126, dpi)) << "quit question at " << dpi << " DPI";
    press(question, ID_YES);
    uint32_t code = 0;
    ASSERT_TRUE(e2e_proc_exit(run, &code, 60)) << "still running after quitting";
    EXPECT_EQ(code, (uint32_t)-1) << "exit code after quitting";
}

} // namespace
