// Copyright Vimo. Tests of COM per thread and of the firewall list, against
// the stand-in firewall objects of tests/fake_firewall.h and against the
// system's own objects.
#include "util/win32/firewall.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <netfw.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "build_config.h"
#include "tests/testdata.h"
#include "util/str.h"
#include "util/thread.h"
#include "util/win32/compat_sys.h"
#include "util/zerr.h"
#include "tests/fake_firewall.h"

namespace {

TEST_F(FakeFirewall, EntryOperations)
{
    INetFwProfile *p = firewall_profile_open();
    ASSERT_NE(p, nullptr);

    // Missing entry.
    EXPECT_EQ(firewall_app_find(p, prog), nullptr);
    EXPECT_EQ(firewall_app_present(p, prog), 0);
    EXPECT_EQ(firewall_app_is_enabled(p, prog), -1);
    EXPECT_EQ(firewall_app_set_enabled(p, prog, 1), -1);
    EXPECT_EQ(firewall_app_remove(p, prog), -1);
    // Four lines for five calls: the find and the presence check log nothing for a missing entry,
    // and the removal logs both its start and its failure.
    EXPECT_EQ(messages(), (strings{"fw is app ena: Failes get_app", "fw app ena: Failes get_app",
        "fw apps->Remove start", "fw apps->Remove failed"}));

    // Add, then switch it off and on; a second add changes nothing.
    test_lines.clear();
    // The bytes c3 a9 are the UTF-8 form of U+00E9, so the stored name shows that the text was
    // converted and not just widened byte by byte.
    EXPECT_EQ(firewall_app_add(p, prog, "Name \xc3\xa9"), 0);
    EXPECT_EQ(fw.entries[prog_key].name, L"Name \u00e9");
    EXPECT_EQ(firewall_app_present(p, prog), 1);
    // The backslash spelling must reach the same entry, as both forms end up as one key.
    EXPECT_EQ(firewall_app_present(p, "C:\\Program Files\\Vimo\\vimo.exe"), 1);
    EXPECT_EQ(firewall_app_is_enabled(p, prog), 1);
    EXPECT_EQ(firewall_app_set_enabled(p, prog, 0), 0);
    EXPECT_EQ(fw.entries[prog_key].enabled, VARIANT_FALSE);
    EXPECT_EQ(firewall_app_is_enabled(p, prog), 0);
    // Called for its side effect: the calls recorded so far must be gone for the exact list below
    // to match.
    calls();
    // A nonzero value other than 1 must still arrive as true.
    EXPECT_EQ(firewall_app_set_enabled(p, prog, 5), 0);
    EXPECT_EQ(calls(), (strings{"get_AuthorizedApplications", "Item", "put_Enabled(true)"}));
    EXPECT_EQ(firewall_app_add(p, prog, "other"), 0);
    EXPECT_EQ(fw.entries[prog_key].name, L"Name \u00e9");
    EXPECT_EQ(firewall_app_remove(p, prog), 0);
    EXPECT_TRUE(fw.entries.empty());
    EXPECT_EQ(messages(), (strings{"fw apps->Remove start", "fw apps->Remove succeeded"}));

    // A collection that cannot be read.
    test_lines.clear();
    // The entry does exist here, so the nulls and zeros below come from the unreadable list and
    // not from a missing entry.
    seed(prog_key, VARIANT_TRUE);
    fw.fail = {"get_AuthorizedApplications"};
    EXPECT_EQ(firewall_app_find(p, prog), nullptr);
    EXPECT_EQ(zerrno_get(), (int)E_FAIL);
    EXPECT_EQ(firewall_app_present(p, prog), 0);
    EXPECT_EQ(firewall_app_remove(p, prog), -1);
    const char *get = "fw get_app: Failed get_AuthorizedApplications()";
    // The first message appears twice because firewall_app_present asks through firewall_app_find,
    // while removal reads the list itself and has its own text.
    EXPECT_EQ(messages(), (strings{get, get, "fw app rmv: Failed get_AuthorizedApplications()"}));
    test_lines.clear();
    EXPECT_EQ(firewall_app_add(p, "C:/new.exe", "new"), -1);
    // The presence check fails to read the list, logs that and answers 0, so the add carries on
    // until its own read of the list fails.
    EXPECT_EQ(messages(), (strings{get, "fw app add: Failed get_AuthorizedApplications()"}));
    for (const test_line &l : test_lines)
        EXPECT_EQ(l.module(), ZM_INDEX(ZM_UTIL_WIN32_FIREWALL));

    firewall_profile_close(p);
}

// The system's own firewall objects. Wine's are stubs that store nothing, so
// this only shows that the operations run through them without failing.
TEST_F(SystemFirewall, StepsRunThroughTheSystemObjects)
{
    INetFwProfile *p = firewall_profile_open();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(firewall_app_add(p, prog, VIMO_DESCRIPTION), 0);
    EXPECT_EQ(firewall_app_present(p, prog), 1);
    EXPECT_EQ(firewall_app_set_enabled(p, prog, 1), 0);
    int enabled = firewall_app_is_enabled(p, prog);
    // Only an error is ruled out; the on or off value is not compared, because the objects may not
    // have stored it.
    EXPECT_GE(enabled, 0);
    EXPECT_EQ(firewall_app_remove(p, prog), 0);
    firewall_profile_close(p);
    // Less severe levels have higher numbers, so the notices logged by the removal pass and an
    // error does not.
    for (const test_line &l : test_lines)
        EXPECT_GT(l.level(), L_ERR) << l.msg;
}

TEST(Com, CreateReportsTheResultCode)
{
    // COM must be up on this thread, or the creation would fail for that reason and not for the
    // unknown class.
    com_init();
    test_lines.clear();
    zerr_sink_add(10, 7, test_capture, NULL);
    const CLSID unknown = {0x0badc0de, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Starts non-null to show that com_create clears the output on failure.
    void *obj = (void *)1;
    EXPECT_EQ(com_create(unknown, IID_IUnknown, &obj), -1);
    zerr_sink_del(test_capture, NULL);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(zerrno_get(), (int)REGDB_E_CLASSNOTREG);
    ASSERT_EQ(test_lines.size(), 1u);
    EXPECT_EQ(test_lines[0].msg, "CoCreateInstance failed: 80040154");
    EXPECT_EQ(test_lines[0].module(), ZM_INDEX(ZM_UTIL_WIN32));
    EXPECT_EQ(test_lines[0].level(), L_ERR);
}

// What CoInitializeEx and the apartment show on the calling thread: 1 (S_FALSE)
// when COM was already up in a single-threaded apartment.
int com_state(void)
{
    HRESULT hr = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // S_FALSE counts as success and also needs its balancing CoUninitialize. If COM had not been
    // up before, this takes it down again and the apartment query below no longer finds a
    // single-threaded one.
    if (SUCCEEDED(hr))
        CoUninitialize();
    APTTYPE type;
    APTTYPEQUALIFIER q;
    if (FAILED(CoGetApartmentType(&type, &q)) ||
        (type != APTTYPE_STA && type != APTTYPE_MAINSTA)) {
        return -2;
    }
    return (int)hr;
}

int com_thread(void *arg)
{
    *(int *)arg = com_state();
    return 0;
}

TEST(Com, EveryThreadGetsItsOwnApartment)
{
    com_init();
    // The repeat must not register a second hook, which would meet S_FALSE and end the program.
    com_init();
    EXPECT_EQ(com_state(), S_FALSE);
    for (int k = 0; k < 3; k++) {
        // A value com_state is not expected to return, so a thread that never stored its answer
        // fails the check.
        int state = 99;
        thread_join(thread_create(com_thread, &state));
        EXPECT_EQ(state, S_FALSE);
    }
}

// Started with plain CreateThread, it picks the multithreaded apartment itself before thread_enter
// runs the start hooks.
DWORD WINAPI mta_thread(void *)
{
    CoInitializeEx(NULL, COINIT_MULTITHREADED);
    thread_enter(); // the start hooks now meet an apartment of the other kind
    return 0;
}

TEST(ComDeathTest, ApartmentOfTheOtherKindIsFatal)
{
    // The statement runs in a child process, so its exit does not end the test program. The number
    // is RPC_E_CHANGED_MODE, 0x80010106, printed as a signed integer.
    EXPECT_DEATH({
        com_init();
        HANDLE h = CreateThread(NULL, 0, mta_thread, NULL, 0, NULL);
        WaitForSingleObject(h, INFINITE);
    }, "CoInitializeEx failed: -2147417850");
}

// Only its address matters, as a non-null value to compare with.
void WINAPI netiso_stand_in(void) {}

// Puts the pointers and the flag back to their starting values. Without this, a case that skips
// the lookup would still see what the previous case stored.
void netiso_forget(void)
{
    void **funcs[] = {&firewall_netiso_enum_app_containers,
        &firewall_netiso_free_app_containers, &firewall_netiso_get_app_container_config,
        &firewall_netiso_set_app_container_config,
        &firewall_netiso_register_for_app_container_changes,
        &firewall_netiso_unregister_for_app_container_changes};
    for (void **f : funcs)
        *f = nullptr;
    firewall_netiso_missing = 1;
}

TEST(NetworkIsolation, ResolvedOnlyFromWindows8)
{
    const compat_sys_id ids[] = {COMPAT_NetworkIsolationEnumAppContainers,
        COMPAT_NetworkIsolationFreeAppContainers, COMPAT_NetworkIsolationGetAppContainerConfig,
        COMPAT_NetworkIsolationSetAppContainerConfig,
        COMPAT_NetworkIsolationRegisterForAppContainerChanges,
        COMPAT_NetworkIsolationUnregisterForAppContainerChanges};
    test_defer restore{[] { compat_sys_restore(); netiso_forget(); }};
    // Wine has no firewallapi.dll: every system the functions are there on is
    // played by stand-ins, and one of them missing by a null slot.
    struct {
        DWORD major, minor;
        int present;
        int missing;
    } cases[] = {
        {6, 1, 6, 1}, // Windows 7: not looked up at all
        {6, 2, 6, 0},
        {10, 0, 6, 0},
        {10, 0, 5, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " with " << c.present);
        test_windows_version(c.major, c.minor);
        for (int k = 0; k < 6; k++)
            compat_sys_replace(ids[k], k < c.present ? (void *)netiso_stand_in : nullptr);
        netiso_forget();
        test_lines.clear();
        zerr_sink_add(10, 7, test_capture, NULL);
        firewall_netiso_resolve();
        zerr_sink_del(test_capture, NULL);
        EXPECT_EQ(firewall_netiso_missing, c.missing);
        // Enough for these cases, none of which has a major number below 6.
        bool looked_up = c.major > 6 || c.minor >= 2;
        EXPECT_EQ(firewall_netiso_enum_app_containers,
            looked_up ? (void *)netiso_stand_in : nullptr);
        // Each missing one is logged, at ERROR.
        EXPECT_EQ(test_lines.size(), looked_up ? 6u - c.present : 0u);
        for (const test_line &l : test_lines) {
            EXPECT_EQ(l.level(), L_ERR) << l.msg;
            EXPECT_EQ(l.msg.rfind("failed loading func firewallapi.dll:"
                "NetworkIsolationUnregisterForAppContainerChanges: ", 0), 0u) << l.msg;
        }
    }
}

} // namespace
