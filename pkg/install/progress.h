// Copyright Vimo. The progress window as the installer's steps see it. It
// runs its own message loop on a thread of its own; the steps drive it from
// the main thread. In silent mode nothing is shown and every operation
// returns at once.
#pragma once

// The installation's browser setting as the install window reads it when it
// opens: "chrome" or "firefox" shows only that browser's row, null both.
extern const char *volatile ui_progress_browser;

// Opens the progress window in its install or uninstall form and returns
// once it takes updates. Nothing in silent mode or when it is open already.
void ui_progress_open(bool uninstall);
// Closes the progress window when it is open (ends and joins its thread),
// then frees the shared fonts and icons.
void ui_close(void);
// When the bar exists: waits until the window takes updates (not while its
// quit question is open), then a value above 0 sets the bar's position
// (0 to 1024) and a value of 0 or below advances it by minus the value.
void ui_progress_set(int value);
// Moves the bar to `pos` (1 to 1024); the steps' name for ui_progress_set().
void ui_progress_pos(int pos);

// Rows of the progress window's status images.
enum { UI_ROW_ENGINE = 0, UI_ROW_CHROME = 1, UI_ROW_FIREFOX = 2 };
// Shows the row's state: in progress for 0, failed for a negative result,
// done for a positive one. Nothing without a window or without the row.
void ui_status_set(int row, int result);
// Brings the progress window to the foreground; callable from any thread.
// Nothing without a window.
void ui_main_to_front(void);
