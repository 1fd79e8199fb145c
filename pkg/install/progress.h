// Copyright Vimo. The progress window as the installer's steps see it.
#pragma once

// Opens the progress window in its install or uninstall form (nothing in
// silent mode).
void ui_progress_open(bool uninstall);
// Closes the progress window when it is open.
void ui_close(void);
// Moves the bar to `pos` (0 to 1024) when the window is open; nothing
// without a window (silent mode).
void ui_progress_pos(int pos);

// Rows of the progress window's status images.
enum { UI_ROW_ENGINE = 0, UI_ROW_CHROME = 1, UI_ROW_FIREFOX = 2 };
// Shows the row's state: in progress for 0, failed for a negative result,
// done for a positive one. Nothing without a window.
void ui_status_set(int row, int result);
// Brings the progress window to the foreground; callable from any thread.
// Nothing without a window.
void ui_main_to_front(void);
