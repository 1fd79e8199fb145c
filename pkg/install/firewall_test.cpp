// Copyright Vimo. Tests of the installer's firewall steps against the
// stand-in firewall objects, and once against the system's own.
#include "pkg/install/firewall.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "tests/fake_firewall.h"

namespace {

TEST_F(FakeFirewall, AllowTwiceAddsOneEntryInBackslashFormThenOnlyChecks)
{
    EXPECT_EQ(firewall_allow_program(prog), 0);
    ASSERT_EQ(fw.entries.size(), 1u);
    const entry_t &e = fw.entries.begin()->second;
    EXPECT_EQ(narrow(e.image.c_str()), "C:\\Program Files\\Vimo\\vimo.exe");
    EXPECT_EQ(narrow(e.name.c_str()), VIMO_DESCRIPTION);
    EXPECT_EQ(e.enabled, VARIANT_TRUE);
    fw.calls.clear();

    EXPECT_EQ(firewall_allow_program(prog), 0);
    EXPECT_EQ(fw.entries.size(), 1u);
    // Item is looked up twice, once to see whether the entry exists and once to read its state. No
    // Add or put_Enabled follows, so a second run changes nothing.
    EXPECT_EQ(calls(), (strings{"create_mgr", "get_LocalPolicy", "get_CurrentProfile",
        "get_AuthorizedApplications", "Item", "get_AuthorizedApplications", "Item",
        "get_Enabled"}));
    EXPECT_EQ(messages(), strings{});
}

TEST_F(FakeFirewall, AllowEnablesADisabledEntryAndLeavesAnUnreadableOne)
{
    seed(prog_key, VARIANT_FALSE);
    EXPECT_EQ(firewall_allow_program(prog), 0);
    EXPECT_EQ(fw.entries[prog_key].enabled, VARIANT_TRUE);
    // The seeded name survives, which shows that the entry was enabled in place and not replaced
    // by a new one.
    EXPECT_EQ(fw.entries[prog_key].name, L"seeded");
    EXPECT_EQ(fw.entries.size(), 1u);
    EXPECT_EQ(messages(), strings{});

    fw.entries[prog_key].enabled = VARIANT_FALSE;
    // An unreadable state is not the 0 that means disabled, so the step leaves the entry alone and
    // still returns 0.
    fw.fail = {"get_Enabled"};
    // Drops the calls recorded so far; the put_Enabled of the first half would otherwise fail the
    // check below.
    calls();
    EXPECT_EQ(firewall_allow_program(prog), 0);
    EXPECT_EQ(fw.entries[prog_key].enabled, VARIANT_FALSE);
    for (const std::string &c : calls())
        EXPECT_EQ(c.find("put_Enabled"), std::string::npos) << c;
    EXPECT_EQ(messages(), strings{"fw is app ena: Failed app->get_Enabled()"});
}

TEST_F(FakeFirewall, AllowReportsEachAddFailure)
{
    const std::string report = std::string("perr fw_app_add can't add ") + prog +
        " to firewall rules (-1)";
    struct {
        const char *fail;
        strings log;
    } cases[] = {
        {"create_app", {"CoCreateInstance failed: 80004005", "fw app add: Cant create instnc"}},
        {"put_ProcessImageFileName", {"fw app add: Failed app->put_ProcessImageFileName"}},
        {"put_Name", {"fw app add: Failed app->put_Name"}},
        {"Add", {"fw app add: Failed apps->Add"}},
    };
    // Each case stops the adding at a later stage: creating the object, setting its path, setting
    // its name, putting it in the list.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        fw.fail = {c.fail};
        test_lines.clear();
        EXPECT_EQ(firewall_allow_program(prog), -1);
        // The helper logs its own reason first and the step's report comes last.
        strings want = c.log;
        want.push_back(report);
        EXPECT_EQ(messages(), want);
        EXPECT_TRUE(test_lines.back().perr());
        EXPECT_EQ(test_lines.back().module(), ZM_INDEX(ZM_INSTALL));
        EXPECT_TRUE(fw.entries.empty());
        // A failed object creation is first logged by the general Windows helper, the later stages
        // by the firewall helper.
        EXPECT_EQ(test_lines[0].module(), ZM_INDEX(std::string(c.fail) == "create_app" ?
            ZM_UTIL_WIN32 : ZM_UTIL_WIN32_FIREWALL));
    }
}

TEST_F(FakeFirewall, AllowReportsAnEnableFailure)
{
    seed(prog_key, VARIANT_FALSE);
    // The name includes the value passed, so it is the enabling call that fails.
    fw.fail = {"put_Enabled(true)"};
    EXPECT_EQ(firewall_allow_program(prog), -1);
    EXPECT_EQ(messages(), (strings{"fw app ena: Failed app->put_Enabled()",
        std::string("perr fw_app_enable can't enable firewall rule ") + prog + " (-1)"}));
    EXPECT_EQ(test_lines[0].module(), ZM_INDEX(ZM_UTIL_WIN32_FIREWALL));
    EXPECT_EQ(test_lines[0].level(), L_ERR);
}

TEST_F(FakeFirewall, ProfileThatCannotBeOpenedDoesNotStopTheSteps)
{
    struct {
        const char *fail;
        const char *log;
    } cases[] = {
        {"create_mgr", "CoCreateInstance failed: 80004005"},
        {"get_LocalPolicy", "fw open prof: Cant get policy"},
        {"get_CurrentProfile", "fw open prof: Cant get profile"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        fw.fail = {c.fail};
        test_lines.clear();
        EXPECT_EQ(firewall_profile_open(), nullptr);
        EXPECT_EQ(zerrno_get(), (int)E_FAIL);
        EXPECT_EQ(firewall_allow_program(prog), 0);
        EXPECT_EQ(firewall_forget_program(prog), 0);
        // The profile is opened three times per case: directly, by the allow step and by the
        // forget step. The helper's line therefore appears three times, and only the two steps add
        // a line of their own. Index 2 is the allow step's.
        EXPECT_EQ(messages(), (strings{c.log, c.log, "can't open firewall profile", c.log,
            "rm: can't open firewall profile"}));
        EXPECT_EQ(test_lines[2].module(), ZM_INDEX(ZM_INSTALL));
        EXPECT_EQ(test_lines[2].level(), L_ERR);
    }
}

TEST_F(FakeFirewall, ForgetRemovesOnlyAnExistingEntry)
{
    EXPECT_EQ(firewall_forget_program(prog), 0);
    EXPECT_EQ(messages(), strings{});
    // The presence check comes first, so with no entry the removal is not even tried.
    for (const std::string &c : calls())
        EXPECT_NE(c, "Remove");

    seed(prog_key, VARIANT_TRUE);
    // A second program's entry shows that only the given path is taken out.
    seed(L"C:\\other.exe", VARIANT_TRUE);
    EXPECT_EQ(firewall_forget_program(prog), 0);
    EXPECT_EQ(fw.entries.size(), 1u);
    EXPECT_EQ(fw.entries.count(L"C:\\other.exe"), 1u);
    EXPECT_EQ(messages(), (strings{"fw apps->Remove start", "fw apps->Remove succeeded"}));
    EXPECT_EQ(test_lines[0].level(), L_NOTICE);
    EXPECT_EQ(test_lines[1].level(), L_NOTICE);

    test_lines.clear();
    // The successful removal above took the entry out, so the failing one needs it back.
    seed(prog_key, VARIANT_TRUE);
    fw.fail = {"Remove"};
    // The -1 matters to direct callers only; firewall_rule ignores it and goes on to add the
    // program.
    EXPECT_EQ(firewall_forget_program(prog), -1);
    EXPECT_EQ(fw.entries.count(prog_key), 1u);
    EXPECT_EQ(messages(), (strings{"fw apps->Remove start", "fw apps->Remove failed",
        std::string("rm: err rm ") + prog + " from fw rules (-1)"}));
    EXPECT_EQ(test_lines[1].level(), L_ERR);
    EXPECT_EQ(test_lines[2].module(), ZM_INDEX(ZM_INSTALL));
}

// The system's own firewall objects. Wine's are stubs that store nothing, so
// this only shows that the steps run through them without failing.
TEST_F(SystemFirewall, StepsRunThroughTheSystemObjects)
{
    EXPECT_EQ(firewall_allow_program(prog), 0);
    // Runs second, so that an entry stored by the first step is taken out again.
    EXPECT_EQ(firewall_forget_program(prog), 0);
    for (const test_line &l : test_lines)
        EXPECT_GT(l.level(), L_ERR) << l.msg;
}

} // namespace
