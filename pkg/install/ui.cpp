// Copyright Vimo. The installer's dialogs: the welcome window, the fixed
// message boxes, the error dialog and the system message box. Every one
// logs its question first; in silent mode none is shown and each returns
// its default answer, so that an unattended installation never waits.
#include "pkg/install/ui.h"

#include <windows.h>
#include <commctrl.h>
#include <stdint.h>
#include <stdlib.h>

#include "build_config.h"
#include "pkg/install/event.h"
#include "pkg/install/options.h"
#include "pkg/install/window.h"
#include "util/str.h"
#include "util/zerr.h"

static_assert(UI_ID_YES == IDYES && UI_ID_NO == IDNO, "the boxes answer with the system's ids");

// The system's question-mark icon (IDI_QUESTION) and the size of the
// static that shows a box's icon.
enum { ICON_QUESTION = 32514, ICON_SIZE = 32 };
// The most buttons a box may have.
enum { BOX_BUTTONS_MAX = 3 };

// The welcome window: its size, and the closing animation that shrinks it
// to the progress window's size (outer, logical) around its centre, at most
// STEP pixels per tick in each direction.
enum {
    WELCOME_W = 400, WELCOME_H = 335,
    WELCOME_END_W = 380, WELCOME_END_H = 161,
    WELCOME_TICK_MS = 5,
    WELCOME_STEP_W = 20, WELCOME_STEP_H = 40,
};

// Where the error dialog's "click here" searches.
#define UI_SEARCH_HOST "www.google.com"

volatile long ui_retry_refused;

namespace {

struct box_button {
    int id;
    int x, y, w, h;
    const char *label;
};

struct box_def {
    int level;
    int width, height;
    int icon, icon_x, icon_y; // icon 0: none, else a system icon
    bool link;                // the text is link markup
    int tx, ty, tw, th;
    const char *text;
    bool close_disabled;
    bool uninstall; // titled "Vimo™ - Uninstall"
    int default_id;
    int nbuttons;
    box_button buttons[BOX_BUTTONS_MAX];
};

const box_def box_already_running = {L_ERR, 330, 151, 0, 0, 0, false, 17, 14, 281, 30,
    "The Vimo installer is already running.", false, false, UI_ID_CLOSE_THIS, 2,
    {{UI_ID_CLOSE_OTHER, 20, 60, 170, 23, "Close other installer and continue"},
        {UI_ID_CLOSE_THIS, 200, 60, 100, 23, "Close this installer"}}};

const box_def box_install_failed = {L_ERR, 287, 151, 0, 0, 0, false, 17, 14, 264, 30,
    "Vimo could not be installed. It is recommended\nto retry.", false, false, UI_ID_RETRY, 2,
    {{UI_ID_RETRY, 104, 65, 75, 23, "Retry"}, {UI_ID_CLOSE_THIS, 188, 65, 75, 23, "Quit"}}};

#define SITE_LINK "<a href=\"https://" VIMO_SITE_HOST "/\">" VIMO_SITE_HOST "</a>"

const box_def box_older_version = {L_ERR, 420, 163, 0, 0, 0, true, 17, 14, 415, 76,
    "This version of Vimo is older than the one currently installed on your computer.\n\n"
    "Please Download and install the latest version from " SITE_LINK,
    false, false, UI_ID_CLOSE_THIS, 1, {{UI_ID_CLOSE_THIS, 172, 95, 75, 23, "Get it now"}}};

const box_def box_damaged = {L_ERR, 490, 133, 0, 0, 0, true, 17, 14, 475, 46,
    "There is a problem with the Vimo installer.\nPlease re-download Vimo from " SITE_LINK
    " and run the installer again.",
    false, false, UI_ID_YES, 1, {{UI_ID_YES, 200, 70, 75, 23, "OK"}}};

const box_def box_confirm_uninstall = {L_NOTICE, 293, 126, ICON_QUESTION, 11, 11, false, 62, 20, 220,
    30, "Are you sure you want to uninstall Vimo?", true, true, UI_ID_NO, 2,
    {{UI_ID_YES, 61, 60, 75, 23, "Uninstall"}, {UI_ID_NO, 146, 60, 75, 23, "Cancel"}}};

const box_def box_confirm_quit = {L_NOTICE, 293, 126, ICON_QUESTION, 11, 11, false, 62, 15, 220, 30,
    "Are you sure you want to quit installing Vimo?", true, false, UI_ID_NO, 2,
    {{UI_ID_YES, 61, 60, 75, 23, "Quit"}, {UI_ID_NO, 146, 60, 75, 23, "Cancel"}}};

void set_title(HWND w, const char *title)
{
    wchar_t *t = utf8_to_utf16(title);
    SetWindowTextW(w, t);
    free(t);
}

// A link control's click or Return key: the address of the link it hit,
// or null for any other notification.
const wchar_t *link_address(LPARAM lp)
{
    NMHDR *h = (NMHDR *)lp;
    if (h->code != NM_CLICK && h->code != NM_RETURN)
        return nullptr;
    return ((NMLINK *)lp)->item.szUrl;
}

void link_open(const wchar_t *url)
{
    char *u = utf16_to_utf8(url);
    ui_site_opener(u);
    free(u);
}

void box_init(HWND w, const box_def *def)
{
    ui_box_def = def;
    ui_box_window = w;
    ui_window_setup(w, def->width, def->height, true);
    BringWindowToTop(w);
    if (def->icon) {
        HWND icon = ui_create_static(w, SS_ICON, def->icon_x, def->icon_y, ICON_SIZE, ICON_SIZE,
            0, 0);
        SendMessageW(icon, STM_SETICON,
            (WPARAM)LoadIconW(nullptr, MAKEINTRESOURCEW(def->icon)), 0);
    }
    if (def->link)
        ui_create_link_text(w, def->tx, def->ty, def->tw, def->th, def->text, UI_ID_BOX_TEXT);
    else
        ui_create_label(w, def->tx, def->ty, def->tw, def->th, def->text, ui_resources.normal, 0);
    HWND focus = nullptr;
    for (int i = 0; i < def->nbuttons; i++) {
        const box_button &b = def->buttons[i];
        HWND c = ui_create_button(w, b.id, b.x, b.y, b.w, b.h, b.label);
        if (b.id == def->default_id)
            focus = c;
    }
    ShowWindow(w, SW_SHOW);
    if (focus)
        SendMessageW(w, WM_NEXTDLGCTL, (WPARAM)focus, TRUE);
    if (def->uninstall)
        set_title(w, UI_TITLE_UNINSTALL);
    if (def->close_disabled)
        EnableMenuItem(GetSystemMenu(w, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
}

void box_end(HWND w, int answer)
{
    ui_box_window = nullptr;
    ui_box_def = nullptr;
    EndDialog(w, answer);
}

INT_PTR CALLBACK box_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    const box_def *def = (const box_def *)ui_box_def;
    switch (msg) {
    case WM_INITDIALOG:
        box_init(w, (const box_def *)lp);
        return FALSE; // the focus is set
    case WM_NOTIFY: {
        const wchar_t *url;
        if (((NMHDR *)lp)->idFrom == UI_ID_BOX_TEXT && (url = link_address(lp))) {
            link_open(url);
            return TRUE;
        }
        break;
    }
    case WM_SYSCOMMAND:
        // The close command goes to the window-close handling below, and
        // nowhere when it is greyed out (Alt+F4 included).
        if ((wp & UI_SYSCOMMAND_MASK) == SC_CLOSE) {
            if (def && def->close_disabled)
                return TRUE;
            return FALSE;
        }
        break;
    case WM_COMMAND: {
        int id = LOWORD(wp);
        const char *label = "other";
        for (int i = 0; def && i < def->nbuttons; i++) {
            if (def->buttons[i].id == id)
                label = def->buttons[i].label;
        }
        zerr(ZM_INSTALL | L_NOTICE, "user pressed '%s'", label);
        if (id == UI_ID_CLOSE_THIS)
            settings.cancelled = 1;
        box_end(w, id);
        return TRUE;
    }
    case WM_CLOSE:
        // The title bar's close button answers with the id that stops the
        // installer: for the older-version box that is "Get it now", so
        // closing it never puts the older version over the newer one.
        settings.cancelled = 1;
        box_end(w, UI_ID_CLOSE_THIS);
        return TRUE;
    }
    return ui_common_dlg_proc(w, msg, wp, lp, false);
}

// Logs the question and, unless silent, shows the box modal to `parent`;
// the id of the button chosen (the default one in silent mode).
int box_ask(const box_def *def, HWND parent)
{
    zassert(ZM_INDEX(ZM_INSTALL), def->nbuttons <= BOX_BUTTONS_MAX);
    zerr(ZM_INSTALL | def->level, "msg_box(silent %d): %s", settings.silent, def->text);
    if (settings.silent)
        return def->default_id;
    ui_resources_init();
    INT_PTR r = ui_dialog_run(parent, box_proc, (LPARAM)def);
    if (r == -1)
        zerr(ZM_INSTALL | L_ERR, "cannot show message box: %m");
    ui_box_window = nullptr;
    ui_box_def = nullptr;
    return (int)r;
}

bool confirm_quit(HWND parent)
{
    return box_ask(&box_confirm_quit, parent) == UI_ID_YES;
}

// ---- the welcome window ----

// Set once the welcome window exists: a -1 from the dialog is then the
// user's quit, not a window that could not be made.
bool welcome_shown;

void welcome_init(HWND w)
{
    welcome_shown = true;
    ui_window_setup(w, WELCOME_W, WELCOME_H, true);
    ui_create_label(w, 0, 15, WELCOME_W, 17, "Access ALL of the Web, fast!", ui_resources.headline,
        SS_CENTER);
    HWND logo = ui_create_image(w, 75, 45, 240, 105, 0, UI_IDB_LOGO);
    ui_site_label(logo, 80, 112);
    ui_create_link_text(w, 25, 225, 350, 28,
        "By clicking \"I agree - install\" you agree to the <a href=\"https://" VIMO_SITE_HOST
        "/legal/sla\">License Agreement</a> and the <a href=\"https://" VIMO_SITE_HOST
        "/legal/privacy\">Privacy Policy</a>.",
        UI_ID_WELCOME_LICENSE);
    ui_create_link(w, 25, 264, 39, 14, "Cancel", UI_ID_WELCOME_CANCEL);
    ui_create_button(w, UI_ID_WELCOME_INSTALL, 283, 264, 90, 23, "I agree - install");
    if (settings.agree)
        PostMessageW(w, WM_COMMAND, UI_ID_WELCOME_INSTALL, 0);
}

// The window shrinks to the progress window's size around its centre, then
// ends; the install button is disabled so that it runs once.
void welcome_animation_start(HWND w)
{
    HWND install = GetDlgItem(w, UI_ID_WELCOME_INSTALL);
    if (!IsWindowEnabled(install))
        return;
    EnableWindow(install, FALSE);
    SetTimer(w, UI_ID_TIMER, WELCOME_TICK_MS, nullptr);
    // The big logo and the headline are the two statics without an id.
    for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[16];
        GetClassNameW(c, cls, 16);
        if (!GetDlgCtrlID(c) && !lstrcmpiW(cls, L"Static"))
            ShowWindow(c, SW_HIDE);
    }
    HWND small = ui_create_static(w, SS_NOTIFY | SS_REALSIZECONTROL | SS_BITMAP, 15, 18, 120, 53,
        UI_ID_SITE, 0);
    ui_set_bitmap(w, small, 120, 53, UI_IDB_LOGO);
}

void welcome_tick(HWND w)
{
    RECT r;
    GetWindowRect(w, &r);
    int x = r.left, y = r.top, width = r.right - r.left, height = r.bottom - r.top;
    bool done = ui_welcome_step(&x, &y, &width, &height, ui_scale_x(WELCOME_END_W),
        ui_scale_y(WELCOME_END_H));
    SetWindowPos(w, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    if (done) {
        KillTimer(w, UI_ID_TIMER);
        EndDialog(w, 0);
    }
}

INT_PTR CALLBACK welcome_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_INITDIALOG:
        welcome_init(w);
        return TRUE;
    case WM_UPDATEUISTATE:
        SetWindowLongPtrW(w, DWLP_MSGRESULT, 0);
        return TRUE;
    case WM_NOTIFY: {
        const wchar_t *url = link_address(lp);
        if (!url)
            break;
        UINT_PTR from = ((NMHDR *)lp)->idFrom;
        if (from == UI_ID_WELCOME_LICENSE) {
            link_open(url);
            return TRUE;
        }
        if (from == UI_ID_WELCOME_CANCEL) {
            SendMessageW(w, WM_COMMAND, UI_ID_WELCOME_CANCEL, 0);
            return TRUE;
        }
        break;
    }
    case WM_TIMER:
        if (wp == UI_ID_TIMER) {
            welcome_tick(w);
            return TRUE;
        }
        break;
    case WM_COMMAND:
        switch (LOWORD(wp)) {
        case IDOK:
            install_event("www_dl_win_install_click_ok", nullptr);
            welcome_animation_start(w);
            return TRUE;
        case IDCANCEL:
        case UI_ID_WELCOME_CANCEL:
            install_event("www_dl_win_install_click_cancel", nullptr);
            if (confirm_quit(w)) {
                settings.cancelled = 1;
                EndDialog(w, -1);
            } else {
                settings.cancelled = 0;
            }
            return TRUE;
        case UI_ID_WELCOME_INSTALL:
            install_event("www_dl_win_install_click_install", nullptr);
            welcome_animation_start(w);
            return TRUE;
        }
        break;
    }
    return ui_common_dlg_proc(w, msg, wp, lp, true);
}

// ---- the error dialog ----

void error_init(HWND w)
{
    ui_window_setup(w, 400, 210, true);
    ui_create_label(w, 25, 15, 333, 17, "Problem installing Vimo:", ui_resources.headline, 0);
    ui_create_label(w, 35, 45, 333, 17, "- Try closing all applications, then retry install.",
        ui_resources.normal, 0);
    ui_create_link_text(w, 35, 70, 333, 17,
        "- Download the latest version of <a href=\"https://" VIMO_SITE_HOST
        "/download.html?utm_source=vimoapp\">Vimo</a>, then retry install.",
        UI_ID_ERROR_DOWNLOAD);
    ui_create_label(w, 35, 120, 267, 17, "- See what other people are saying about this problem:",
        ui_resources.normal, 0);
    ui_create_link_text(w, 303, 120, 300, 17,
        "<a href=\"https://" UI_SEARCH_HOST "/search?q=problem+installing+vimo\">click here</a>",
        UI_ID_ERROR_SEARCH);
    ui_create_button(w, IDOK, 290, 150, 90, 23, "OK");
}

INT_PTR CALLBACK error_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_INITDIALOG:
        error_init(w);
        return TRUE;
    case WM_NOTIFY: {
        UINT_PTR from = ((NMHDR *)lp)->idFrom;
        const wchar_t *url;
        if ((from == UI_ID_ERROR_SEARCH || from == UI_ID_ERROR_DOWNLOAD) && (url = link_address(lp))) {
            link_open(url);
            return TRUE;
        }
        break;
    }
    case WM_COMMAND:
        if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
            EndDialog(w, -1);
            return TRUE;
        }
        break;
    }
    return ui_common_dlg_proc(w, msg, wp, lp, true);
}

} // namespace

bool ui_welcome_step(int *x, int *y, int *width, int *height, int target_width,
    int target_height)
{
    int dw = target_width - *width, dh = target_height - *height;
    int cw = dw > -WELCOME_STEP_W ? dw : -WELCOME_STEP_W;
    int ch = dh > -WELCOME_STEP_H ? dh : -WELCOME_STEP_H;
    *width += cw;
    *height += ch;
    *x -= cw / 2;
    *y -= ch / 2;
    return cw == dw && ch == dh;
}

int ui_welcome(void)
{
    if (settings.silent)
        return 0;
    ui_resources_init();
    welcome_shown = false;
    INT_PTR r = ui_dialog_run(nullptr, welcome_proc, 0);
    if (r == -1 && !welcome_shown) {
        zerr(ZM_INSTALL | L_ERR, "cannot show welcome window: %m");
        // The agree option already gave the user's consent.
        return settings.agree ? 0 : -1;
    }
    return r ? -1 : 0;
}

bool ui_box_already_running(void)
{
    return box_ask(&box_already_running, ui_main_window) == UI_ID_CLOSE_OTHER;
}

bool ui_box_install_failed(void)
{
    int id = box_ask(&box_install_failed, ui_main_window);
    if (id == UI_ID_CLOSE_THIS)
        ui_retry_refused = 1;
    return id == UI_ID_RETRY;
}

bool ui_box_older_version(void)
{
    return box_ask(&box_older_version, ui_main_window) == UI_ID_CLOSE_THIS;
}

bool ui_box_damaged(void)
{
    return box_ask(&box_damaged, ui_main_window) == UI_ID_YES;
}

bool ui_box_confirm_uninstall(void)
{
    return box_ask(&box_confirm_uninstall, ui_main_window) == UI_ID_YES;
}

bool ui_box_confirm_quit(void)
{
    // Asked from the progress window: the installation's next progress
    // update waits until the user has answered.
    bool from_progress = ui_on_progress_thread();
    if (from_progress)
        ui_ready_reset();
    bool quit = confirm_quit(ui_main_window);
    if (from_progress)
        ui_ready_set();
    return quit;
}

int msg_box(int flags, const char *text, unsigned style)
{
    if (zerr_enabled(ZM_INSTALL | (flags & (L_MASK | L_FORCE))))
        zerr(ZM_INSTALL | (flags & (L_MASK | L_FORCE)), "msg_box(silent %d): %s", settings.silent, text);
    if (settings.silent)
        return IDCANCEL;
    wchar_t *wtext = utf8_to_utf16(text);
    wchar_t *wtitle = utf8_to_utf16(UI_TITLE);
    int answer = MessageBoxW(ui_main_window, wtext, wtitle, style);
    free(wtext);
    free(wtitle);
    return answer;
}

int ui_error_dialog(void)
{
    if (settings.silent)
        return IDCANCEL;
    ui_resources_init();
    ui_dialog_run(ui_main_window, error_proc, 0);
    return -1;
}

void ui_other_installer_to_front(void)
{
    wchar_t *title = utf8_to_utf16(UI_TITLE);
    HWND w = FindWindowW(nullptr, title);
    free(title);
    if (!w)
        return;
    if (IsIconic(w))
        ShowWindow(w, SW_RESTORE);
    SendMessageW(w, WM_UI_TO_FRONT, 0, 0);
}
