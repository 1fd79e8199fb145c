// Copyright Vimo. The installer's dialogs as the rest of the installer sees
// them. Each logs its question first and, in silent mode, returns its
// default answer without showing anything.
#pragma once

// The error dialog shown before a fatal error ends the process; returns at
// once in silent mode.
void ui_error_dialog(void);
// "There is a problem with the Vimo installer..."; true for "OK" (also the
// silent answer).
bool ui_box_damaged(void);
