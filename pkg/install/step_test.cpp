// Copyright Vimo. Tests of the step runner: paths, progress, retries,
// cancellation and the step record.
#include "pkg/install/step.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/install/options.h"
#include "pkg/install/product.h"
#include "tests/testdata.h"
#include "util/str.h"
#include "util/win32/reg.h"
#include "util/zerr.h"

namespace {

// Drives the step runner with tiny actions and checks the return values, the bar, the captured log
// lines and the registry record. The fixture resets the settings and the runner before and after
// each test, because both are global, and turns silent mode on so that a failed step opens no
// dialog. The table tests use actions that note their calls in a shared list, which shows the
// order and the mode in one comparison.
struct StepTest : testing::Test {
    void SetUp() override
    {
        settings_reset(&settings);
        settings.silent = true;
        step_reset();
        test_lines.clear();
        zerr_sink_add(50, L_DEBUG, test_capture, nullptr);
    }
    void TearDown() override
    {
        zerr_sink_del(test_capture, nullptr);
        // Drops frames that a test left open when an assertion ended it early.
        step_reset();
        settings_reset(&settings);
    }
    bool has(const std::string &line)
    {
        for (auto &l : test_lines) {
            // Compares the whole message, so "INSTALL->a" does not match "INSTALL->a ok.".
            if (l.msg == line)
                return true;
        }
        return false;
    }
};

int ok(void *) { return 0; }
int fail(void *) { return -1; }
int count_and_fail(void *ctx) { ++*(int *)ctx; return -1; }

TEST_F(StepTest, SmallStepsMoveTheBarByTruncatedShares)
{
    step_open("INSTALL", 100, false);
    int before = step_progress();
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(step_run("s", 1, ok, nullptr, STEP_RETRY | STEP_ERR_EVENT), 0);
        // One percent of 1024 is 10.24. The sum of the weights is truncated, not each share: 10,
        // 20, 30 and 40 for the first four steps. A fifth would give 51 and no longer fit this
        // formula.
        EXPECT_EQ(step_progress(), before + 10 * (i + 1));
    }
    // 4 + 96 completes the 100 percent of the enclosing frame, so what truncation held back is
    // made up.
    EXPECT_EQ(step_run("big", 96, ok, nullptr, 0), 0);
    EXPECT_EQ(step_progress(), 1024);
    step_close(true);
    // The outer frame now counts as 100 percent of the whole bar, the same 1024 its children had
    // reached.
    EXPECT_EQ(step_progress(), 1024);
}

TEST_F(StepTest, FailedStepsNeverMoveTheBarBack)
{
    step_open("INSTALL", 100, false);
    step_open(nullptr, 50, false);
    EXPECT_EQ(step_run("a", 50, ok, nullptr, 0), 0);
    int after_a = step_progress();
    // Half of the bar is 512, and half of that is 256.
    EXPECT_EQ(after_a, 1024 * 50 / 100 * 50 / 100);
    EXPECT_EQ(step_run("b", 50, fail, nullptr, STEP_ERR_EVENT), -1);
    EXPECT_EQ(step_progress(), after_a);
    // The parent closes without credit, and what its finished child had already shown stays.
    step_close(false);
    EXPECT_EQ(step_progress(), after_a);
    EXPECT_TRUE(has("INSTALL->b failed!"));
    step_close(false);
}

TEST_F(StepTest, UnnamedFramesStayOutOfThePath)
{
    step_open("INSTALL", 100, false);
    // Takes a place on the stack and scales its children, but adds neither a name nor an arrow to
    // the path.
    step_open(nullptr, 96, false);
    step_open("registry_init", 5, true);
    EXPECT_STREQ(step_path(), "INSTALL->registry_init");
    EXPECT_TRUE(has("INSTALL->registry_init"));
    EXPECT_EQ(step_end(0), 0);
    EXPECT_TRUE(has("INSTALL->registry_init ok."));
    step_close(true);
    step_close(true);
    // Unnamed frames need their own close too; three opens are matched by step_end and two closes.
    EXPECT_EQ(step_depth(), 0);
}

TEST_F(StepTest, CancelledRunFailsAtTheNextBoundary)
{
    step_open("INSTALL", 100, false);
    // Set before the step starts, yet the action still runs and logs "ok."; the flag turns only
    // the result into -1.
    settings.cancelled = 1;
    EXPECT_EQ(step_run("create_dirs", 1, ok, nullptr, STEP_RETRY), -1);
    EXPECT_TRUE(has("INSTALL->create_dirs ok."));
    EXPECT_TRUE(has("installation cancelled"));
    step_close(false);
}

TEST_F(StepTest, SilentModeDoesNotRetry)
{
    int calls = 0;
    step_open("INSTALL", 100, false);
    // STEP_RETRY is set, but the fixture's silent mode keeps the runner out of the retry loop, so
    // one call is expected.
    EXPECT_EQ(step_run("x", 1, count_and_fail, &calls, STEP_RETRY), -1);
    EXPECT_EQ(calls, 1);
    for (auto &l : test_lines)
        EXPECT_EQ(l.msg.find("msg_box"), std::string::npos) << l.msg;
    step_close(false);
}

TEST_F(StepTest, RecordKeepsThePathOfTheLastRecordedStep)
{
    // the record lives in the suite's own Wine prefix
    step_open("INSTALL", 100, false);
    // Announced while recording is still off, so this open writes no record of its own.
    step_open("svc", 14, true);
    step_record_enable(true);
    // The record is written when the step opens, and so the path of a step that then fails is what
    // remains.
    EXPECT_EQ(step_run("extract_svc", 20, fail, nullptr, STEP_ERR_EVENT), -1);
    step_record_enable(false);
    // Runs with recording off and must leave the earlier record in place.
    step_run("after", 1, ok, nullptr, 0);
    step_close(false);
    step_close(false);
    char *v = nullptr;
    reg_query_str(&v, HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "install_step", nullptr, REG_SZ);
    EXPECT_STREQ(v, "INSTALL->svc->extract_svc");
    str_free(&v);

    // no record at all with no_svc or in plug-in mode
    step_record_enable(true);
    // Recording is on here, so only this setting can hold the write back. It is cleared again
    // before the plug-in name is set, which tests each condition alone.
    settings.no_svc = true;
    step_record_set("other");
    settings.no_svc = false;
    str_cpy(&settings.plugin_name, "p");
    step_record_set("other");
    reg_query_str(&v, HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "install_step", nullptr, REG_SZ);
    EXPECT_STREQ(v, "INSTALL->svc->extract_svc");
    str_free(&v);
}

// Step tables: what each entry carries decides how its failure counts.
std::vector<std::string> ran;
// Notes the mode as well, which shows that steps_run passes its own mode down to the action.
int t_ok(int mode) { ran.push_back(std::string("ok:") + mode_name(mode)); return 0; }
int t_fail(int mode) { ran.push_back(std::string("fail:") + mode_name(mode)); return -1; }
int t_plain(void) { ran.push_back("plain"); return 0; }
int t_plain_fail(void) { ran.push_back("plain_fail"); return -1; }

TEST_F(StepTest, TablesStopAtTheFirstFailureOutsideTheUninstall)
{
    // The signature of the action picks the step_def constructor: t_ok takes a mode, t_plain does
    // not.
    const step_def level[] = {
        {"a", 10, t_ok},
        {"b", 10, t_fail, STEP_BEST_EFFORT},
        {nullptr, 0, t_plain, STEP_CALL},
        {"c", 10, t_fail, STEP_ERR_EVENT},
        {"d", 10, t_ok},
    };
    step_open("INSTALL", 100, false);
    ran.clear();
    EXPECT_EQ(steps_run(level, MODE_UPGRADE), -1);
    // The second "fail:upgrade" is step c. The failure of b was absorbed, and d never ran.
    EXPECT_EQ(ran, (std::vector<std::string>{"ok:upgrade", "fail:upgrade", "plain",
        "fail:upgrade"}));
    // a best-effort step is done (its action logged its own failure); a call
    // is no step at all
    EXPECT_TRUE(has("INSTALL->a ok."));
    EXPECT_TRUE(has("INSTALL->b ok."));
    EXPECT_TRUE(has("INSTALL->c failed!"));
    // steps_run ends only the steps of its table; the enclosing frame is left to the caller.
    EXPECT_FALSE(has("INSTALL ok."));
    // a and b count for 10 each, best effort included, while the plain call and the failed c add
    // nothing: 20 percent of 1024, truncated to 204.
    EXPECT_EQ(step_progress(), 1024 * 20 / 100);
    step_close(false);
}

TEST_F(StepTest, TheUninstallGoesOnUnlessAStepIsAMust)
{
    const step_def level[] = {
        {"a", 10, t_fail},
        {nullptr, 0, t_plain_fail, STEP_CALL},
        {"b", 10, t_plain},
        {"c", 10, t_fail, STEP_MUST},
        {"d", 10, t_ok},
    };
    step_open("uninstall", 100, false);
    ran.clear();
    EXPECT_EQ(steps_run(level, MODE_UNINSTALL), -1);
    // The failures of a and of the plain call are passed over; c is a must, so d does not run.
    EXPECT_EQ(ran, (std::vector<std::string>{"fail:uninstall", "plain_fail", "plain",
        "fail:uninstall"}));
    EXPECT_TRUE(has("uninstall->a failed!"));
    EXPECT_TRUE(has("uninstall->b ok."));
    ran.clear();
    const step_def rest[] = {{"a", 10, t_fail}, {"d", 10, t_ok}};
    // Without a must among the failures the level reports success, even though a failed.
    EXPECT_EQ(steps_run(rest, MODE_UNINSTALL), 0);
    EXPECT_EQ(ran, (std::vector<std::string>{"fail:uninstall", "ok:uninstall"}));
    step_close(true);
}

TEST(StepFatal, ClosingAnEmptyStackIsFatal)
{
    // This test has no fixture, so it empties the stack itself.
    step_reset();
    // The death test runs the statement in a child process, so the fatal exit does not end the
    // test program.
    EXPECT_DEATH(step_close(true), "");
}

} // namespace
