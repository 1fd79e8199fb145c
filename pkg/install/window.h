// Copyright Vimo. What every installer window shares: the display scaling,
// the fonts, icons and pictures, the one dialog template, the factories that
// create controls (a control the system refuses ends the program) and the
// message handling common to all installer dialogs.
//
// Positions and sizes given to this module are logical units at 96 DPI
// unless a comment says pixels.
#pragma once
#include <windows.h>

#define UI_TITLE "Vimo\xe2\x84\xa2 - Install"
#define UI_TITLE_UNINSTALL "Vimo\xe2\x84\xa2 - Uninstall"

// Control identifiers shared by the windows.
enum {
    UI_ID_SITE = 1200,     // the site link: site-address label and small logo
    UI_ID_PROGRESS = 1201, // the progress bar
    UI_ID_TIMER = 1202,    // the welcome window's animation timer
    UI_ID_WAIT = 1204,     // the "Please wait..." label
};
// Resources of the program (window.rc).
enum {
    UI_IDI_APP = 100,
    UI_IDB_LOGO = 201,    // 480x210, 8-bit palette
    UI_IDB_SPINNER = 202, // component row in progress
    UI_IDB_FAILED = 203,  // component row failed
    UI_IDB_DONE = 204,    // component row done
};
// Messages understood by installer windows.
#define WM_UI_CLOSE (WM_USER + 2)    // the progress window: end it
#define WM_UI_TO_FRONT (WM_USER + 3) // any installer window: to the foreground

// The screen resolution that logical units are given in, and points per inch.
#define UI_DPI_BASE 96
#define UI_POINTS_PER_INCH 72
// The fonts (all Tahoma): sizes in points, weights as FW_BOLD and FW_NORMAL.
enum {
    UI_FONT_HEADLINE_PT = 10, // bold
    UI_FONT_NORMAL_PT = 8,    // normal weight; underlined for the hovered site link
    UI_FONT_WAIT_PT = 12,     // bold
};
// The window icons' sizes in logical pixels.
enum { UI_ICON_SMALL = 16, UI_ICON_BIG = 32 };
// The site-address label's size.
enum { UI_SITE_LABEL_W = 123, UI_SITE_LABEL_H = 13 };
// The command bits of WM_SYSCOMMAND's wParam (the low four are the system's).
#define UI_SYSCOMMAND_MASK 0xfff0

#define UI_COLOR_LINK 0xA0A0A0
#define UI_COLOR_LINK_HOVER 0xFF3300
#define UI_COLOR_WAIT 0x262626

// Display metrics: pixels per logical inch, read once before the program's
// entry runs (tests may set other values).
extern int ui_dpi_x, ui_dpi_y;
// Reads both values from the screen's device context. No context is fatal;
// different values are logged and kept.
void ui_dpi_init(void);
// A logical horizontal or vertical value in pixels (nearest whole pixel).
int ui_scale_x(int v);
int ui_scale_y(int v);
// The height of a font of `points` points: -MulDiv(points, ui_dpi_y, 72).
int ui_font_height(int points);

// Fonts and icons shared by all windows; valid after ui_resources_init().
// Link controls do not get these: each holds a copy of the normal font of
// its own (see ui_create_link_text()).
struct ui_resources_t {
    bool ready;
    HICON icon_small, icon_big; // icon 100 at 16x16 and 32x32 logical pixels
    HFONT headline;             // Tahoma 10 pt bold
    HFONT normal;               // Tahoma 8 pt
    HFONT link_hover;           // Tahoma 8 pt underlined
    HFONT wait;                 // Tahoma 12 pt bold
};
extern ui_resources_t ui_resources;
// Once per process (again after ui_resources_free()): registers the common
// control classes, loads the icons and creates the fonts at the current DPI.
void ui_resources_init(void);
// Destroys the icons and fonts when they were created.
void ui_resources_free(void);

// The in-memory dialog template every installer window is made from: no
// items, popup with caption, system menu, minimise box and modal frame, no
// extended style, position and size 0. `size` receives its length in bytes.
const DLGTEMPLATE *ui_dlg_template(size_t *size);
// Runs a modal dialog from the template with `proc` (its init message gets
// `param`); the dialog's result, or -1 with the error slot set.
INT_PTR ui_dialog_run(HWND parent, DLGPROC proc, LPARAM param);

// Resizes to the scaled outer size, keeping the position.
void ui_window_size(HWND w, int width, int height);
// Centres in the work area of the screen.
void ui_window_center(HWND w);
// Both icons, the title "Vimo™ - Install", the size; centres when asked.
void ui_window_setup(HWND w, int width, int height, bool center);
// Makes `w` the foreground window (callable from any thread). 0, or -1
// when the system refused (logged).
int ui_bring_to_foreground(HWND w);
// The handling every installer dialog procedure falls back on; returns what
// the dialog procedure returns. `white`: paint dialog and statics white.
INT_PTR ui_common_dlg_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp, bool white);
// Opens the product's web site through ui_site_opener.
void ui_site_open(void);
// Opens `url` ("https://<site>/"); the shell's "open" verb unless a test
// put its own function here.
extern void (*ui_site_opener)(const char *url);

// Control factories: visible children clipped against their siblings; a
// control the system refuses ends the program. UTF-8 texts.
HWND ui_create_progress(HWND parent, int x, int y, int w, int h, int id, int maximum);
HWND ui_create_button(HWND parent, int id, int x, int y, int w, int h, const char *text);
// `id` 0: no id and no notify style. `image` 0: no picture, else the bitmap
// resource the control shows (with SS_BITMAP in `style`).
HWND ui_create_static(HWND parent, DWORD style, int x, int y, int w, int h, int id, int image);
HWND ui_create_label(HWND parent, int x, int y, int w, int h, const char *text, HFONT font,
    DWORD style);
// A SysLink whose whole text is one link.
HWND ui_create_link(HWND parent, int x, int y, int w, int h, const char *text, int id);
// A SysLink with the caller's markup ("<a>...</a>"), in a copy of the normal
// font that belongs to the control: some link controls delete the font they
// hold when they are destroyed, which must not take the shared one from the
// windows that come later. The copy is deleted with the control.
HWND ui_create_link_text(HWND parent, int x, int y, int w, int h, const char *markup, int id);
// Gives `ctl` bitmap resource `res` stretched (halftone) to w x h; the
// control's previous picture is freed.
void ui_set_bitmap(HWND parent, HWND ctl, int w, int h, int res);
HWND ui_create_image(HWND parent, int x, int y, int w, int h, int id, int res);
// The site-address label (id 1200, 123x13) at the anchor's position plus
// (dx, dy), above the anchor in the Z order. While the pointer is on it, it
// shows the hover colour and the underlined font; it returns to the plain
// look when the pointer leaves it, also straight out of the window.
HWND ui_site_label(HWND anchor, int dx, int dy);
// A centred label over exactly `ctl`'s rectangle (pixels, not scaled again).
HWND ui_label_over(HWND ctl, const char *text, HFONT font, int id);

// UI state shared by the windows and the installation.
// The progress window: the main window, owner of all boxes; null when none.
extern HWND volatile ui_main_window;
// The message box open now and its definition (the dialogs' own record).
extern HWND volatile ui_box_window;
extern const void *volatile ui_box_def;
// The ready event (manual reset): set while the progress window takes
// updates, reset while its quit question is open. Null when there is none;
// the operations below then do nothing.
extern HANDLE ui_ready_event;
void ui_ready_set(void);
void ui_ready_reset(void);
// Waits until the event is set; a failed wait is fatal.
void ui_ready_wait(void);
// Id of the thread running the progress window, 0 when none.
extern volatile DWORD ui_progress_thread_id;
// True on the progress window's thread.
bool ui_on_progress_thread(void);
