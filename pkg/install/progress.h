// Copyright Vimo. The progress window as the installer's steps see it.
#pragma once

// Moves the bar to `pos` (0 to 1024) when the window is open; nothing
// without a window (silent mode).
void ui_progress_pos(int pos);
// Opens the progress window in its install or uninstall form (nothing in
// silent mode).
void ui_progress_open(bool uninstall);
// Closes the progress window when it is open.
void ui_close(void);
