// Copyright Vimo. The installer's window layer: scaling, shared resources,
// control factories and the common dialog message handling.
#include "pkg/install/window.h"

#include <commctrl.h>
#include <shellapi.h>
#include <stdint.h>
#include <stdlib.h>

#include "build_config.h"
#include "util/str.h"
#include "util/win32/handle.h"
#include "util/zerr.h"

int ui_dpi_x = 96, ui_dpi_y = 96;
ui_resources_t ui_resources;
HWND volatile ui_main_window;
HWND volatile ui_box_window;
const void *volatile ui_box_def;
HANDLE ui_ready_event;
volatile DWORD ui_progress_thread_id;

namespace {

// The site link's state: the last mouse press, hover and colour.
POINT press_point = {-1, -1};
bool link_hover;
COLORREF link_color = UI_COLOR_LINK;

struct dlg_template_t {
    DLGTEMPLATE t;
    WORD menu, cls, title; // none, the dialog class, no title
};
// DWORD alignment is what the dialog manager requires of a template.
alignas(4) const dlg_template_t dlg_template = {
    {WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME, 0, 0, 0, 0, 0, 0},
    0, 0, 0,
};

// ShellExecuteW's result: above this on success, an error code up to it.
#define SHELL_EXECUTE_ERROR_MAX 32

void shell_open(const char *url)
{
    wchar_t *w = utf8_to_utf16(url);
    if ((intptr_t)ShellExecuteW(nullptr, L"open", w, nullptr, nullptr, SW_SHOWNORMAL) <=
        SHELL_EXECUTE_ERROR_MAX)
        zerr(ZM_INSTALL | L_ERR, "cannot open %s", url);
    free(w);
}

HINSTANCE instance(void)
{
    return GetModuleHandleW(nullptr);
}

// The display metrics must be known before the first window; they are read
// as the program starts, like the runtime's own start-up.
struct ui_dpi_start_up {
    ui_dpi_start_up() { ui_dpi_init(); }
} ui_dpi_start_up_run;

HFONT font_create(int points, int weight, bool underline)
{
    return CreateFontW(ui_font_height(points), 0, 0, 0, weight, FALSE, underline, FALSE,
        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
        DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

// A new normal font at the current DPI.
HFONT font_normal(void)
{
    return font_create(UI_FONT_NORMAL_PT, FW_NORMAL, false);
}

HWND child_create(const wchar_t *cls, const char *text, DWORD style, int x, int y, int w, int h,
    HWND parent, int id, bool scale)
{
    wchar_t *wtext = utf8_to_utf16(text ? text : "");
    if (scale) {
        x = ui_scale_x(x);
        y = ui_scale_y(y);
        w = ui_scale_x(w);
        h = ui_scale_y(h);
    }
    HWND c = CreateWindowExW(0, cls, wtext, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, x, y,
        w, h, parent, (HMENU)(intptr_t)id, instance(), nullptr);
    if (!c)
        zerrno_sys();
    free(wtext);
    return c;
}

void font_set(HWND c, HFONT font)
{
    if (font)
        SendMessageW(c, WM_SETFONT, (WPARAM)font, TRUE);
}

// A control's rectangle in its parent's client coordinates (pixels).
RECT rect_in_parent(HWND c)
{
    RECT r;
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, GetParent(c), (POINT *)&r, 2);
    return r;
}

bool in_site_link(HWND w, POINT client_pt)
{
    HWND link = GetDlgItem(w, UI_ID_SITE);
    if (!link)
        return false;
    RECT r = rect_in_parent(link);
    return PtInRect(&r, client_pt);
}

// True when the pointer is on `link` itself, not on a window over it (a
// box that covers the label does not make it hovered).
bool pointer_on(HWND link)
{
    POINT p;
    return GetCursorPos(&p) && WindowFromPoint(p) == link;
}

void hover_check(HWND w, POINT client_pt, bool set_cursor);

// Id of the subclass that watches the site link for the pointer's leaving.
#define SITE_LEAVE_SUBCLASS 1

// The pointer left the site link. The dialog hears nothing when it goes
// straight out of the window, so the link itself reports it.
LRESULT CALLBACK site_leave_proc(HWND c, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id,
    DWORD_PTR)
{
    if (msg == WM_MOUSELEAVE) {
        HWND w = GetParent(c);
        POINT p = {-1, -1};
        if (GetCursorPos(&p))
            ScreenToClient(w, &p);
        hover_check(w, p, false);
    } else if (msg == WM_NCDESTROY) {
        RemoveWindowSubclass(c, site_leave_proc, id);
    }
    return DefSubclassProc(c, msg, wp, lp);
}

// Asks for WM_MOUSELEAVE once the pointer leaves `link`.
void track_leave(HWND link)
{
    SetWindowSubclass(link, site_leave_proc, SITE_LEAVE_SUBCLASS, 0);
    TRACKMOUSEEVENT t = {sizeof(t), TME_LEAVE, link, 0};
    TrackMouseEvent(&t);
}

// The site link follows the mouse: hand cursor, hover colour and underlined
// font inside, plain outside. The control is only touched on a change.
void hover_check(HWND w, POINT client_pt, bool set_cursor)
{
    HWND link = GetDlgItem(w, UI_ID_SITE);
    if (!link)
        return;
    bool inside = in_site_link(w, client_pt) && pointer_on(link);
    if (inside && set_cursor)
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
    if (inside)
        track_leave(link); // again each time: a new window may have cancelled it
    if (inside == link_hover)
        return;
    link_hover = inside;
    link_color = inside ? UI_COLOR_LINK_HOVER : UI_COLOR_LINK;
    HFONT font = inside ? ui_resources.link_hover : ui_resources.normal;
    if (font)
        SendMessageW(link, WM_SETFONT, (WPARAM)font, TRUE);
    InvalidateRect(link, nullptr, TRUE);
}

POINT cursor_in(HWND w)
{
    POINT p = {-1, -1};
    if (GetCursorPos(&p))
        ScreenToClient(w, &p);
    return p;
}

POINT point_of(LPARAM lp)
{
    POINT p = {(short)LOWORD(lp), (short)HIWORD(lp)};
    return p;
}

// Id of the subclass that owns a link control's font.
#define LINK_FONT_SUBCLASS 2

// Deletes a link control's own font with the control. The control is first
// given a stock font in its place, so that a control that deletes its font
// on destruction deletes nothing (stock objects cannot be deleted) and one
// that does not leaves nothing behind.
LRESULT CALLBACK link_font_proc(HWND c, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id,
    DWORD_PTR font)
{
    if (msg == WM_DESTROY) {
        SendMessageW(c, WM_SETFONT, (WPARAM)GetStockObject(DEFAULT_GUI_FONT), FALSE);
        LRESULT r = DefSubclassProc(c, msg, wp, lp);
        DeleteObject((HFONT)font);
        return r;
    }
    if (msg == WM_NCDESTROY)
        RemoveWindowSubclass(c, link_font_proc, id);
    return DefSubclassProc(c, msg, wp, lp);
}

INT_PTR dlg_result(HWND w, LRESULT r)
{
    SetWindowLongPtrW(w, DWLP_MSGRESULT, r);
    return TRUE;
}

} // namespace

void (*ui_site_opener)(const char *url) = shell_open;

void ui_dpi_init(void)
{
    HDC dc = GetDC(nullptr);
    if (!dc) {
        zerrno_sys();
        zexit(ZM_INSTALL, "cannot get dc");
    }
    ui_dpi_x = GetDeviceCaps(dc, LOGPIXELSX);
    ui_dpi_y = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    if (ui_dpi_x != ui_dpi_y)
        zerr(ZM_INSTALL | L_ERR, "dpi xy mismatch %d %d", ui_dpi_x, ui_dpi_y);
}

int ui_scale_x(int v)
{
    return MulDiv(v, ui_dpi_x, UI_DPI_BASE);
}

int ui_scale_y(int v)
{
    return MulDiv(v, ui_dpi_y, UI_DPI_BASE);
}

int ui_font_height(int points)
{
    return -MulDiv(points, ui_dpi_y, UI_POINTS_PER_INCH);
}

void ui_resources_init(void)
{
    if (ui_resources.ready)
        return;
    INITCOMMONCONTROLSEX icc = {sizeof(icc),
        ICC_LINK_CLASS | ICC_STANDARD_CLASSES | ICC_USEREX_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    ui_resources.icon_small = (HICON)LoadImageW(instance(), MAKEINTRESOURCEW(UI_IDI_APP),
        IMAGE_ICON, ui_scale_x(UI_ICON_SMALL), ui_scale_y(UI_ICON_SMALL), 0);
    ui_resources.icon_big = (HICON)LoadImageW(instance(), MAKEINTRESOURCEW(UI_IDI_APP),
        IMAGE_ICON, ui_scale_x(UI_ICON_BIG), ui_scale_y(UI_ICON_BIG), 0);
    ui_resources.headline = font_create(UI_FONT_HEADLINE_PT, FW_BOLD, false);
    ui_resources.normal = font_normal();
    ui_resources.link_hover = font_create(UI_FONT_NORMAL_PT, FW_NORMAL, true);
    ui_resources.wait = font_create(UI_FONT_WAIT_PT, FW_BOLD, false);
    ui_resources.ready = true;
}

void ui_resources_free(void)
{
    if (!ui_resources.ready)
        return;
    HICON icons[] = {ui_resources.icon_small, ui_resources.icon_big};
    for (HICON i : icons) {
        if (i)
            DestroyIcon(i);
    }
    HFONT fonts[] = {ui_resources.headline, ui_resources.normal, ui_resources.link_hover,
        ui_resources.wait};
    for (HFONT f : fonts) {
        if (f)
            DeleteObject(f);
    }
    ui_resources = ui_resources_t();
}

const DLGTEMPLATE *ui_dlg_template(size_t *size)
{
    if (size)
        *size = sizeof(dlg_template);
    return &dlg_template.t;
}

INT_PTR ui_dialog_run(HWND parent, DLGPROC proc, LPARAM param)
{
    INT_PTR r = DialogBoxIndirectParamW(instance(), &dlg_template.t, parent, proc, param);
    if (r == -1)
        zerrno_sys();
    return r;
}

void ui_window_size(HWND w, int width, int height)
{
    SetWindowPos(w, nullptr, 0, 0, ui_scale_x(width), ui_scale_y(height),
        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ui_window_center(HWND w)
{
    RECT work, r;
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0) || !GetWindowRect(w, &r))
        return;
    int x = work.left + (work.right - work.left - (r.right - r.left)) / 2;
    int y = work.top + (work.bottom - work.top - (r.bottom - r.top)) / 2;
    SetWindowPos(w, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ui_window_setup(HWND w, int width, int height, bool center)
{
    SendMessageW(w, WM_SETICON, ICON_SMALL, (LPARAM)ui_resources.icon_small);
    SendMessageW(w, WM_SETICON, ICON_BIG, (LPARAM)ui_resources.icon_big);
    wchar_t *title = utf8_to_utf16(UI_TITLE);
    SetWindowTextW(w, title);
    free(title);
    ui_window_size(w, width, height);
    if (center)
        ui_window_center(w);
}

int ui_bring_to_foreground(HWND w)
{
    HWND fg = GetForegroundWindow();
    if (fg == w)
        return 0;
    // Allowed outright when this process has the foreground or the user's
    // last input; the tricks below are for when the system refuses it.
    BringWindowToTop(w);
    if (SetForegroundWindow(w) && GetForegroundWindow() == w)
        return 0;
    fg = GetForegroundWindow();
    DWORD own = GetWindowThreadProcessId(w, nullptr);
    DWORD other = fg ? GetWindowThreadProcessId(fg, nullptr) : 0;
    if (other && AttachThreadInput(own, other, TRUE)) {
        BringWindowToTop(w);
        SetForegroundWindow(w);
        AttachThreadInput(own, other, FALSE);
    }
    if (GetForegroundWindow() == w)
        return 0;
    // The system refuses foreground changes within its lock time-out after
    // user input; lift it for this one change.
    DWORD timeout = 0;
    SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
    SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, (PVOID)0, SPIF_SENDCHANGE);
    BringWindowToTop(w);
    SetForegroundWindow(w);
    SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, (PVOID)(uintptr_t)timeout,
        SPIF_SENDCHANGE);
    fg = GetForegroundWindow();
    if (fg == w)
        return 0;
    zerr(ZM_INSTALL | L_ERR, "failed to bring to foreground %d (foreground %d)",
        (int)(intptr_t)w, (int)(intptr_t)fg);
    return -1;
}

void ui_site_open(void)
{
    ui_site_opener(sv_fmt("https://%s/", VIMO_SITE_HOST));
}

INT_PTR ui_common_dlg_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp, bool white)
{
    HBRUSH white_brush = (HBRUSH)GetStockObject(WHITE_BRUSH);
    switch (msg) {
    case WM_CLOSE:
        ui_box_window = nullptr;
        ui_box_def = nullptr;
        return TRUE;
    case WM_SYSCOMMAND:
        if ((wp & UI_SYSCOMMAND_MASK) == SC_CLOSE)
            SendMessageW(w, WM_COMMAND, IDCANCEL, 0);
        return FALSE;
    case WM_SETCURSOR: {
        HWND link = GetDlgItem(w, UI_ID_SITE);
        if (!link)
            return FALSE;
        hover_check(w, cursor_in(w), true);
        // Keep the hand: the default handling would put the arrow back.
        if (link_hover)
            return dlg_result(w, TRUE);
        return FALSE;
    }
    case WM_MOUSEMOVE:
        hover_check(w, point_of(lp), false);
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wp) == UI_ID_SITE && HIWORD(wp) == STN_CLICKED) {
            ui_site_open();
            return TRUE;
        }
        return FALSE;
    case WM_LBUTTONDOWN:
        press_point = point_of(lp);
        return FALSE;
    case WM_LBUTTONUP:
        if (in_site_link(w, press_point) && in_site_link(w, point_of(lp)))
            ui_site_open();
        return FALSE;
    case WM_CTLCOLORSTATIC: {
        HDC dc = (HDC)wp;
        int id = GetDlgCtrlID((HWND)lp);
        if (id == UI_ID_SITE) {
            hover_check(w, cursor_in(w), false);
            SetTextColor(dc, link_color);
            SetBkMode(dc, TRANSPARENT);
            return (INT_PTR)(white ? white_brush : GetStockObject(NULL_BRUSH));
        }
        if (id == UI_ID_WAIT) {
            SetTextColor(dc, UI_COLOR_WAIT);
            SetBkMode(dc, TRANSPARENT);
            return (INT_PTR)(white ? white_brush : GetStockObject(NULL_BRUSH));
        }
        return white ? (INT_PTR)white_brush : FALSE;
    }
    case WM_CTLCOLORDLG:
    case WM_CTLCOLOREDIT:
        return white ? (INT_PTR)white_brush : FALSE;
    case WM_UI_TO_FRONT:
        ui_bring_to_foreground(w);
        return TRUE;
    }
    return FALSE;
}

HWND ui_create_progress(HWND parent, int x, int y, int w, int h, int id, int maximum)
{
    HWND c = child_create(PROGRESS_CLASSW, nullptr, PBS_SMOOTH, x, y, w, h, parent, id, true);
    if (!c)
        zexit(ZM_INSTALL, "Could not create progress bar");
    SendMessageW(c, PBM_SETRANGE32, 0, maximum);
    return c;
}

HWND ui_create_button(HWND parent, int id, int x, int y, int w, int h, const char *text)
{
    HWND c = child_create(L"BUTTON", text, WS_TABSTOP, x, y, w, h, parent, id, true);
    if (!c)
        zexit(ZM_INSTALL, "Could not create button control");
    font_set(c, ui_resources.normal);
    return c;
}

HWND ui_create_static(HWND parent, DWORD style, int x, int y, int w, int h, int id, int image)
{
    char text[16] = "";
    if (image)
        fmt(text, sizeof(text), "#%d", image);
    HWND c = child_create(L"STATIC", text, style | (id ? SS_NOTIFY : 0), x, y, w, h, parent, id,
        true);
    if (!c)
        zexit(ZM_INSTALL, "Could not create static control");
    return c;
}

HWND ui_create_label(HWND parent, int x, int y, int w, int h, const char *text, HFONT font,
    DWORD style)
{
    HWND c = child_create(L"STATIC", text, style | SS_NOTIFY, x, y, w, h, parent, 0, true);
    if (!c)
        zexit(ZM_INSTALL, "Could not create label");
    font_set(c, font);
    return c;
}

HWND ui_create_link_text(HWND parent, int x, int y, int w, int h, const char *markup, int id)
{
    HWND c = child_create(WC_LINK, markup, 0, x, y, w, h, parent, id, true);
    if (!c)
        zexit(ZM_INSTALL, "Could not create link control");
    // Should the subclass not take, the copy is left to the control: one
    // font that may outlive it costs less than a shared one it may delete.
    HFONT own = font_normal();
    if (own) {
        SetWindowSubclass(c, link_font_proc, LINK_FONT_SUBCLASS, (DWORD_PTR)own);
        font_set(c, own);
    }
    return c;
}

HWND ui_create_link(HWND parent, int x, int y, int w, int h, const char *text, int id)
{
    return ui_create_link_text(parent, x, y, w, h, sv_fmt("<a>%s</a>", text), id);
}

void ui_set_bitmap(HWND parent, HWND ctl, int w, int h, int res)
{
    int pw = ui_scale_x(w), ph = ui_scale_y(h);
    HBITMAP src = (HBITMAP)LoadImageW(instance(), MAKEINTRESOURCEW(res), IMAGE_BITMAP, 0, 0,
        LR_CREATEDIBSECTION);
    HDC dc = GetDC(parent);
    HDC src_dc = CreateCompatibleDC(dc), dst_dc = CreateCompatibleDC(dc);
    HBITMAP dst = CreateCompatibleBitmap(dc, pw, ph);
    BITMAP info = {};
    bool ok = src && dst && src_dc && dst_dc && GetObjectW(src, sizeof(info), &info);
    if (ok) {
        HGDIOBJ old_src = SelectObject(src_dc, src), old_dst = SelectObject(dst_dc, dst);
        SetStretchBltMode(dst_dc, HALFTONE);
        SetBrushOrgEx(dst_dc, 0, 0, nullptr);
        ok = StretchBlt(dst_dc, 0, 0, pw, ph, src_dc, 0, 0, info.bmWidth, info.bmHeight,
            SRCCOPY);
        SelectObject(src_dc, old_src);
        SelectObject(dst_dc, old_dst);
    }
    if (!ok)
        zerrno_sys();
    if (src_dc)
        DeleteDC(src_dc);
    if (dst_dc)
        DeleteDC(dst_dc);
    ReleaseDC(parent, dc);
    if (src)
        DeleteObject(src);
    if (!ok)
        zexit(ZM_INSTALL, "StretchBlt failed %m");
    HBITMAP old = (HBITMAP)SendMessageW(ctl, STM_SETIMAGE, IMAGE_BITMAP, (LPARAM)dst);
    if (old && old != dst)
        DeleteObject(old);
}

HWND ui_create_image(HWND parent, int x, int y, int w, int h, int id, int res)
{
    HWND c = ui_create_static(parent, SS_BITMAP | SS_REALSIZECONTROL, x, y, w, h, id, 0);
    ui_set_bitmap(parent, c, w, h, res);
    return c;
}

HWND ui_site_label(HWND anchor, int dx, int dy)
{
    HWND parent = GetParent(anchor);
    RECT r = rect_in_parent(anchor);
    wchar_t *text = utf8_to_utf16(VIMO_SITE_HOST);
    HWND c = CreateWindowExW(0, L"STATIC", text,
        WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | SS_NOTIFY, r.left + ui_scale_x(dx),
        r.top + ui_scale_y(dy), ui_scale_x(UI_SITE_LABEL_W), ui_scale_y(UI_SITE_LABEL_H), parent,
        (HMENU)(intptr_t)UI_ID_SITE, instance(), nullptr);
    free(text);
    if (!c) {
        zerrno_sys();
        zexit(ZM_INSTALL, "Could not create label");
    }
    font_set(c, ui_resources.normal);
    // Above the anchor: right after the window that precedes it.
    HWND before = GetWindow(anchor, GW_HWNDPREV);
    SetWindowPos(c, before ? before : HWND_TOP, 0, 0, 0, 0,
        SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return c;
}

HWND ui_label_over(HWND ctl, const char *text, HFONT font, int id)
{
    RECT r = rect_in_parent(ctl);
    HWND c = child_create(L"STATIC", text, SS_CENTER | SS_NOTIFY, r.left, r.top,
        r.right - r.left, r.bottom - r.top, GetParent(ctl), id, false);
    if (!c)
        zexit(ZM_INSTALL, "Could not create label");
    font_set(c, font);
    return c;
}

void ui_ready_set(void)
{
    if (ui_ready_event)
        SetEvent(ui_ready_event);
}

void ui_ready_reset(void)
{
    if (ui_ready_event)
        ResetEvent(ui_ready_event);
}

void ui_ready_wait(void)
{
    if (ui_ready_event)
        wait_handle_alertable(ui_ready_event);
}

bool ui_on_progress_thread(void)
{
    return ui_progress_thread_id && ui_progress_thread_id == GetCurrentThreadId();
}
