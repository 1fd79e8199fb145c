// Copyright Vimo. Tests of the prerequisites' mutex handling and of closing
// other installers, with real processes.
#include "pkg/install/prereq.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/install/options.h"
#include "pkg/install/product.h"
#include "pkg/install/step.h"
#include "pkg/install/version.h"
#include "tests/testdata.h"
#include "util/str.h"
#include "util/win32/proc.h"
#include "util/zerr.h"

namespace {

// Starts a copy of the helper under `name`, holding the mutex `mutex`, and
// waits until it says so (it is then running under its name too); returns
// its process, or null when it did not get there.
HANDLE start_as(const std::string &dir, const char *name, const char *mutex)
{
    std::string exe = dir + "\\" + name;
    std::string src = test_exe_dir() + "/helpers/sleeper.exe";
    wchar_t *wsrc = utf8_to_utf16(src.c_str()), *wexe = utf8_to_utf16(exe.c_str());
    CopyFileW(wsrc, wexe, FALSE);
    std::string cmd = "\"" + exe + "\" hold " + mutex;
    wchar_t *wcmd = utf8_to_utf16(cmd.c_str());
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE out_r, out_w;
    CreatePipe(&out_r, &out_w, &sa, 0);
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_w;
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessW(wexe, wcmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    free(wsrc);
    free(wexe);
    free(wcmd);
    CloseHandle(out_w);
    // "ready", or the end of the pipe when the helper ended first.
    char said[8] = {};
    DWORD got = 0;
    if (ok)
        ReadFile(out_r, said, 5, &got, nullptr);
    CloseHandle(out_r);
    if (!ok)
        return nullptr;
    CloseHandle(pi.hThread);
    if (strncmp(said, "ready", 5)) {
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hProcess);
        return nullptr;
    }
    return pi.hProcess;
}

// Ends a helper (if there is one) when it goes.
struct helper_proc {
    HANDLE h;
    ~helper_proc()
    {
        if (!h)
            return;
        TerminateProcess(h, 0);
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
    }
};

struct PrereqTest : testing::Test {
    void SetUp() override
    {
        settings_reset(&settings);
        settings.silent = true;
        settings.no_updater = true;
    }
    void TearDown() override
    {
        mutexes_release();
        settings_reset(&settings);
    }
};

TEST_F(PrereqTest, TakesAndGivesUpTheMutexes)
{
    ASSERT_EQ(prerequisites(MODE_INSTALL), 0);
    HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\VimoInstallMutex");
    ASSERT_NE(m, nullptr);
    CloseHandle(m);
    mutexes_release();
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\VimoInstallMutex"), nullptr);
    // taken again once released
    EXPECT_EQ(prerequisites(MODE_UNINSTALL), 0);
}

TEST_F(PrereqTest, SilentRunGivesUpWhenAnotherInstallerHoldsTheMutex)
{
    std::string dir = scratch_dir();
    helper_proc holder = {start_as(dir, "holder.exe", "Global\\VimoInstallMutex")};
    ASSERT_NE(holder.h, nullptr);
    EXPECT_EQ(prerequisites(MODE_INSTALL), -1);
}

TEST_F(PrereqTest, ClosingOtherInstallersSparesTheSameUserWithoutForce)
{
    std::string dir = scratch_dir();
    // (the mutexes only give the helpers a way to say that they run)
    helper_proc other = {start_as(dir, "Vimo-Setup-x64-1.7.690.exe", "vimo_test_other")};
    helper_proc unrelated = {start_as(dir, "not-vimo-setup.exe", "vimo_test_unrelated")};
    ASSERT_NE(other.h, nullptr);
    ASSERT_NE(unrelated.h, nullptr);
    // the same user: kept without force
    EXPECT_EQ(installers_close(false), 0);
    EXPECT_EQ(WaitForSingleObject(other.h, 0), (DWORD)WAIT_TIMEOUT);
    // with force every other installer goes, nothing else
    EXPECT_EQ(installers_close(true), 0);
    EXPECT_EQ(WaitForSingleObject(other.h, 30000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(unrelated.h, 0), (DWORD)WAIT_TIMEOUT);
}

TEST_F(PrereqTest, NewerInstalledVersionIsRefusedWithExitCode100)
{
    HKEY k;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"" PRODUCT_UNINSTALL_KEY, 0, nullptr, 0,
        KEY_ALL_ACCESS, nullptr, &k, nullptr);
    RegCloseKey(k);
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"" PRODUCT_REG_KEY, L"version", REG_SZ,
        L"1.7.698", 16);
    installed_version_forget();
    EXPECT_EQ(prerequisites(MODE_UPGRADE), -1);
    EXPECT_EQ(settings.exit_override, 100);
    // uninstalling is not refused, nor is --old-ver
    EXPECT_EQ(prerequisites(MODE_UNINSTALL), 0);
    mutexes_release();
    settings.old_ver = true;
    settings.exit_override = 0;
    EXPECT_EQ(prerequisites(MODE_UPGRADE), 0);
    EXPECT_EQ(settings.cancelled, 0);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"" PRODUCT_UNINSTALL_KEY);
    installed_version_forget();
}

} // namespace
