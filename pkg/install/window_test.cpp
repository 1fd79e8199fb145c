// Copyright Vimo. Tests of the window layer. Scaling, fonts, the dialog
// template, the program's pictures and the fatal messages need no desktop;
// the WindowDisplay tests make real windows and skip without a desktop
// (tests/e2e/progress_window_test.sh runs them under Xvfb).
#include "pkg/install/window.h"

#include <gtest/gtest.h>

#include "tests/testdata.h"
#include <commctrl.h>
#include <string.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "util/str.h"

namespace {

// Runs the test at `dpi` with fonts and icons made for it; restores 96.
struct dpi_scope {
    // The old fonts and icons must go before the DPI changes. ui_resources_init() keeps what
    // already exists, so without the free it would hand back objects made for the previous DPI.
    explicit dpi_scope(int dpi)
    {
        ui_resources_free();
        ui_dpi_x = ui_dpi_y = dpi;
        ui_resources_init();
    }
    ~dpi_scope()
    {
        // The scope ends with no fonts or icons at all, so code that needs them afterwards has to
        // call ui_resources_init() itself, which then works at 96 DPI.
        ui_resources_free();
        ui_dpi_x = ui_dpi_y = 96;
    }
};

// Each row is v * dpi / 96 rounded: 15 at 120 DPI is 18.75 and gives 19, while 13 is 16.25 and
// gives 16. The negative row shows rounding away from zero, as -7 at 144 DPI is -10.5 and gives
// -11.
TEST(WindowScale, LogicalUnitsToPixels)
{
    struct {
        int dpi, v, px;
    } cases[] = {
        {96, 15, 15}, {96, 345, 345}, {120, 15, 19}, {120, 13, 16},
        // 15 * 1.5 = 22.5: MulDiv gives the nearest pixel, halves away from 0
        {144, 15, 23}, {144, 165, 248}, {144, 345, 518}, {144, 18, 27}, {144, -7, -11},
        {192, 123, 246},
    };
    for (const auto &c : cases) {
        ui_dpi_x = ui_dpi_y = c.dpi;
        EXPECT_EQ(ui_scale_x(c.v), c.px) << c.dpi << " " << c.v;
        EXPECT_EQ(ui_scale_y(c.v), c.px) << c.dpi << " " << c.v;
    }
    // The two axes must not share a factor: with x at 96 and y at 144, the same 10 stays 10 across
    // and becomes 15 down.
    ui_dpi_x = 96;
    ui_dpi_y = 144;
    EXPECT_EQ(ui_scale_x(10), 10);
    EXPECT_EQ(ui_scale_y(10), 15);
    ui_dpi_y = 96;
}

TEST(WindowScale, DisplayMetricsAreReadAtStart)
{
    HDC dc = GetDC(nullptr);
    ASSERT_TRUE(dc);
    int x = GetDeviceCaps(dc, LOGPIXELSX), y = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    EXPECT_EQ(ui_dpi_x, x);
    EXPECT_EQ(ui_dpi_y, y);
    // Zero is no real resolution, so the second comparison passes only if ui_dpi_init() writes
    // both values again.
    ui_dpi_x = ui_dpi_y = 0;
    ui_dpi_init();
    EXPECT_EQ(ui_dpi_x, x);
    EXPECT_EQ(ui_dpi_y, y);
    ui_dpi_x = ui_dpi_y = 96;
}

TEST(WindowResources, FontsFollowTheVerticalDpi)
{
    struct {
        int dpi;
        // A pointer to member, not a handle: the fonts are destroyed and made again for each row,
        // so a handle stored in the table would be stale by the time its row runs.
        HFONT ui_resources_t::*font;
        int height, weight;
        bool underline;
    } cases[] = {
        {96, &ui_resources_t::headline, -13, 700, false},
        {96, &ui_resources_t::normal, -11, 400, false},
        {96, &ui_resources_t::link_hover, -11, 400, true},
        {96, &ui_resources_t::wait, -16, 700, false},
        {144, &ui_resources_t::headline, -20, 700, false},
        {144, &ui_resources_t::normal, -16, 400, false},
        {144, &ui_resources_t::link_hover, -16, 400, true},
        {144, &ui_resources_t::wait, -24, 700, false},
    };
    for (const auto &c : cases) {
        dpi_scope scope(c.dpi);
        EXPECT_EQ(ui_font_height(8), c.dpi == 96 ? -11 : -16);
        LOGFONTW lf = {};
        // GetObjectW returns the description the font was created with, not the face the system
        // picked for it, so the checks below hold even where Tahoma is not installed.
        ASSERT_TRUE(GetObjectW(ui_resources.*c.font, sizeof(lf), &lf));
        EXPECT_EQ(lf.lfHeight, c.height) << c.dpi;
        EXPECT_EQ(lf.lfWeight, c.weight) << c.dpi;
        EXPECT_EQ(!!lf.lfUnderline, c.underline) << c.dpi;
        EXPECT_FALSE(lf.lfItalic);
        EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
        EXPECT_EQ(lf.lfQuality, ANTIALIASED_QUALITY);
        EXPECT_STREQ(lf.lfFaceName, L"Tahoma");
    }
}

TEST(WindowResources, CreatedOnceAndFreed)
{
    // An earlier test may have left the resources loaded, so the test first brings them to the
    // empty state.
    ui_resources_free();
    EXPECT_FALSE(ui_resources.ready);
    ui_resources_init();
    ASSERT_TRUE(ui_resources.ready);
    HFONT normal = ui_resources.normal;
    // A second call while ready must change nothing. Replacing the handles would leak the first
    // set and leave windows holding fonts that ui_resources no longer knows.
    ui_resources_init();
    EXPECT_EQ(ui_resources.normal, normal);
    ui_resources_free();
    EXPECT_FALSE(ui_resources.ready);
    EXPECT_FALSE(ui_resources.normal);
    EXPECT_FALSE(ui_resources.icon_big);
    // The font was destroyed with the rest.
    LOGFONTW lf;
    // The copy of the handle outlives the cleared structure. GetObjectW returning 0 for it shows
    // that the font was really deleted and not just forgotten.
    EXPECT_EQ(GetObjectW(normal, sizeof(lf), &lf), 0);
}

TEST(WindowResources, IconsAtSixteenAndThirtyTwoScaled)
{
    for (int dpi : {96, 144}) {
        dpi_scope scope(dpi);
        struct {
            HICON icon;
            int size;
        } icons[] = {{ui_resources.icon_small, 16}, {ui_resources.icon_big, 32}};
        for (const auto &i : icons) {
            ASSERT_TRUE(i.icon) << dpi;
            ICONINFO info = {};
            // GetIconInfo makes new colour and mask bitmaps that belong to the caller, which is
            // why both are deleted at the end of each round.
            ASSERT_TRUE(GetIconInfo(i.icon, &info));
            BITMAP bm = {};
            GetObjectW(info.hbmColor, sizeof(bm), &bm);
            // At 144 DPI the 16 and 32 pixel icons must be 24 and 48 pixels.
            EXPECT_EQ(bm.bmWidth, MulDiv(i.size, dpi, 96)) << dpi;
            EXPECT_EQ(bm.bmHeight, MulDiv(i.size, dpi, 96)) << dpi;
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
        }
    }
}

TEST(WindowResources, TheProgramCarriesItsPictures)
{
    struct {
        int id, w, h, bits;
    } pictures[] = {
        // Few colours each: 4 bits per pixel keep the program small.
        {UI_IDB_LOGO, 480, 210, 4}, {UI_IDB_SPINNER, 80, 80, 4},
        {UI_IDB_FAILED, 100, 100, 4}, {UI_IDB_DONE, 100, 100, 4},
    };
    for (const auto &p : pictures) {
        // LR_CREATEDIBSECTION keeps the colour depth stored in the resource. Without it the bitmap
        // would be converted to suit the display, and the check of the bits per pixel would
        // measure the screen. Width and height 0 keep the stored size.
        HBITMAP b = (HBITMAP)LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(p.id),
            IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
        ASSERT_TRUE(b) << p.id;
        BITMAP bm = {};
        GetObjectW(b, sizeof(bm), &bm);
        EXPECT_EQ(bm.bmWidth, p.w) << p.id;
        EXPECT_EQ(bm.bmHeight, p.h) << p.id;
        EXPECT_EQ(bm.bmBitsPixel, p.bits) << p.id;
        DeleteObject(b);
    }
    // An icon is found by its id through its group resource; the single images in it are separate
    // resources with ids of their own.
    EXPECT_TRUE(FindResourceW(nullptr, MAKEINTRESOURCEW(UI_IDI_APP), RT_GROUP_ICON));
}

TEST(WindowTemplate, OneTemplateWithoutItems)
{
    size_t size = 0;
    const DLGTEMPLATE *t = ui_dlg_template(&size);
    ASSERT_TRUE(t);
    // Windows requires a dialog template in memory to start on a DWORD boundary.
    EXPECT_EQ((uintptr_t)t % 4, 0u);
    // style, extended style, item count, x, y, cx, cy, then no menu, the
    // dialog class and no title
    const unsigned char want[] = {
        0x80, 0x00, 0xca, 0x80, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0,
    };
    // The 24 bytes are the 18-byte DLGTEMPLATE header and three zero words. The size is asserted
    // first so that memcmp cannot read past a shorter template.
    ASSERT_EQ(size, sizeof(want));
    EXPECT_EQ(memcmp(t, want, size), 0);
    // These flags add up to 0x80CA0080, which stored low byte first gives the 80 00 ca 80 at the
    // start of the expected bytes. DS_SETFONT is not among them, so no font data follows the
    // title.
    EXPECT_EQ(t->style, (DWORD)(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX |
        DS_MODALFRAME));
}

// A window handle that names no window: every factory must refuse it.
HWND const no_window = (HWND)(intptr_t)0x7ff0123;

// EXPECT_DEATH runs its statement in a child process and matches what that writes to stderr, so
// the test itself survives each fatal error and can go on to the next factory.
TEST(WindowFatal, RefusedControlsEndTheProgramWithTheirMessage)
{
    ui_resources_init();
    EXPECT_DEATH(ui_create_progress(no_window, 1, 1, 10, 10, 1201, 1024),
        "Could not create progress bar");
    EXPECT_DEATH(ui_create_button(no_window, 1, 1, 1, 10, 10, "b"),
        "Could not create button control");
    EXPECT_DEATH(ui_create_static(no_window, 0, 1, 1, 10, 10, 5, 0),
        "Could not create static control");
    EXPECT_DEATH(ui_create_label(no_window, 1, 1, 10, 10, "l", nullptr, 0),
        "Could not create label");
    EXPECT_DEATH(ui_create_link(no_window, 1, 1, 10, 10, "l", 7), "Could not create link control");
    EXPECT_DEATH(ui_create_link_text(no_window, 1, 1, 10, 10, "<a>l</a>", 7),
        "Could not create link control");
    // 999 is not one of the picture ids, and there is no window either. The failure has to be
    // reported with the message of the stretching step.
    EXPECT_DEATH(ui_set_bitmap(nullptr, nullptr, 10, 10, 999), "StretchBlt failed");
}

// ---- with a desktop ----

struct dlg_log {
    // The wParam of each WM_COMMAND in order of arrival: the control id in the low word, the
    // notification code in the high word.
    std::vector<WPARAM> commands;
    // Handed to ui_common_dlg_proc() with each message, so a test can switch it between two
    // messages to the same dialog.
    bool white = true;
};
// Null when the running test records nothing; the dialog is then treated as white.
dlg_log *current_log;

// A recorded command is still passed on, so logging does not replace the common handling under
// test. Only WM_INITDIALOG stops here.
INT_PTR CALLBACK test_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG)
        return TRUE;
    if (msg == WM_COMMAND && current_log)
        current_log->commands.push_back(wp);
    return ui_common_dlg_proc(w, msg, wp, lp, current_log ? current_log->white : true);
}

// A modeless dialog from the installer's template, or null without a desktop.
HWND test_dialog(void)
{
    // Does nothing when the resources are ready. After a free it creates them at the current DPI,
    // so a test that wants other fonts must set the DPI before this runs.
    ui_resources_init();
    // Modeless, so the call returns at once and the test sends the messages itself. The template
    // has no WS_VISIBLE, so the dialog stays hidden until a test shows it.
    return CreateDialogIndirectParamW(GetModuleHandleW(nullptr), ui_dlg_template(nullptr),
        nullptr, test_proc, 0);
}

// Each test gets a fresh hidden dialog with fonts and icons made for 96 DPI. A test that raises
// the DPI afterwards changes how new controls are placed, but keeps the 96 DPI fonts unless it
// recreates the resources.
class WindowDisplay : public testing::Test {
protected:
    void SetUp() override
    {
        ui_dpi_x = ui_dpi_y = 96;
        // Freed before test_dialog(), whose ui_resources_init() would otherwise keep fonts left
        // over from another DPI.
        ui_resources_free();
        dlg = test_dialog();
        if (!dlg)
            GTEST_SKIP() << "no desktop to make windows on";
    }
    void TearDown() override
    {
        // TearDown also runs after a skip, when no dialog was made.
        if (dlg)
            DestroyWindow(dlg);
        current_log = nullptr;
        ui_dpi_x = ui_dpi_y = 96;
        ui_resources_free();
    }
    HWND dlg = nullptr;
};

TEST_F(WindowDisplay, ControlsArePlacedInScaledUnits)
{
    // From here 15, 165, 345 and 18 become 22.5, 247.5, 517.5 and 27, which give 23, 248, 518 and
    // 27 pixels. Position and size are each rounded on their own.
    ui_dpi_x = ui_dpi_y = 144;
    HWND bar = ui_create_progress(dlg, 15, 165, 345, 18, UI_ID_PROGRESS, 1024);
    RECT r = test_rect_in_parent(bar);
    EXPECT_EQ(r.left, 23);
    EXPECT_EQ(r.top, 248);
    EXPECT_EQ(r.right - r.left, 518);
    EXPECT_EQ(r.bottom - r.top, 27);
    EXPECT_EQ(GetDlgCtrlID(bar), UI_ID_PROGRESS);
    PBRANGE range = {};
    // The message's return value holds just one limit; the PBRANGE passed along receives both.
    SendMessageW(bar, PBM_GETRANGE, FALSE, (LPARAM)&range);
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 1024);
    LONG style = GetWindowLongW(bar, GWL_STYLE);
    EXPECT_TRUE(style & PBS_SMOOTH);
    EXPECT_TRUE(style & WS_VISIBLE);
    EXPECT_TRUE(style & WS_CLIPSIBLINGS);
    EXPECT_TRUE(style & WS_CHILD);
}

TEST_F(WindowDisplay, FactoriesGiveStylesTextsAndFonts)
{
    HWND button = ui_create_button(dlg, 1302, 104, 65, 75, 23, "Retry");
    EXPECT_EQ(test_window_text(button), "Retry");
    EXPECT_TRUE(GetWindowLongW(button, GWL_STYLE) & WS_TABSTOP);
    EXPECT_EQ((HFONT)SendMessageW(button, WM_GETFONT, 0, 0), ui_resources.normal);
    EXPECT_EQ(GetDlgCtrlID(button), 1302);

    HWND plain = ui_create_static(dlg, 0, 1, 1, 10, 10, 0, 0);
    // Id 0 leaves out SS_NOTIFY, so the plain static reports no clicks. The logo below gets the
    // style from its id alone, as the caller does not pass it.
    EXPECT_FALSE(GetWindowLongW(plain, GWL_STYLE) & SS_NOTIFY);
    HWND logo = ui_create_static(dlg, SS_BITMAP | SS_REALSIZECONTROL, 15, 18, 120, 53,
        UI_ID_SITE, UI_IDB_LOGO);
    EXPECT_TRUE(GetWindowLongW(logo, GWL_STYLE) & SS_NOTIFY);
    EXPECT_EQ(GetDlgCtrlID(logo), UI_ID_SITE);
    // The control loaded the picture it was named after.
    EXPECT_TRUE(SendMessageW(logo, STM_GETIMAGE, IMAGE_BITMAP, 0));

    HWND label = ui_create_label(dlg, 170, 30, 200, 30, "Installing!\nSoon",
        ui_resources.headline, SS_CENTER);
    EXPECT_EQ(test_window_text(label), "Installing!\nSoon");
    LONG style = GetWindowLongW(label, GWL_STYLE);
    EXPECT_TRUE(style & SS_NOTIFY);
    // The static type is a number in the low bits, not a set of flags, so it has to be masked out
    // and compared as a whole.
    EXPECT_EQ(style & SS_TYPEMASK, SS_CENTER);
    EXPECT_EQ((HFONT)SendMessageW(label, WM_GETFONT, 0, 0), ui_resources.headline);
}

TEST_F(WindowDisplay, ImagesAreStretchedToTheScaledSize)
{
    ui_dpi_x = ui_dpi_y = 144;
    HWND img = ui_create_image(dlg, 10, 95, 15, 15, 0, UI_IDB_DONE);
    HBITMAP b = (HBITMAP)SendMessageW(img, STM_GETIMAGE, IMAGE_BITMAP, 0);
    ASSERT_TRUE(b);
    BITMAP bm = {};
    GetObjectW(b, sizeof(bm), &bm);
    // 15 at 144 DPI is 22.5, so the bitmap itself must be 23 pixels each way and not merely be
    // drawn at that size.
    EXPECT_EQ(bm.bmWidth, 23);
    EXPECT_EQ(bm.bmHeight, 23);
    LONG style = GetWindowLongW(img, GWL_STYLE);
    EXPECT_EQ(style & SS_TYPEMASK, SS_BITMAP);
    EXPECT_TRUE(style & SS_REALSIZECONTROL);
    // A new picture replaces the old one, which is freed.
    ui_set_bitmap(dlg, img, 15, 15, UI_IDB_FAILED);
    EXPECT_NE((HBITMAP)SendMessageW(img, STM_GETIMAGE, IMAGE_BITMAP, 0), b);
    // The old handle no longer names an object, so the replacement did free it; without that, each
    // change of a row's picture would leak a bitmap.
    EXPECT_EQ(GetObjectW(b, sizeof(bm), &bm), 0);
}

TEST_F(WindowDisplay, SiteLabelSitsBesideItsAnchor)
{
    ui_dpi_x = ui_dpi_y = 120;
    HWND logo = ui_create_static(dlg, SS_BITMAP | SS_REALSIZECONTROL, 15, 18, 120, 53,
        UI_ID_SITE, 0);
    HWND site = ui_site_label(logo, 222, 46);
    RECT a = test_rect_in_parent(logo), r = test_rect_in_parent(site);
    // The offset is scaled by itself and added to the anchor's pixel position. Here 15 gives 19
    // and 222 gives 278, so the label starts at 297; scaling the sum 237 would give 296 and put it
    // one pixel off.
    EXPECT_EQ(r.left, a.left + MulDiv(222, 120, 96));
    EXPECT_EQ(r.top, a.top + MulDiv(46, 120, 96));
    EXPECT_EQ(r.right - r.left, MulDiv(123, 120, 96));
    EXPECT_EQ(r.bottom - r.top, MulDiv(13, 120, 96));
    EXPECT_EQ(GetDlgCtrlID(site), UI_ID_SITE);
    EXPECT_EQ(test_window_text(site), VIMO_SITE_HOST);
    EXPECT_EQ((HFONT)SendMessageW(site, WM_GETFONT, 0, 0), ui_resources.normal);
    // GW_HWNDNEXT is the next window down in the Z order, so the label lies directly above its
    // anchor. Both clip against their siblings, and the other order would let the anchor cover the
    // label.
    EXPECT_EQ(GetWindow(site, GW_HWNDNEXT), logo);
}

TEST_F(WindowDisplay, LabelOverCoversTheControlExactly)
{
    ui_dpi_x = ui_dpi_y = 144;
    HWND bar = ui_create_progress(dlg, 15, 165, 345, 18, UI_ID_PROGRESS, 1024);
    HWND label = ui_label_over(bar, "Please wait...", ui_resources.wait, UI_ID_WAIT);
    RECT b = test_rect_in_parent(bar), l = test_rect_in_parent(label);
    // The bar's rectangle is already in pixels. Scaling it a second time would turn its width of
    // 518 into 777.
    EXPECT_TRUE(EqualRect(&b, &l));
    EXPECT_EQ(GetDlgCtrlID(label), UI_ID_WAIT);
    EXPECT_EQ(test_window_text(label), "Please wait...");
    EXPECT_EQ(GetWindowLongW(label, GWL_STYLE) & SS_TYPEMASK, SS_CENTER);
    EXPECT_EQ((HFONT)SendMessageW(label, WM_GETFONT, 0, 0), ui_resources.wait);
}

TEST_F(WindowDisplay, SetupGivesIconsTitleSizeAndCentre)
{
    // SetUp made the icons for 96 DPI, so they are made again for 120 before the window receives
    // them.
    ui_resources_free();
    ui_dpi_x = ui_dpi_y = 120;
    ui_resources_init();
    ui_window_setup(dlg, 375, 225, true);
    EXPECT_EQ(test_window_text(dlg), "Vimo\xe2\x84\xa2 - Install");
    EXPECT_EQ((HICON)SendMessageW(dlg, WM_GETICON, ICON_SMALL, 0), ui_resources.icon_small);
    EXPECT_EQ((HICON)SendMessageW(dlg, WM_GETICON, ICON_BIG, 0), ui_resources.icon_big);
    RECT r, work;
    GetWindowRect(dlg, &r);
    EXPECT_EQ(r.right - r.left, MulDiv(375, 120, 96));
    EXPECT_EQ(r.bottom - r.top, MulDiv(225, 120, 96));
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Left plus right is twice the centre, so a difference of 1 is half a pixel. It arises when
    // the space left over is odd: a width of 469 in a work area of 1920 leaves 1451, which cannot
    // be halved exactly.
    EXPECT_LE(abs((r.left + r.right) - (work.left + work.right)), 1);
    EXPECT_LE(abs((r.top + r.bottom) - (work.top + work.bottom)), 1);
    // Resizing keeps the position.
    ui_window_size(dlg, 100, 50);
    RECT s;
    GetWindowRect(dlg, &s);
    EXPECT_EQ(s.left, r.left);
    EXPECT_EQ(s.top, r.top);
    EXPECT_EQ(s.right - s.left, MulDiv(100, 120, 96));
}

TEST_F(WindowDisplay, StaticColours)
{
    dlg_log log;
    current_log = &log;
    HWND site = ui_create_static(dlg, 0, 0, 0, 50, 10, UI_ID_SITE, 0);
    HWND wait = ui_create_label(dlg, 0, 20, 50, 10, "w", nullptr, 0);
    // ui_create_label() takes no id, so it is set afterwards; the dialog recognises the wait label
    // by it when choosing the colour.
    SetWindowLongPtrW(wait, GWLP_ID, UI_ID_WAIT);
    HWND other = ui_create_label(dlg, 0, 40, 50, 10, "o", nullptr, 0);
    // Keep the mouse away from the link.
    RECT d;
    GetWindowRect(dlg, &d);
    SetCursorPos(d.right + 50, d.bottom + 50);
    HBRUSH white = (HBRUSH)GetStockObject(WHITE_BRUSH);
    // A memory context is enough: the handler sets the text colour and background mode on it, and
    // the test reads them back without painting.
    HDC dc = CreateCompatibleDC(nullptr);
    struct {
        HWND ctl;
        bool white;
        COLORREF color; // CLR_INVALID: the system's
        bool white_brush;
    } cases[] = {
        {site, true, UI_COLOR_LINK, true},
        {wait, true, UI_COLOR_WAIT, true},
        {other, true, CLR_INVALID, true},
        {other, false, CLR_INVALID, false},
    };
    for (const auto &c : cases) {
        log.white = c.white;
        // Values that no row expects, so that a colour or mode left by the previous row cannot
        // pass for this one's.
        SetTextColor(dc, 0x010203);
        SetBkMode(dc, OPAQUE);
        // For the WM_CTLCOLOR messages a dialog procedure's return value is itself the result, so
        // SendMessageW yields the brush directly.
        INT_PTR r = SendMessageW(dlg, WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)c.ctl);
        if (c.color != CLR_INVALID) {
            EXPECT_EQ(GetTextColor(dc), c.color);
            EXPECT_EQ(GetBkMode(dc), TRANSPARENT);
        }
        EXPECT_EQ(r == (INT_PTR)white, c.white_brush) << GetDlgCtrlID(c.ctl);
    }
    // Without the white flag the system's dialog colour stays.
    log.white = true;
    EXPECT_EQ(SendMessageW(dlg, WM_CTLCOLORDLG, (WPARAM)dc, (LPARAM)dlg), (INT_PTR)white);
    log.white = false;
    EXPECT_NE(SendMessageW(dlg, WM_CTLCOLORDLG, (WPARAM)dc, (LPARAM)dlg), (INT_PTR)white);
    DeleteDC(dc);
}

std::vector<std::string> opened;
// ui_site_opener is a plain function pointer and cannot carry state, so the record is a variable
// outside the test. The text is copied and stays readable after the call.
void record_open(const char *url) { opened.push_back(url); }

TEST_F(WindowDisplay, SiteLinkHoverAndClicks)
{
    void (*saved)(const char *) = ui_site_opener;
    ui_site_opener = record_open;
    opened.clear();
    ui_window_setup(dlg, 300, 200, false);
    HWND site = ui_create_static(dlg, 0, 10, 10, 100, 20, UI_ID_SITE, 0);
    SendMessageW(site, WM_SETFONT, (WPARAM)ui_resources.normal, FALSE);
    ShowWindow(dlg, SW_SHOW);
    RECT r;
    GetWindowRect(site, &r);
    HDC dc = CreateCompatibleDC(nullptr);

    SetCursorPos(r.left + 5, r.top + 5);
    // The hover test needs both steps: the real pointer is moved onto the label, and the message
    // that Windows would send for that move is sent by hand, since no message loop runs here.
    SendMessageW(dlg, WM_SETCURSOR, (WPARAM)site, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ((HFONT)SendMessageW(site, WM_GETFONT, 0, 0), ui_resources.link_hover);
    SendMessageW(dlg, WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)site);
    EXPECT_EQ(GetTextColor(dc), (COLORREF)UI_COLOR_LINK_HOVER);

    SetCursorPos(r.right + 40, r.bottom + 40);
    SendMessageW(dlg, WM_SETCURSOR, (WPARAM)dlg, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ((HFONT)SendMessageW(site, WM_GETFONT, 0, 0), ui_resources.normal);
    SendMessageW(dlg, WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)site);
    EXPECT_EQ(GetTextColor(dc), (COLORREF)UI_COLOR_LINK);
    DeleteDC(dc);

    // Press inside, release outside: nothing; press and release inside: open.
    RECT c = test_rect_in_parent(site);
    // Mouse messages carry positions in the dialog's client area, unlike SetCursorPos above, which
    // takes screen coordinates.
    LPARAM in = MAKELPARAM(c.left + 3, c.top + 3), out = MAKELPARAM(c.right + 30, c.top + 3);
    SendMessageW(dlg, WM_LBUTTONDOWN, MK_LBUTTON, in);
    SendMessageW(dlg, WM_LBUTTONUP, 0, out);
    EXPECT_TRUE(opened.empty());
    // The reverse case: a press that began elsewhere must not count as a click when the button is
    // released over the link.
    SendMessageW(dlg, WM_LBUTTONDOWN, MK_LBUTTON, out);
    SendMessageW(dlg, WM_LBUTTONUP, 0, in);
    EXPECT_TRUE(opened.empty());
    SendMessageW(dlg, WM_LBUTTONDOWN, MK_LBUTTON, in);
    SendMessageW(dlg, WM_LBUTTONUP, 0, in);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://" VIMO_SITE_HOST "/");
    // The control's own click notification opens it too.
    SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(UI_ID_SITE, STN_CLICKED), (LPARAM)site);
    // One more than before: the notification opens the site once by itself, without a press or
    // release at the dialog.
    EXPECT_EQ(opened.size(), 2u);
    ui_site_opener = saved;
}

// Runs the thread's messages until `done`, for up to `ms` (half a minute
// by default: it ends as soon as `done`).
template <class F> bool pump_until(F done, int ms = 30000)
{
    for (int i = 0; i < ms / 20 && !done(); i++) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        Sleep(20);
    }
    return done();
}

TEST_F(WindowDisplay, SiteLabelLooksPlainAgainWhenThePointerLeavesTheWindowFromIt)
{
    ui_window_setup(dlg, 300, 200, true);
    HWND anchor = ui_create_static(dlg, 0, 10, 10, 100, 20, 0, 0);
    HWND site = ui_site_label(anchor, 0, 30);
    ShowWindow(dlg, SW_SHOW);
    SetForegroundWindow(dlg);
    RECT r;
    GetWindowRect(site, &r);
    auto font = [site] { return (HFONT)SendMessageW(site, WM_GETFONT, 0, 0); };
    // Asks the dialog for the colour as a repaint would. The question goes through the same
    // handler that looks after the hover state, so the font is read first where its return is
    // awaited.
    auto colour = [this, site] {
        HDC dc = CreateCompatibleDC(nullptr);
        SendMessageW(dlg, WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)site);
        COLORREF c = GetTextColor(dc);
        DeleteDC(dc);
        return c;
    };

    // Repaints done while the pointer is on the label: a paint after it has
    // gone would restore the label by itself.
    auto settle = [this] {
        RedrawWindow(dlg, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
        // The condition is never true, so this runs all 100 rounds, at least two seconds, and the
        // result is of no interest.
        pump_until([] { return false; }, 2000);
    };

    SetCursorPos(r.left + 3, r.top + 3);
    SendMessageW(dlg, WM_SETCURSOR, (WPARAM)site, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    ASSERT_EQ(font(), ui_resources.link_hover);
    settle();
    // Two seconds of messages with the pointer at rest on the label must not end the hover look.
    ASSERT_EQ(font(), ui_resources.link_hover);
    // Straight out of the window: the dialog itself sees no mouse message.
    RECT d;
    GetWindowRect(dlg, &d);
    SetCursorPos(d.right + 60, d.bottom + 60);
    // No WM_SETCURSOR is sent this time. The plain font has to come back by itself while the pump
    // runs.
    EXPECT_TRUE(pump_until([&] { return font() == ui_resources.normal; }));
    EXPECT_EQ(colour(), (COLORREF)UI_COLOR_LINK);

    // Back on the label it is hovered again, and leaves again.
    SetCursorPos(r.left + 3, r.top + 3);
    SendMessageW(dlg, WM_SETCURSOR, (WPARAM)site, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(font(), ui_resources.link_hover);
    EXPECT_EQ(colour(), (COLORREF)UI_COLOR_LINK_HOVER);
    settle();
    // This time the pointer leaves past the opposite corner, up and to the left.
    SetCursorPos(d.left - 60, d.top - 60);
    EXPECT_TRUE(pump_until([&] { return font() == ui_resources.normal; }));
}

TEST_F(WindowDisplay, CloseButtonSendsCancelAndClearsTheBoxRecord)
{
    dlg_log log;
    current_log = &log;
    // The dialog poses as the open message box. Any address will do as its definition, since the
    // test looks only at whether both are cleared.
    ui_box_window = dlg;
    static int def;
    ui_box_def = &def;
    SendMessageW(dlg, WM_SYSCOMMAND, SC_CLOSE, 0);
    // No messages are pumped, so the cancel command must have reached the dialog procedure before
    // SendMessageW returned, and exactly once.
    ASSERT_EQ(log.commands.size(), 1u);
    EXPECT_EQ(LOWORD(log.commands[0]), IDCANCEL);
    // Closing only reports IDCANCEL; the window stays until whoever handles that command ends it.
    EXPECT_TRUE(IsWindow(dlg));
    EXPECT_FALSE(ui_box_window);
    EXPECT_FALSE(ui_box_def);
}

// The installer's manifest asks for the version 6 common controls, which
// alone have the link control; a test program gets them through an
// activation context made from such a manifest.
const char manifest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"
    "<dependency><dependentAssembly><assemblyIdentity type=\"win32\" "
    "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" "
    "processorArchitecture=\"amd64\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>"
    "</dependentAssembly></dependency></assembly>";

// Compares chosen fields instead of the whole structure, because the characters after the face
// name's terminator may differ between equal fonts.
bool same_font(const LOGFONTW &a, const LOGFONTW &b)
{
    return a.lfHeight == b.lfHeight && a.lfWeight == b.lfWeight &&
        a.lfUnderline == b.lfUnderline && a.lfItalic == b.lfItalic &&
        a.lfCharSet == b.lfCharSet && a.lfQuality == b.lfQuality &&
        !wcscmp(a.lfFaceName, b.lfFaceName);
}

TEST_F(WindowDisplay, LinksWithTheVersionSixControls)
{
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // With 0 as its number GetTempFileNameW picks an unused name and creates the empty file, which
    // CREATE_ALWAYS then overwrites.
    GetTempFileNameW(dir, L"mft", 0, path);
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n;
    // Leaves out the string's terminating zero, which is not part of the XML.
    WriteFile(f, manifest, sizeof(manifest) - 1, &n, nullptr);
    CloseHandle(f);
    ACTCTXW ctx = {sizeof(ctx)};
    ctx.lpSource = path;
    HANDLE actx = CreateActCtxW(&ctx);
    ASSERT_NE(actx, INVALID_HANDLE_VALUE);
    ULONG_PTR cookie = 0;
    // The context applies to this thread until it is deactivated, so both links must be created in
    // between: the SysLink class is looked up at creation. The finished controls work on without
    // it.
    ASSERT_TRUE(ActivateActCtx(actx, &cookie));
    HWND link = ui_create_link(dlg, 20, 60, 170, 23, "the licence", 1100);
    HWND marked = ui_create_link_text(dlg, 20, 90, 170, 23, "see <a>terms</a> and <a>privacy</a>",
        1101);
    DeactivateActCtx(0, cookie);
    ReleaseActCtx(actx);
    DeleteFileW(path);
    LOGFONTW normal = {};
    ASSERT_TRUE(GetObjectW(ui_resources.normal, sizeof(normal), &normal));
    for (HWND c : {link, marked}) {
        wchar_t cls[32];
        GetClassNameW(c, cls, 32);
        EXPECT_STREQ(cls, L"SysLink");
        // A font of its own, made like the normal one.
        HFONT font = (HFONT)SendMessageW(c, WM_GETFONT, 0, 0);
        EXPECT_NE(font, ui_resources.normal);
        LOGFONTW lf = {};
        ASSERT_TRUE(GetObjectW(font, sizeof(lf), &lf));
        EXPECT_TRUE(same_font(lf, normal));
        EXPECT_TRUE(GetWindowLongW(c, GWL_STYLE) & WS_VISIBLE);
    }
    EXPECT_EQ(GetDlgCtrlID(link), 1100);
    // The whole text of the first is one link; the second has the caller's two.
    LITEM item = {LIF_ITEMINDEX | LIF_URL};
    item.iLink = 0;
    EXPECT_TRUE(SendMessageW(link, LM_GETITEM, 0, (LPARAM)&item));
    item.iLink = 1;
    EXPECT_FALSE(SendMessageW(link, LM_GETITEM, 0, (LPARAM)&item));
    // iLink is still 1, so this asks for the second link of the caller's markup, the index that
    // just failed for the single link.
    EXPECT_TRUE(SendMessageW(marked, LM_GETITEM, 0, (LPARAM)&item));
    RECT r = test_rect_in_parent(link);
    EXPECT_EQ(r.left, 20);
    EXPECT_EQ(r.bottom - r.top, 23);

    // A destroyed link takes only its own font with it: the shared fonts
    // stay for the windows that come later, and nothing is left behind.
    HFONT own = (HFONT)SendMessageW(link, WM_GETFONT, 0, 0);
    DestroyWindow(link);
    LOGFONTW lf;
    EXPECT_EQ(GetObjectW(own, sizeof(lf), &lf), 0);
    EXPECT_TRUE(GetObjectW(ui_resources.normal, sizeof(lf), &lf));
    EXPECT_TRUE(same_font(lf, normal));
    HWND label = ui_create_label(dlg, 20, 120, 170, 23, "later", ui_resources.normal, 0);
    HFONT later = (HFONT)SendMessageW(label, WM_GETFONT, 0, 0);
    EXPECT_TRUE(GetObjectW(later, sizeof(lf), &lf));
}

DWORD WINAPI to_front_from_thread(void *w)
{
    // Turns the 0 of success into an exit code of 1, so the waiting test can check it as a truth
    // value.
    return ui_bring_to_foreground((HWND)w) == 0;
}

TEST_F(WindowDisplay, BringToForeground)
{
    HWND other = test_dialog();
    ASSERT_TRUE(other);
    ShowWindow(dlg, SW_SHOW);
    ShowWindow(other, SW_SHOW);
    // The other window goes to the front first, so the call below has something to change. The
    // second call then covers a window that is already in front.
    SetForegroundWindow(other);
    ASSERT_TRUE(test_foreground_wait(other));
    EXPECT_EQ(ui_bring_to_foreground(dlg), 0);
    EXPECT_TRUE(test_foreground_wait(dlg));
    EXPECT_EQ(ui_bring_to_foreground(dlg), 0);
    // From another thread and through the installer windows' message.
    HANDLE t = CreateThread(nullptr, 0, to_front_from_thread, other, 0, nullptr);
    // Both windows belong to this thread, and bringing one forward from another thread can send
    // them messages. A plain wait would leave those unanswered and both threads stuck, so the loop
    // keeps pumping until the thread handle is signalled.
    while (MsgWaitForMultipleObjects(1, &t, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
    }
    DWORD ok = 0;
    GetExitCodeThread(t, &ok);
    CloseHandle(t);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(test_foreground_wait(other));
    SendMessageW(dlg, WM_UI_TO_FRONT, 0, 0);
    EXPECT_TRUE(test_foreground_wait(dlg));
    // The fixture destroys only its own dialog, so the second one is destroyed here.
    DestroyWindow(other);
}

} // namespace
