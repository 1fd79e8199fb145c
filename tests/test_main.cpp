// Copyright Vimo. Main of every unit suite: brings the logging channel up as
// the program entry does, then runs the tests.
#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>

#include <vector>

#include "util/zerr.h"

namespace {

// Some suites write the product's own registry values (a report's sequence
// number, the step record) or register its services to exercise them. On a
// machine that had nothing of the product when the suite began, whatever of
// it is there at the end goes, so that suites run one after another on one
// machine (the test bundle) find it as the first one did.
class ProductKeptOff : public testing::Environment {
  public:
    void SetUp() override { absent = !key_present() && services_present().empty(); }
    void TearDown() override
    {
        if (!absent)
            return;
        if (key_present()) {
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, KEY);
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, KEY);
        }
        for (const wchar_t *name : services_present())
            service_delete(name);
    }

  private:
    static constexpr const wchar_t *KEY = L"SOFTWARE\\Vimo";
    bool absent = false;

    static bool key_present(void)
    {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KEY, 0, KEY_READ, &key))
            return false;
        RegCloseKey(key);
        return true;
    }
    static std::vector<const wchar_t *> services_present(void)
    {
        std::vector<const wchar_t *> found;
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        for (const wchar_t *name : {L"vimo_svc", L"vimo_updater"}) {
            SC_HANDLE svc = scm ? OpenServiceW(scm, name, SERVICE_QUERY_STATUS) : nullptr;
            if (svc) {
                found.push_back(name);
                CloseServiceHandle(svc);
            }
        }
        if (scm)
            CloseServiceHandle(scm);
        return found;
    }
    static void service_delete(const wchar_t *name)
    {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE svc = scm ? OpenServiceW(scm, name, SERVICE_STOP | DELETE) : nullptr;
        if (svc) {
            SERVICE_STATUS st;
            ControlService(svc, SERVICE_CONTROL_STOP, &st);
            DeleteService(svc);
            CloseServiceHandle(svc);
        }
        if (scm)
            CloseServiceHandle(scm);
    }
};

} // namespace

int main(int argc, char **argv)
{
    zerr_init();
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new ProductKeptOff);
    int rc = RUN_ALL_TESTS();
    // The report is written and closed. The process ends here, without the
    // C++ library's static destructors: under Wine one of them, deleting the
    // library's thread key for exception state, was seen to wait forever on
    // the thread library's key lock after a suite had written a minidump of
    // itself (2 of 3 runs), leaving a passed suite to its time-out.
    fflush(stdout);
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), (UINT)rc);
    return rc;
}
