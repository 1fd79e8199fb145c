// Copyright Vimo. The installer's dialogs as the rest of the installer sees
// them. Each logs its question first and, in silent mode, returns its
// default answer without showing anything.
#pragma once

// Button and control ids of the dialogs, which tools/screens.sh reads by
// name. The boxes' answers are these ids: 6 and 7 are the system's IDYES
// and IDNO (the damaged-installer box's "OK" is 6 too), UI_ID_CLOSE_THIS is
// the answer that stops the installer.
enum {
    UI_ID_YES = 6, UI_ID_NO = 7,
    UI_ID_RETRY = 1302, UI_ID_CLOSE_THIS = 1303, UI_ID_CLOSE_OTHER = 1304,
    UI_ID_BOX_TEXT = 1005, // a box's text when it is a link control
    UI_ID_WELCOME_LICENSE = 1004, UI_ID_WELCOME_CANCEL = 1002, UI_ID_WELCOME_INSTALL = 1101,
    UI_ID_ERROR_SEARCH = 1401, UI_ID_ERROR_DOWNLOAD = 1402,
};

// Set by "Quit" in the install-failed box. The dialogs' user-cancel flag is
// the run state `settings.cancelled`.
extern volatile long ui_retry_refused;

// The welcome window: 0 to install, -1 when the user quit. Silent: 0.
int ui_welcome(void);
// true for "Close other installer and continue". Silent: false.
bool ui_box_already_running(void);
// true for "Retry"; "Quit" sets the retry-refused flag. Silent: true.
bool ui_box_install_failed(void);
// true for "Get it now". Silent: true.
bool ui_box_older_version(void);
// true for "OK". Silent: true.
bool ui_box_damaged(void);
// true for "Uninstall". Silent: false.
bool ui_box_confirm_uninstall(void);
// true for "Quit". Silent: false.
bool ui_box_confirm_quit(void);
// The system message box with the caption "Vimo™ - Install": its answer,
// or 2 (cancel) in silent mode. `flags` gives the log level (module install).
int msg_box(int flags, const char *text, unsigned style);
// The error dialog shown before a fatal error ends the process; returns at
// once in silent mode.
int ui_error_dialog(void);
// One tick of the welcome window's closing animation on its outer
// rectangle (pixels): moves the size towards the target by at most 20 (width)
// and 40 (height) pixels, keeping the centre. True when the target is reached.
bool ui_welcome_step(int *x, int *y, int *width, int *height, int target_width,
    int target_height);
// Brings the other installer's window ("Vimo™ - Install") to the front.
void ui_other_installer_to_front(void);
