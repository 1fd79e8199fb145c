// Copyright Vimo. Tests of the installer's dialogs. Silent answers and the
// animation's arithmetic need no desktop; the UiDisplay tests open the real
// windows on a thread, answer them by their buttons and skip without a
// desktop (tests/e2e/dialogs_test.sh runs them under Xvfb).
#include "pkg/install/ui.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "pkg/install/options.h"
#include "pkg/install/progress.h"
#include "pkg/install/window.h"
#include "util/str.h"
#include "util/zerr.h"

namespace {

CRITICAL_SECTION log_lock;
std::vector<std::pair<std::string, int>> logged;

void capture(void *, const char *msg, int flags)
{
    EnterCriticalSection(&log_lock);
    logged.emplace_back(msg, flags & L_MASK);
    LeaveCriticalSection(&log_lock);
}

bool has_line(const std::string &line, int level = -1)
{
    EnterCriticalSection(&log_lock);
    bool found = false;
    for (auto &l : logged)
        found |= l.first == line && (level < 0 || l.second == level);
    LeaveCriticalSection(&log_lock);
    return found;
}

struct UiTest : testing::Test {
    void SetUp() override
    {
        static bool lock_ready;
        if (!lock_ready)
            InitializeCriticalSection(&log_lock);
        lock_ready = true;
        settings_reset(&settings);
        settings.no_analytics = true;
        ui_retry_refused = 0;
        logged.clear();
        zerr_sink_add(50, L_DEBUG, capture, nullptr);
    }
    void TearDown() override
    {
        zerr_sink_del(capture, nullptr);
        settings_reset(&settings);
        ui_retry_refused = 0;
    }
};

struct box_case {
    const char *name;
    bool (*ask)(void);
    const char *text;
    int level;
    bool silent_answer;
};

#define SITE "<a href=\"https://" VIMO_SITE_HOST "/\">" VIMO_SITE_HOST "</a>"

const box_case boxes[] = {
    {"already running", ui_box_already_running, "The Vimo installer is already running.", L_ERR,
        false},
    {"install failed", ui_box_install_failed,
        "Vimo could not be installed. It is recommended\nto retry.", L_ERR, true},
    {"older version", ui_box_older_version,
        "This version of Vimo is older than the one currently installed on your computer.\n\n"
        "Please Download and install the latest version from " SITE,
        L_ERR, true},
    {"damaged", ui_box_damaged,
        "There is a problem with the Vimo installer.\nPlease re-download Vimo from " SITE
        " and run the installer again.",
        L_ERR, true},
    {"confirm uninstall", ui_box_confirm_uninstall, "Are you sure you want to uninstall Vimo?",
        L_NOTICE, false},
    {"confirm quit", ui_box_confirm_quit, "Are you sure you want to quit installing Vimo?",
        L_NOTICE, false},
};

using UiSilent = UiTest;

TEST_F(UiSilent, BoxesLogTheirQuestionAndGiveTheDefaultAnswer)
{
    settings.silent = true;
    for (const box_case &b : boxes) {
        logged.clear();
        EXPECT_EQ(b.ask(), b.silent_answer) << b.name;
        EXPECT_TRUE(has_line(sv_fmt("msg_box(silent 1): %s", b.text), b.level)) << b.name;
        EXPECT_EQ(logged.size(), 1u) << b.name; // no user-pressed line
        EXPECT_EQ(settings.cancelled, 0) << b.name;
        EXPECT_EQ(ui_retry_refused, 0) << b.name;
    }
    EXPECT_FALSE(ui_resources.ready);
}

TEST_F(UiSilent, WindowsAndSystemBoxShowNothing)
{
    settings.silent = true;
    EXPECT_EQ(ui_welcome(), 0);
    EXPECT_EQ(ui_error_dialog(), 2);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(msg_box(L_ERR, "not enough space", MB_ICONWARNING | MB_RETRYCANCEL), 2);
    EXPECT_TRUE(has_line("msg_box(silent 1): not enough space", L_ERR));
    // Below the module's threshold nothing is logged unless forced.
    logged.clear();
    EXPECT_EQ(msg_box(L_DEBUG, "quiet", 0), 2);
    EXPECT_FALSE(has_line("msg_box(silent 1): quiet"));
    EXPECT_EQ(msg_box(L_DEBUG | L_FORCE, "forced", 0), 2);
    EXPECT_TRUE(has_line("msg_box(silent 1): forced"));
    EXPECT_FALSE(ui_resources.ready);
}

TEST(UiWelcomeStep, ShrinksAroundTheCentreInFiveTicks)
{
    int x = 100, y = 200, w = 400, h = 335;
    struct {
        int x, y, w, h;
        bool done;
    } ticks[] = {
        {110, 220, 380, 295, false}, {110, 240, 380, 255, false}, {110, 260, 380, 215, false},
        {110, 280, 380, 175, false}, {110, 287, 380, 161, true},
    };
    for (const auto &t : ticks) {
        bool done = ui_welcome_step(&x, &y, &w, &h, 380, 161);
        EXPECT_EQ(x, t.x);
        EXPECT_EQ(y, t.y);
        EXPECT_EQ(w, t.w);
        EXPECT_EQ(h, t.h);
        EXPECT_EQ(done, t.done);
    }
}

TEST(UiWelcomeStep, GrowsInOneStepAndOddHalvesGoTowardsZero)
{
    int x = 0, y = 0, w = 300, h = 100;
    EXPECT_TRUE(ui_welcome_step(&x, &y, &w, &h, 380, 161));
    EXPECT_EQ(w, 380);
    EXPECT_EQ(h, 161);
    EXPECT_EQ(x, -40);
    EXPECT_EQ(y, -30); // 61 / 2
    x = y = 0, w = 385, h = 161;
    EXPECT_TRUE(ui_welcome_step(&x, &y, &w, &h, 380, 161));
    EXPECT_EQ(x, 2); // -5 / 2 is -2
    EXPECT_EQ(y, 0);
}

} // namespace
