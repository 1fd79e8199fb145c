// Copyright Vimo. Installer dialogs: their questions, log lines and silent
// answers. Until the installer's own dialog windows are part of the build,
// a question that must be shown is asked with the system message box.
#include "pkg/install/ui.h"

#include <windows.h>
#include <stdlib.h>

#include "build_config.h"
#include "pkg/install/options.h"
#include "pkg/install/window.h"
#include "util/str.h"
#include "util/zerr.h"

#define UI_TITLE "Vimo\xe2\x84\xa2 - Install"
#define UI_TITLE_UNINSTALL "Vimo\xe2\x84\xa2 - Uninstall"

// Button ids of the installer's boxes.
enum {
    ID_YES = 6, ID_NO = 7, ID_RETRY = 1302, ID_CLOSE_THIS = 1303, ID_CLOSE_OTHER = 1304,
};

volatile long ui_retry_refused;

namespace {

struct box_button {
    int id;
    const char *label;
    UINT system_answer; // the system box's answer that stands for this button
};

struct box_def {
    int level;
    const char *title;
    UINT style; // the system box used in its place
    int default_id;
    box_button buttons[3];
};

int show_system_box(const char *title, const char *text, UINT style)
{
    wchar_t *wtext = utf8_to_utf16(text);
    wchar_t *wtitle = utf8_to_utf16(title);
    int answer = MessageBoxW(nullptr, wtext, wtitle, style | MB_SETFOREGROUND);
    free(wtext);
    free(wtitle);
    return answer;
}

// Logs the question, answers it in silent mode, else asks the user; returns
// the id of the button chosen.
int box_ask(const box_def *def, const char *text)
{
    zerr(ZM_INSTALL | def->level, "msg_box(silent %d): %s", settings.silent, text);
    if (settings.silent)
        return def->default_id;
    int answer = show_system_box(def->title, text, def->style | MB_TOPMOST);
    const char *label = "other";
    int id = answer;
    for (const box_button &b : def->buttons) {
        if (b.label && b.system_answer == (UINT)answer) {
            label = b.label;
            id = b.id;
        }
    }
    zerr(ZM_INSTALL | L_NOTICE, "user pressed '%s'", label);
    if (id == ID_CLOSE_THIS)
        settings.cancelled = 1;
    return id;
}

} // namespace

int ui_welcome(void)
{
    if (settings.silent || settings.agree)
        return 0;
    const box_def def = {L_NOTICE, UI_TITLE, MB_OKCANCEL | MB_ICONINFORMATION, 1101,
        {{1101, "I agree - install", IDOK}, {1002, "Cancel", IDCANCEL}}};
    const char *text = sv_fmt("Access ALL of the Web, fast!\n\nBy installing you agree to the "
        "terms at https://%s/legal/sla and the privacy policy at https://%s/legal/privacy.",
        VIMO_SITE_HOST, VIMO_SITE_HOST);
    if (box_ask(&def, text) == 1101)
        return 0;
    settings.cancelled = 1;
    return -1;
}

bool ui_box_already_running(void)
{
    const box_def def = {L_ERR, UI_TITLE, MB_YESNO, ID_CLOSE_THIS,
        {{ID_CLOSE_OTHER, "Close other installer and continue", IDYES},
            {ID_CLOSE_THIS, "Close this installer", IDNO}}};
    return box_ask(&def, "The Vimo installer is already running.") == ID_CLOSE_OTHER;
}

bool ui_box_install_failed(void)
{
    const box_def def = {L_ERR, UI_TITLE, MB_RETRYCANCEL, ID_RETRY,
        {{ID_RETRY, "Retry", IDRETRY}, {ID_CLOSE_THIS, "Quit", IDCANCEL}}};
    int id = box_ask(&def, "Vimo could not be installed. It is recommended\nto retry.");
    if (id == ID_CLOSE_THIS)
        ui_retry_refused = 1;
    return id == ID_RETRY;
}

bool ui_box_older_version(void)
{
    const box_def def = {L_ERR, UI_TITLE, MB_OK, ID_CLOSE_THIS,
        {{ID_CLOSE_THIS, "Get it now", IDOK}}};
    const char *text = sv_fmt("This version of Vimo is older than the one currently installed "
        "on your computer.\n\nPlease Download and install the latest version from %s",
        VIMO_SITE_HOST);
    return box_ask(&def, text) == ID_CLOSE_THIS;
}

bool ui_box_damaged(void)
{
    const box_def def = {L_ERR, UI_TITLE, MB_OK | MB_ICONERROR, ID_YES, {{ID_YES, "OK", IDOK}}};
    const char *text = sv_fmt("There is a problem with the Vimo installer.\n"
        "Please re-download Vimo from %s and run the installer again.", VIMO_SITE_HOST);
    return box_ask(&def, text) == ID_YES;
}

bool ui_box_confirm_uninstall(void)
{
    const box_def def = {L_NOTICE, UI_TITLE_UNINSTALL, MB_YESNO | MB_ICONQUESTION, ID_NO,
        {{ID_YES, "Uninstall", IDYES}, {ID_NO, "Cancel", IDNO}}};
    return box_ask(&def, "Are you sure you want to uninstall Vimo?") == ID_YES;
}

bool ui_box_confirm_quit(void)
{
    // Asked from the progress window: the installation's next progress
    // update waits until the user has answered.
    bool from_progress = ui_on_progress_thread();
    if (from_progress)
        ui_ready_reset();
    const box_def def = {L_NOTICE, UI_TITLE, MB_YESNO | MB_ICONQUESTION, ID_NO,
        {{ID_YES, "Quit", IDYES}, {ID_NO, "Cancel", IDNO}}};
    bool quit = box_ask(&def, "Are you sure you want to quit installing Vimo?") == ID_YES;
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
    return show_system_box(UI_TITLE, text, style);
}

int ui_error_dialog(void)
{
    if (settings.silent)
        return IDCANCEL;
    show_system_box(UI_TITLE, sv_fmt("Problem installing Vimo:\n\n"
        "- Try closing all applications, then retry install.\n"
        "- Download the latest version of Vimo from https://%s/download.html?utm_source=vimoapp,"
        " then retry install.", VIMO_SITE_HOST), MB_OK | MB_ICONERROR);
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
    SendMessageW(w, WM_USER + 3, 0, 0);
}
