// Copyright Vimo. setup.exe downloaded into a folder that also holds DLLs
// named like system DLLs (a Downloads folder someone else could write to)
// loads none of them: not for an extraction, a silent install, a crash (whose
// report loads the debugging library) or an uninstall from the installed
// copy among planted DLLs of its own, and each of those runs still does its
// work.
//
// Windows looks for a DLL outside its known DLLs in the program's folder
// first; Wine looks for a native DLL there first when told to prefer native
// ones, which the suite asks (only under Wine) for every planted name and
// the programs it runs. Each planted DLL (tests\helpers\planted.dll under
// the system DLL's name) leaves a file in C:\planted_ran when it is loaded,
// and refuses to load.
#include <windows.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "tests/testdata.h"

namespace {

// The installer's own imports outside the known DLLs, what it loads at run
// time, and what the system's libraries load for it. version.dll is left
// out: Wine's user32 imports it at load time (Windows' does not), so under
// Wine it would come from the program's folder whatever the program does.
const char *const PLANTED[] = {"winhttp", "crypt32", "iphlpapi", "wininet", "winmm",
    "comctl32", "uxtheme", "dbghelp", "bcrypt", "dnsapi", "userenv", "wtsapi32", "cryptbase",
    "cryptsp", "firewallapi", "secur32", "sspicli", "dwmapi", "propsys", "profapi"};
const std::string RAN = "C:\\planted_ran";
const std::string DL = "C:\\dl";
const std::string PROBE = "C:\\probe";
const std::string WAPP = "C:\\Program Files\\Vimo\\app";

// Wine's per-program DLL overrides: the programs named here look for a
// planted name's DLL in their folder first, as Windows' search order does
// for every name outside its known DLLs. (WINEDLLOVERRIDES in a child's
// environment block does not do it: Wine reads that from the Unix
// environment its first program started with.)
const char *const PROGRAMS[] = {"planted_probe.exe", "setup.exe", "vimo_setup.exe"};
const std::string APP_DEFAULTS = "Software\\Wine\\AppDefaults\\";

struct wine_overrides_t {
    bool ok = true;
    wine_overrides_t()
    {
        for (const char *exe : PROGRAMS)
            for (const char *name : PLANTED)
                ok = ok && (!e2e_wine() || e2e_reg_set("HKCU\\" + APP_DEFAULTS + exe +
                    "\\DllOverrides", name, "native,builtin"));
    }
    ~wine_overrides_t()
    {
        for (const char *exe : PROGRAMS)
            if (e2e_wine())
                RegDeleteTreeW(HKEY_CURRENT_USER, test_wide(APP_DEFAULTS + exe).c_str());
    }
};

bool plant(const std::string &dir)
{
    for (const char *name : PLANTED)
        if (!e2e_copy(e2e_helper("planted.dll"), dir + "\\" + name + ".dll"))
            return false;
    return true;
}

// The folders the suite makes go with the value, however the test ends.
struct folders_gone_t {
    ~folders_gone_t()
    {
        for (const std::string &dir : {DL, RAN, PROBE})
            e2e_remove(dir);
    }
};

// No planted DLL left its mark (the marks go, for the next run).
void expect_none_ran(const char *what)
{
    std::vector<std::string> ran;
    if (e2e_is_dir(RAN))
        ran = test_list(RAN, "*");
    std::string names;
    for (const std::string &n : ran)
        names += " " + n;
    EXPECT_TRUE(ran.empty()) << what << ": planted DLLs were loaded:" << names;
    e2e_remove(RAN);
}

// This program, which imports crypt32 at load time, copied beside a planted
// crypt32.dll loads the planted one: proof that the search order (under
// Wine: the overrides) and the mark work here. (The mark carries the name
// as the importer spelled it; file names do not tell case apart.)
void probe(void)
{
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_TRUE(n && n < MAX_PATH);
    ASSERT_TRUE(e2e_remove(PROBE) && CreateDirectoryA(PROBE.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(self, test_wide(PROBE + "\\planted_probe.exe").c_str(), FALSE));
    ASSERT_TRUE(e2e_copy(e2e_helper("planted.dll"), PROBE + "\\crypt32.dll"));
    e2e_run(PROBE + "\\planted_probe.exe --gtest_list_tests");
    ASSERT_TRUE(e2e_exists(RAN + "\\crypt32.dll.ran"))
        << "a planted DLL that is loaded leaves no mark";
    e2e_remove(RAN);
}

// The engine holds its IPC quit for a while; a thread started from outside
// faults in the installer while it waits for the reply.
void crash_during_an_upgrade(void)
{
    ASSERT_TRUE(e2e_svc_stop("vimo_svc"));
    ASSERT_TRUE(e2e_svc_start("vimo_svc", {"--ipc-fault", "slow:60000"}));
    e2e_fault_t f = e2e_fault_at(e2e_final_log(), "asking vimo_svc.exe to quit",
        DL + "\\setup.exe --silent");
    ASSERT_TRUE(f.faulted) << "no faulting thread was started: " << f.why;
    EXPECT_EQ(f.rc, 1u) << "exit code of the crashed upgrade";
    EXPECT_EQ(test_list(e2e_product_dir() + "\\log", "*_install_failed.dmp").size(), 1u)
        << "crash dumps written";
}

TEST(PlantedDll, NoneLoadsForExtractInstallCrashOrUninstall)
{
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t put_back;
    folders_gone_t folders_gone;
    wine_overrides_t overrides;
    ASSERT_TRUE(overrides.ok) << "cannot set Wine's DLL overrides";
    e2e_remove(RAN);
    {
        SCOPED_TRACE("a planted DLL that is loaded leaves its mark");
        probe();
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_TRUE(e2e_remove(DL) && CreateDirectoryA(DL.c_str(), nullptr));
    ASSERT_TRUE(e2e_copy(e2e_build_dir() + "\\setup.exe", DL + "\\setup.exe"));
    ASSERT_TRUE(plant(DL));
    {
        SCOPED_TRACE("extraction");
        EXPECT_EQ(e2e_run(DL + "\\setup.exe --extract").rc, 0);
        EXPECT_TRUE(e2e_exists(DL + "\\setup.exe_extracted\\vimo.exe"));
        expect_none_ran("extraction");
    }
    {
        SCOPED_TRACE("silent install");
        ASSERT_EQ(e2e_run(DL + "\\setup.exe --silent").rc, 0);
        EXPECT_TRUE(e2e_exists(WAPP + "\\vimo_setup.exe"));
        EXPECT_EQ(e2e_svc_state("vimo_svc"), "RUNNING") << "the engine runs";
        expect_none_ran("install");
    }
    {
        SCOPED_TRACE("a crash during an upgrade");
        crash_during_an_upgrade();
        expect_none_ran("crash");
    }
    {
        SCOPED_TRACE("uninstall from the installed copy, among DLLs planted beside it");
        ASSERT_TRUE(plant(WAPP));
        EXPECT_EQ(e2e_run("\"" + WAPP + "\\vimo_setup.exe\" --remove-vimo --silent").rc, 0);
        EXPECT_FALSE(e2e_exists(WAPP + "\\vimo.exe"));
        expect_none_ran("uninstall");
    }
}

} // namespace
