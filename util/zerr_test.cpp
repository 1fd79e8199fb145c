// Copyright Vimo. Tests of the logging channel.
#include "util/zerr.h"

#include <gtest/gtest.h>

#include "tests/testdata.h"
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "util/str.h"

namespace {

// The shared test sink, under this file's names.
using captured = test_line;
std::vector<test_line> &lines = test_lines;
const zerr_sink_fn capture = test_capture;

// Captures what reaches a sink of the given mask for the length of a test,
// with the thresholds restored afterwards.
class ZerrTest : public testing::Test {
  protected:
    void SetUp() override
    {
        // The test of the environment below shows that ZERR replaces the list given to
        // zerr_level_set, so a value inherited from the shell would override every list set here.
        // An empty value removes the variable.
        _putenv("ZERR=");
        lines.clear();
        // Mask 7 admits levels up to DEBUG, so in these tests the thresholds decide what gets
        // captured. TearDown must pass the same function and pointer to remove this sink.
        zerr_sink_add(10, 7, capture, this);
    }
    void TearDown() override
    {
        zerr_sink_del(capture, this);
    }
    // Constructed before SetUp and destroyed after TearDown, so the restore also happens when a
    // failed ASSERT leaves a test early.
    test_thresholds_saved thresholds;
};

TEST_F(ZerrTest, LevelWords)
{
    // Level words match whole and in any case, and a number is a single digit from 0 to 7;
    // anything else gives -1.
    struct { const char *word; int level; } cases[] = {
        {"err", 3}, {"Warning", 4}, {"7", 7}, {"EMERG", 0}, {"crit", 2},
        {"notice", 5}, {"DEBUG", 7}, {"8", -1}, {"07", -1}, {"", -1},
        {"ERRORS", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(zerr_level_parse(c.word), c.level) << c.word;
}

TEST_F(ZerrTest, ThresholdListsSetTheTable)
{
    // The leading bare level fills the whole table, and the entries after it override single
    // modules, here index 1.
    ASSERT_EQ(zerr_level_set("ERR,DEBUG.install"), 0);
    EXPECT_EQ(zerr_thresholds[0], L_ERR);
    EXPECT_EQ(zerr_thresholds[1], L_DEBUG);
    EXPECT_EQ(zerr_thresholds[200], L_ERR);

    // A dash sets both ends and all between, here 100 to 106; the loop includes neighbours 99 and
    // 107 to catch a range that is off by one.
    ASSERT_EQ(zerr_level_set("NOTICE,INFO.util/win32-util/win32/service"), 0);
    for (int i = 99; i <= 107; i++)
        EXPECT_EQ(zerr_thresholds[i], i >= 100 && i <= 106 ? L_INFO : L_NOTICE) << i;

    // A trailing star selects by prefix, which also takes in 107, a module outside the range
    // above.
    ASSERT_EQ(zerr_level_set("NOTICE,INFO.util/win32*"), 0);
    for (int i = 99; i <= 108; i++)
        EXPECT_EQ(zerr_thresholds[i], i >= 100 && i <= 107 ? L_INFO : L_NOTICE) << i;

    // Levels and modules may be numbers, and later entries win: 7.75 first sets index 75 to DEBUG,
    // then the range up to 76 turns it to ERR.
    ASSERT_EQ(zerr_level_set("WARN,7.75,ERR.UTIL/FILE-76"), 0);
    EXPECT_EQ(zerr_thresholds[75], L_ERR);
    EXPECT_EQ(zerr_thresholds[76], L_ERR);
    EXPECT_EQ(zerr_thresholds[77], L_WARN);

    // a range given backwards sets nothing
    ASSERT_EQ(zerr_level_set("WARN,DEBUG.util/file-util"), 0);
    EXPECT_EQ(zerr_thresholds[75], L_WARN);
    EXPECT_EQ(zerr_thresholds[67], L_WARN);

    // the repeated name finds its first entry
    ASSERT_EQ(zerr_level_set("ERR,DEBUG.util/bio_gzip"), 0);
    EXPECT_EQ(zerr_thresholds[93], L_DEBUG);
    EXPECT_EQ(zerr_thresholds[94], L_ERR);
}

TEST_F(ZerrTest, BadThresholdListsChangeNothing)
{
    // This starting state differs from the NOTICE that most bad lists begin with, so a list
    // applied halfway before its error would show at index 0.
    ASSERT_EQ(zerr_level_set("INFO,DEBUG.install"), 0);
    const char *bad[] = {
        "DEBUG.install", "", "NOTICE,install", "NOTICE,BOGUS.install",
        "NOTICE,DEBUG.nosuch", "NOTICE,DEBUG.nosuch*", "NOTICE,DEBUG.util-nosuch",
        "NOTICE,DEBUG.1234", "NOTICE,DEBUG.256",
    };
    for (const char *spec : bad) {
        EXPECT_EQ(zerr_level_set(spec), -1) << spec;
        EXPECT_EQ(zerr_thresholds[0], L_INFO) << spec;
        EXPECT_EQ(zerr_thresholds[1], L_DEBUG) << spec;
    }
}

TEST_F(ZerrTest, EnvironmentReplacesTheArgument)
{
    _putenv("ZERR=ERR,DEBUG.install");
    EXPECT_EQ(zerr_level_set("DEBUG"), 0);
    // Clearing the variable here is harmless to the checks below, because the call has already
    // written the table.
    _putenv("ZERR=");
    EXPECT_EQ(zerr_thresholds[1], L_DEBUG);
    EXPECT_EQ(zerr_thresholds[75], L_ERR);
    zerr(ZM_INSTALL | L_INFO, "shown %d", 1);
    // INFO is 6 and this module's threshold is ERR, 3, so the message is dropped.
    zerr(ZM_UTIL_FILE | L_INFO, "hidden");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, "shown 1");
}

TEST_F(ZerrTest, ReportsAndForcedPassEveryThreshold)
{
    ASSERT_EQ(zerr_level_set("EMERG"), 0);
    zerr(ZM_INSTALL | L_INFO, "dropped");
    zerr_perr(ZM_INSTALL, "admin", 1, L_ERR, "need admin %s", "permissions");
    zerr(ZM_INSTALL | L_DEBUG | L_FORCE, "forced");
    // EMERG passes even this threshold, so only L_SUPPRESS can be what keeps the message out.
    zerr(ZM_INSTALL | L_EMERG | L_SUPPRESS, "suppressed");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].msg, "perr admin need admin permissions");
    EXPECT_EQ(lines[0].flags, ZM_INSTALL | L_ERR | L_PERR);
    EXPECT_EQ(lines[1].msg, "forced");
}

TEST_F(ZerrTest, LongMessagesAreCutUnlessUnbounded)
{
    // The text has to exceed the 4095 characters a bounded message keeps, or both calls would
    // deliver the same thing.
    std::string big(5000, 'x');
    zerr(ZM_INSTALL | L_NOTICE, "%s", big.c_str());
    zerr(ZM_INSTALL | L_NOTICE | L_UNBOUND, "%s", big.c_str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].msg.size(), 4095u);
    EXPECT_EQ(lines[1].msg, big);
}

TEST_F(ZerrTest, LoggingKeepsTheErrorSlot)
{
    // A caller may log a failure before reading its code, so formatting and sinks must leave the
    // slot as it was.
    zerrno_set(1234);
    zerr(ZM_INSTALL | L_NOTICE, "%s", "x");
    EXPECT_EQ(zerrno_get(), 1234);
}

TEST_F(ZerrTest, LineText)
{
    EXPECT_STREQ(zerr_line("setup started", ZM_INSTALL | L_NOTICE, 0),
        "install NOTICE: setup started");
    EXPECT_STREQ(zerr_line("x", ZM_UTIL_WIN32_SERVICE | L_ERR | L_PERR, 0),
        "util/win32/service ERROR: x");
    std::string ts = zerr_line("m", ZM_OTHER | L_DEBUG, 1);
    // 2026.12.16 08:18:51.123 other DEBUG: m
    ASSERT_EQ(ts.size(), 23u + 15u);
    EXPECT_EQ(ts[4], '.');
    EXPECT_EQ(ts[10], ' ');
    EXPECT_EQ(ts[19], '.');
    EXPECT_EQ(ts.substr(23), " other DEBUG: m");
}

TEST_F(ZerrTest, SinksRunInPriorityOrder)
{
    // Static because a lambda must capture nothing to convert to a plain sink function; cleared so
    // a repeated run starts empty.
    static std::string order;
    order.clear();
    auto a = [](void *, const char *, int) { order += "a"; };
    auto b = [](void *, const char *, int) { order += "b"; };
    auto c = [](void *, const char *, int) { order += "c"; };
    zerr_sink_add(30, 7, a, nullptr);
    zerr_sink_add(20, 7, b, nullptr);
    zerr_sink_add(30, 7, c, nullptr);
    zerr(ZM_INSTALL | L_NOTICE, "x");
    // Lower numbers run first, so b at 20 precedes a and c at 30, which keep the order they were
    // added in.
    EXPECT_EQ(order, "bac");
    EXPECT_EQ(zerr_sink_del(a, nullptr), 0);
    EXPECT_EQ(zerr_sink_del(a, nullptr), -1);
    zerr_sink_del(b, nullptr);
    zerr_sink_del(c, nullptr);
}

TEST_F(ZerrTest, SinkMaskSelectsLevelsAndReports)
{
    static int got;
    got = 0;
    auto s = [](void *, const char *, int) { got++; };
    zerr_sink_add(5, 0x100 | L_WARN, s, nullptr);
    zerr(ZM_INSTALL | L_NOTICE, "not taken");
    zerr(ZM_INSTALL | L_WARN, "taken");
    zerr_perr(ZM_INSTALL, "id", 1, 0, "taken");
    // NOTICE, 5, lies beyond the mask's WARN, 4; the warning and the report make two.
    EXPECT_EQ(got, 2);
    zerr_sink_del(s, nullptr);
}

int fatal_calls;
void fatal_counter(void) { fatal_calls++; }

TEST_F(ZerrTest, FatalHandlerRunsOnce)
{
    zerr_fatal_fn old = zerr_fatal_handler_get();
    zerr_fatal_handler_set(fatal_counter);
    zerr(ZM_INSTALL | L_CRIT | L_FATAL, "first");
    zerr(ZM_INSTALL | L_CRIT | L_FATAL, "second");
    // Restored before the checks, so a failing ASSERT cannot leave the counter installed.
    zerr_fatal_handler_set(old);
    // The second fatal message still reaches the sinks but does not call the handler again.
    EXPECT_EQ(fatal_calls, 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].msg, "second");
}

} // namespace
