// Copyright Vimo. A local upgrade that fails after the old product was
// stopped: the engine service is left on on-demand start, the record keeps
// the failed step, the failure is reported; a remote upgrade failing the
// same way does neither.
#include <gtest/gtest.h>
#include <windows.h>

#include "build_config.h"
#include "e2e.h"
#include "tests/testdata.h"

namespace {

const std::string KEY = "HKLM\\SOFTWARE\\Vimo";
const std::string ENGINE = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\vimo_svc";

// The engine's start type as the service manager keeps it (0x2 automatic,
// 0x3 on demand).
std::string start_type(void)
{
    return e2e_reg_get(ENGINE, "Start");
}

// Puts the engine back on automatic start, as its registry value.
bool engine_start_auto(void)
{
    DWORD automatic = SERVICE_AUTO_START;
    return !RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\vimo_svc",
        L"Start", REG_DWORD, &automatic, sizeof automatic);
}

std::string log_dir(void)
{
    return e2e_product_dir() + "\\log";
}

// What the final log gained since it held FROM bytes.
std::string log_since(size_t from)
{
    std::string log = e2e_read(e2e_final_log());
    return from < log.size() ? log.substr(from) : "";
}

bool contains(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

void check_local_failure(void)
{
    e2e_run_t r = e2e_setup("--silent --no-rmt-conf");
    EXPECT_EQ(r.rc, -1) << r.err;
    std::string log = e2e_read(e2e_final_log());
    for (const char *line : {"install ERROR: UPGRADE->svc->extract_svc failed!",
             "perr extract_svc cannot extract archive",
             "install NOTICE: partial uninstall after install failure",
             "service_startup_ondemand ok."})
        EXPECT_PRED2(contains, log, line);
    std::vector<std::string> reports = test_list(log_dir(), "*_install_failed.log");
    if (reports.empty()) {
        ADD_FAILURE() << "no install-failed report in the log folder";
    } else {
        std::string report = e2e_read(log_dir() + "\\" + reports[0]);
        EXPECT_PRED2(contains, report, "Version: " VIMO_VERSION " win x64");
        EXPECT_PRED2(contains, report, "UPGRADE->svc->extract_svc failed!") << "no log tail";
    }
    EXPECT_EQ(test_list(log_dir(), "*_install_failed.dmp").size(), 0u)
        << "a dump was written for a plain failure";
    EXPECT_EQ(start_type(), "0x3");
    EXPECT_EQ(e2e_reg_get(KEY, "install_step"), "UPGRADE->svc->extract_svc");
}

void check_remote_failure(void)
{
    ASSERT_TRUE(engine_start_auto());
    ASSERT_TRUE(e2e_reg_set(KEY, "install_step", "ok"));
    size_t reports = test_list(log_dir(), "*_install_failed.log").size();
    size_t from = e2e_read(e2e_final_log()).size();
    // (the failed upgrade left the user interface and the engine stopped)
    e2e_run_t r = e2e_setup("--remote-install --force-kill --force-install-unfinished "
                            "--updater-running --no-rmt-conf");
    EXPECT_EQ(r.rc, -1) << r.err;
    std::string log = log_since(from);
    EXPECT_PRED2(contains, log, "extract_svc failed!");
    EXPECT_FALSE(contains(log, "partial uninstall")) << "a partial uninstall ran";
    EXPECT_EQ(test_list(log_dir(), "*_install_failed.log").size(), reports)
        << "a remote failure wrote a report";
    EXPECT_EQ(start_type(), "0x2");
}

TEST(Failure, UpgradeFailingAfterTheStop)
{
    E2E_FRESH_INSTALL(restore);
    EXPECT_EQ(start_type(), "0x2");
    // A file of the archive that can be neither replaced nor moved aside;
    // the locker ends before the product is removed.
    e2e_proc_t locker;
    ASSERT_TRUE(locker.start("\"" + e2e_helper("sleeper.exe") + "\" lock \"" +
        e2e_product_dir() + "\\app\\vimo_chrome_ext_" VIMO_VERSION ".crx\""));
    ASSERT_TRUE(locker.wait_output("ready"));
    {
        SCOPED_TRACE("local upgrade");
        check_local_failure();
    }
    {
        SCOPED_TRACE("remote upgrade");
        check_remote_failure();
    }
}

} // namespace
