// Copyright Vimo. Browser extensions and the media plug-in. The install
// windows open the product's install page in a small browser window, find
// that window among the desktop's top-level windows and keep it in front
// until the extension shows up in the browser profile or the user closes it.
#include "pkg/install/bext.h"

#include <windows.h>
#include <shlobj.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include "build_config.h"
#include "pkg/install/event.h"
#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/product.h"
#include "pkg/install/progress.h"
#include "pkg/install/step.h"
#include "pkg/install/window.h"
#include "util/file.h"
#include "util/str.h"
#include "util/sys.h"
#include "util/thread.h"
#include "util/win32/proc.h"
#include "util/win32/reg.h"
#include "util/zerr.h"

#define BEXT_TITLE_PART "Vimo extension install"
#define BEXT_CHROME_CRX "vimo_chrome_ext_" PRODUCT_VERSION
#define BEXT_CHROME_REG_KEY "Software%s\\Google\\Chrome\\Extensions"
#define BEXT_FF_PLUGIN_ID "@" VIMO_WEB_DOMAIN "/vlc"
#define BEXT_WAIT_MS 10000         // for any window of the browser to appear
#define BEXT_WAIT_BROWSER_MS 30000 // for the page title once one did
#define BEXT_POLL_MS 100

int64_t bext_launch_time;

static char *chrome_ext_path, *ff_ext_path;
static bool chrome_ext_known, ff_ext_known;

void bext_paths_reset(void)
{
    str_free(&chrome_ext_path);
    str_free(&ff_ext_path);
    chrome_ext_known = ff_ext_known = false;
}

bool bext_chrome_installed(void)
{
    if (!chrome_ext_known) {
        str_fmt(&chrome_ext_path, "%s/Google/Chrome/User Data/Default/Extensions/%s",
            paths.local_appdata, VIMO_CHROME_EXT_ID);
        chrome_ext_known = true;
    }
    return file_exists(chrome_ext_path);
}

char *bext_ff_path_of(const char *roaming)
{
    char *profiles = nullptr, *path = nullptr;
    char **dirs = nullptr;
    str_fmt(&profiles, "%s/Mozilla/Firefox/Profiles", roaming);
    // Without Firefox there is nothing to list, and nothing worth a failed
    // listing in the log.
    if (file_exists(profiles) && file_scandir(&dirs, profiles, nullptr, "d") && dirs[0])
        str_fmt(&path, "%s/%s/extensions/%s", profiles, dirs[0], VIMO_FIREFOX_ADDON_ID);
    lines_free(&dirs);
    str_free(&profiles);
    return path;
}

bool bext_ff_installed(void)
{
    if (!ff_ext_known) {
        char *roaming = nullptr;
        if (!folder_path(&roaming, CSIDL_APPDATA, 0, nullptr) && roaming && *roaming)
            ff_ext_path = bext_ff_path_of(roaming);
        str_free(&roaming);
        ff_ext_known = true;
    }
    return ff_ext_path && file_exists(ff_ext_path);
}

// The window search: the parts of the install window, and what marks a
// window of the browser that was just launched.
struct bext_search_t {
    const wchar_t *class_part, *title_part, *default_title;
    int64_t launch;
    HWND found;
};

struct bext_wintext_t {
    wchar_t cls[256], title[512];
};

static void bext_wintext(HWND w, bext_wintext_t *t)
{
    if (!GetClassNameW(w, t->cls, ARRAYSIZE(t->cls)))
        t->cls[0] = 0;
    if (!GetWindowTextW(w, t->title, ARRAYSIZE(t->title)))
        t->title[0] = 0;
}

static BOOL CALLBACK bext_install_window_cb(HWND w, LPARAM lp)
{
    bext_search_t *s = (bext_search_t *)lp;
    bext_wintext_t t;
    bext_wintext(w, &t);
    if (!wcsstr(t.cls, s->class_part) || !wcsstr(t.title, s->title_part))
        return TRUE;
    s->found = w;
    return FALSE;
}

// The install window: an exact match first, else the first top-level window
// whose class and title contain the parts.
static HWND bext_install_window(bext_search_t *s)
{
    HWND w = FindWindowW(s->class_part, s->title_part);
    if (w)
        return w;
    s->found = nullptr;
    EnumWindows(bext_install_window_cb, (LPARAM)s);
    return s->found;
}

static BOOL CALLBACK bext_browser_window_cb(HWND w, LPARAM lp)
{
    bext_search_t *s = (bext_search_t *)lp;
    bext_wintext_t t;
    bext_wintext(w, &t);
    if (wcsncmp(t.cls, s->class_part, wcslen(s->class_part)))
        return TRUE;
    bool fresh = !wcscmp(t.title, s->default_title);
    if (!fresh) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        int64_t started = pid ? process_start_time(pid) : 0;
        // 0 and -1 mean the start time could not be read.
        fresh = started > 0 && started >= s->launch;
    }
    if (!fresh)
        return TRUE;
    s->found = w;
    return FALSE;
}

static bool bext_browser_window(bext_search_t *s)
{
    s->found = nullptr;
    EnumWindows(bext_browser_window_cb, (LPARAM)s);
    return s->found != nullptr;
}

int bext_window_wait(const char *class_part, const char *title_part,
    const char *default_title, const char **err, bext_installed_fn installed,
    int w, int h)
{
    wchar_t *cls = utf8_to_utf16(class_part), *title = utf8_to_utf16(title_part);
    wchar_t *def = utf8_to_utf16(default_title);
    bext_search_t s = {cls, title, def, bext_launch_time, nullptr};
    int64_t start = time_ms(), limit = BEXT_WAIT_MS;
    int rv = 0;
    HWND win;
    while (!(win = bext_install_window(&s))) {
        // A browser window that has not got the page title yet earns the
        // page more time to load.
        bool browser = bext_browser_window(&s);
        if (browser)
            limit = BEXT_WAIT_BROWSER_MS;
        if (time_ms() - start > limit) {
            *err = browser ? "untitled_with_class" : "window_cant_open";
            rv = -1;
            goto out;
        }
        sleep_ms(BEXT_POLL_MS);
    }
    ui_window_size(win, w, h);
    ui_window_center(win);
    ui_bring_to_foreground(win);
    // The user may take as long as they like; the window is ours to close
    // only once the extension is in.
    while ((win = bext_install_window(&s))) {
        if (installed()) {
            PostMessageW(win, WM_CLOSE, 0, 0);
            break;
        }
        sleep_ms(BEXT_POLL_MS);
    }
out:
    free(cls);
    free(title);
    free(def);
    return rv;
}

// What differs between the browsers' install windows.
struct bext_browser_t {
    bool on;
    int row;
    const char *exe, *params, *class_part, *default_title;
    bext_installed_fn installed;
    int w, h;
    const char *event, *payload_fmt;
};

static void bext_inline(const bext_browser_t *b)
{
    ui_status_set(b->row, 0);
    const char *err = "";
    int result = -1;
    if (!b->on) {
        result = 1;
    } else {
        bext_launch_time = time(nullptr);
        if (!shell_execute(nullptr, "open", b->exe, b->params, nullptr, SW_SHOWNORMAL)) {
            err = "no_browser";
        } else {
            ui_main_to_front();
            if (!bext_window_wait(b->class_part, BEXT_TITLE_PART, b->default_title, &err,
                b->installed, b->w, b->h)) {
                result = b->installed() ? 1 : -1;
            }
        }
    }
    install_event(b->event, sv_fmt(b->payload_fmt, err, result > 0 ? 1 : 0));
    ui_status_set(b->row, result);
    ui_main_to_front();
}

// "&<arg>" of the install argument, or nothing.
static const char *bext_query_arg(void)
{
    return settings.bext_install_arg ? sv_fmt("&%s", settings.bext_install_arg) : "";
}

int bext_chrome_inline(void)
{
    char *params = nullptr;
    if (settings.chrome_inline) {
        // The fixed position is kept for compatibility with the product's other
        // programs; the window is centred once it shows (bext_window_wait).
        str_fmt(&params, "--app=https://%s/bext_install?chrome%s&utm_source=vimoapp"
            " --window-size=%d,%d --window-position=697,329", VIMO_SITE_HOST,
            bext_query_arg(), 400, 355);
    }
    bext_browser_t b = {settings.chrome_inline, UI_ROW_CHROME, "chrome.exe", params,
        "Chrome_WidgetWin_", "Untitled", bext_chrome_installed, 400, 355,
        "www_dl_win_bext_chrome",
        "{\"step\": \"bext_chrome_inline\", \"err\": %5.s, \"installed\": %d}"};
    bext_inline(&b);
    str_free(&params);
    return 0;
}

int bext_ff_inline(void)
{
    char *params = nullptr;
    if (settings.firefox_inline) {
        str_fmt(&params, "-width %d -height %d -new-window "
            "https://%s/bext_install?firefox%s&utm_source=vimoapp", 375, 225,
            VIMO_SITE_HOST, bext_query_arg());
    }
    bext_browser_t b = {settings.firefox_inline, UI_ROW_FIREFOX, "firefox.exe", params,
        "MozillaWindowClass", "Mozilla Firefox", bext_ff_installed, 375, 225,
        "www_dl_win_bext_ff",
        "{\"step\": \"bext_ff_inline\", \"err\": %5.s, \"installed\": %d}"};
    bext_inline(&b);
    str_free(&params);
    return 0;
}

int bext_chrome_reg(int mode)
{
    if (!settings.chrome_reg)
        return 0;
    static const char *const ids[] = {VIMO_CHROME_REG_IDS};
    static_assert(ARRAYSIZE(ids) == 3, "three Chrome registration identifiers");
    char *base = nullptr;
    str_fmt(&base, BEXT_CHROME_REG_KEY, "\\Wow6432Node");
    // A registration that cannot be written or removed is no reason to stop
    // the installation: Chrome simply does not offer the extension.
    if (mode == MODE_UNINSTALL) {
        for (const char *id : ids)
            reg_delete_key(nullptr, sv_fmt("%s\\%s", base, id), 1);
    } else {
        const char *key = sv_fmt("%s\\%s", base, ids[2]);
        reg_set_str(nullptr, key, "path", sv_fmt("%s\\%s.crx", paths.app_dir, BEXT_CHROME_CRX));
        reg_set_str(nullptr, key, "version", PRODUCT_VERSION);
    }
    str_free(&base);
    return 0;
}

int bext_activex_vlc(int mode)
{
    const char *un = mode == MODE_UNINSTALL ? "un" : "";
    char *windows = nullptr;
    str_cpy(&windows, paths.windows_dir);
    path_to_slash(windows);
    int prev = sys_exec_set_timeout(10);
    int rc = sys_exec("%s/system32/regsvr32.exe /s %s \"%s\\vlc\\%s\"", windows,
        *un ? "/u" : "", paths.app_dir, "axvlc.dll");
    sys_exec_set_timeout(prev);
    str_free(&windows);
    install_event(sv_fmt("www_dl_win_vlc_plugin_ext_%sinstall_err", un),
        sv_fmt("{\"step\": \"activex_vlc_plugin\", \"err\": %d}", rc));
    if (rc)
        return zerr(ZM_INSTALL | L_ERR, "failed %sinstalling activex vlc plugin %d", un, rc);
    return 0;
}

int bext_firefox_vlc(void)
{
    const size_t id_len = strlen(BEXT_FF_PLUGIN_ID);
    HKEY key = reg_open(HKEY_CURRENT_USER, "Software\\MozillaPlugins", "wr");
    if (key) {
        // Collected first: deleting while enumerating would shift the indexes.
        char **old = nullptr;
        char *name = nullptr;
        for (int i = 0; !reg_enum_subkey(key, i, &name); i++) {
            if (!strncmp(name, BEXT_FF_PLUGIN_ID, id_len))
                lines_add(&old, name);
        }
        for (char **p = old; p && *p; p++)
            reg_delete_key(key, *p, 1);
        lines_free(&old);
        str_free(&name);
        reg_close(&key);
    }
    return reg_set_str(HKEY_CURRENT_USER,
        "Software\\MozillaPlugins\\" BEXT_FF_PLUGIN_ID ",version=" PRODUCT_VERSION, "Path",
        sv_fmt("%s\\vlc", paths.app_dir));
}
