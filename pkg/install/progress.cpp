// Copyright Vimo. The progress window: a modal dialog run by a thread of its
// own, so that it keeps painting and answering while the installation steps
// block the main thread. The steps reach it by sending messages, which wait
// until the window thread has handled them.
#include "pkg/install/progress.h"

#include <windows.h>
#include <commctrl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pkg/install/event.h"
#include "pkg/install/options.h"
#include "pkg/install/ui.h"
#include "pkg/install/window.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/zerr.h"

const char *volatile ui_progress_browser;

namespace {

// The bar's range: the steps' positions run from 0 to this.
#define PROGRESS_MAX 1024
// The window's two forms, passed to its dialog procedure.
enum { FORM_INSTALL = 0, FORM_UNINSTALL = 1 };
// Sizes (outer, logical) of the two forms.
enum { INSTALL_W = 375, INSTALL_H = 225, UNINSTALL_W = 345, UNINSTALL_H = 60 };
// Component rows: a status picture at x 10 and its label at x 30, one row
// every 20 units from y 95.
enum { ROW_Y = 95, ROW_STEP = 20, ROW_IMAGE = 15 };

thread_t *ui_thread;
HWND volatile progress_bar;
HWND volatile status_images[3]; // engine, Chrome extension, Firefox add-on

void status_row(HWND w, int row, int y, const char *text)
{
    HWND img = ui_create_static(w, SS_BITMAP | SS_REALSIZECONTROL, 10, y, ROW_IMAGE, ROW_IMAGE,
        0, 0);
    ShowWindow(img, SW_HIDE);
    ui_create_label(w, 30, y, 185, ROW_IMAGE, text, ui_resources.normal, 0);
    status_images[row] = img;
}

void init_install(HWND w)
{
    for (HWND volatile &img : status_images)
        img = nullptr;
    ui_window_setup(w, INSTALL_W, INSTALL_H, true);
    HWND logo = ui_create_static(w, SS_BITMAP | SS_REALSIZECONTROL, 15, 18, 120, 53, UI_ID_SITE, 0);
    ui_set_bitmap(w, logo, 120, 53, UI_IDB_LOGO);
    ui_site_label(logo, 222, 46);
    ui_create_label(w, 170, 30, 200, 30, "Installing!\nThis should take less than a minute",
        ui_resources.normal, 0);
    int y = ROW_Y;
    status_row(w, UI_ROW_ENGINE, y, "Vimo Engine");
    const char *browser = ui_progress_browser;
    bool chrome = !browser || !strcmp(browser, "chrome");
    bool firefox = !browser || !strcmp(browser, "firefox");
    if (chrome)
        status_row(w, UI_ROW_CHROME, y += ROW_STEP, "Google Chrome extension");
    if (firefox)
        status_row(w, UI_ROW_FIREFOX, y += ROW_STEP, "Mozilla Firefox add-on");
    progress_bar = ui_create_progress(w, 15, 165, 345, 18, UI_ID_PROGRESS, PROGRESS_MAX);
}

void init_uninstall(HWND w)
{
    ui_window_setup(w, UNINSTALL_W, UNINSTALL_H, true);
    RECT client;
    GetClientRect(w, &client);
    // The client area is in pixels; the factory takes logical units.
    int cw = MulDiv(client.right, UI_DPI_BASE, ui_dpi_x);
    int ch = MulDiv(client.bottom, UI_DPI_BASE, ui_dpi_y);
    HWND bar = ui_create_progress(w, 0, 7, cw, ch, UI_ID_PROGRESS, PROGRESS_MAX);
    ShowWindow(bar, SW_HIDE);
    progress_bar = bar;
    EnableMenuItem(GetSystemMenu(w, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    wchar_t *title = utf8_to_utf16(UI_TITLE_UNINSTALL);
    SetWindowTextW(w, title);
    free(title);
    ui_label_over(bar, "Please wait...", ui_resources.wait, UI_ID_WAIT);
}

// The user asked to quit (close button, Alt+F4, Esc). The installation
// notices the flag at its next step boundary; the window stays until then.
void cancel(HWND w)
{
    install_event("www_dl_win_install_click_progress_cancel", nullptr);
    if (!ui_box_confirm_quit()) {
        settings.cancelled = 0;
        return;
    }
    settings.cancelled = 1;
    EnableMenuItem(GetSystemMenu(w, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    HWND bar = progress_bar;
    if (bar) {
        ShowWindow(bar, SW_HIDE);
        ui_label_over(bar, "Please wait...", ui_resources.normal, UI_ID_WAIT);
    }
}

INT_PTR CALLBACK progress_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_INITDIALOG:
        if (lp == FORM_UNINSTALL)
            init_uninstall(w);
        else
            init_install(w);
        ui_main_window = w;
        ui_ready_set();
        return TRUE;
    case WM_UI_CLOSE: {
        // A box still open on this window is answered with cancel first.
        HWND popup = GetWindow(w, GW_ENABLEDPOPUP);
        if (popup && popup != w)
            SendMessageW(popup, WM_COMMAND, IDCANCEL, 0);
        EndDialog(w, 0);
        ui_main_window = nullptr;
        progress_bar = nullptr;
        for (HWND volatile &img : status_images)
            img = nullptr;
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wp) == IDCANCEL && !settings.cancelled) {
            cancel(w);
            return TRUE;
        }
        break;
    }
    return ui_common_dlg_proc(w, msg, wp, lp, true);
}

int progress_thread(void *arg)
{
    ui_progress_thread_id = GetCurrentThreadId();
    INT_PTR r = ui_dialog_run(nullptr, progress_proc, (LPARAM)arg);
    if (r == -1) {
        // Without a window the installation goes on as in silent mode;
        // the opener must not wait for a window that never comes.
        zerr(ZM_INSTALL | L_ERR, "cannot show progress window: %m");
        ui_ready_set();
    }
    ui_progress_thread_id = 0;
    return 0;
}

} // namespace

void ui_progress_open(bool uninstall)
{
    if (settings.silent || ui_thread)
        return;
    ui_resources_init();
    ui_ready_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ui_thread = thread_create(progress_thread,
        (void *)(intptr_t)(uninstall ? FORM_UNINSTALL : FORM_INSTALL));
    ui_ready_wait();
}

void ui_progress_set(int value)
{
    HWND bar = progress_bar;
    if (!bar)
        return;
    ui_ready_wait();
    if (value > 0)
        SendMessageW(bar, PBM_SETPOS, value, 0);
    else
        SendMessageW(bar, PBM_DELTAPOS, -value, 0);
}

void ui_progress_pos(int pos)
{
    ui_progress_set(pos);
}

void ui_status_set(int row, int result)
{
    if (row < 0 || row > UI_ROW_FIREFOX)
        return;
    HWND img = status_images[row], w = ui_main_window;
    if (!img || !w)
        return;
    int res = !result ? UI_IDB_SPINNER : result < 0 ? UI_IDB_FAILED : UI_IDB_DONE;
    ui_set_bitmap(w, img, 15, 15, res);
    ShowWindow(img, SW_SHOW);
}

void ui_close(void)
{
    if (ui_thread) {
        HWND w = ui_main_window;
        if (w)
            SendMessageW(w, WM_UI_CLOSE, 0, 0);
        thread_join(ui_thread);
        ui_thread = nullptr;
        CloseHandle(ui_ready_event);
        ui_ready_event = nullptr;
    }
    ui_resources_free();
}

void ui_main_to_front(void)
{
    HWND w = ui_main_window;
    if (w)
        ui_bring_to_foreground(w);
}
