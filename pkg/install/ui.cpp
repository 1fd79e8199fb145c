// Copyright Vimo. Installer dialogs.
#include "pkg/install/ui.h"

#include "pkg/install/options.h"

void ui_error_dialog(void)
{
    if (settings.silent)
        return;
    // The window itself is drawn by the dialogs module, which is not part of
    // this build yet; the fatal line is already in the log.
}
