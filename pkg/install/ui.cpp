// Copyright Vimo. Installer dialogs.
#include "pkg/install/ui.h"

#include <windows.h>
#include <stdlib.h>

#include "build_config.h"
#include "pkg/install/options.h"
#include "util/str.h"
#include "util/zerr.h"

#define UI_TITLE "Vimo\xe2\x84\xa2 - Install"

namespace {

// Logs the question and answers it: the default in silent mode, otherwise
// the user's choice in a system message box (the installer's own dialog
// windows replace it once they are part of the build).
int msg_box(int level, const char *text, UINT type, int silent_answer)
{
    zerr(ZM_INSTALL | level, "msg_box(silent %d): %s", settings.silent, text);
    if (settings.silent)
        return silent_answer;
    wchar_t *wtext = utf8_to_utf16(text);
    wchar_t *wtitle = utf8_to_utf16(UI_TITLE);
    int answer = MessageBoxW(nullptr, wtext, wtitle, type | MB_TOPMOST | MB_SETFOREGROUND);
    free(wtext);
    free(wtitle);
    return answer;
}

} // namespace

void ui_error_dialog(void)
{
    if (settings.silent)
        return;
    // The error dialog window is drawn by the dialogs module, which is not
    // part of this build yet; the fatal line is already in the log.
}

bool ui_box_damaged(void)
{
    const char *text = sv_fmt("There is a problem with the Vimo installer.\n"
        "Please re-download Vimo from %s and run the installer again.", VIMO_SITE_HOST);
    return msg_box(L_ERR, text, MB_OK | MB_ICONERROR, IDOK) == IDOK;
}
