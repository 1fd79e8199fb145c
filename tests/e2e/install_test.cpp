// Copyright Vimo. A silent install, an upgrade over it with a product file
// kept busy, a refusal over a newer version and an uninstall from the
// uninstall copy: files, registry values, services, shortcut, log.
#include <gtest/gtest.h>

#include "build_config.h"
#include "e2e.h"

namespace {

// Runs one setup.exe through a product's whole life on a single machine: silent install, upgrade,
// refusal over a newer version, uninstall. The sections share the machine's state, so their order
// matters: the upgrade needs the install's running user interface, and the uninstall runs the copy
// that the install left in the app folder. Results are read back from files, registry, services
// and the installer's log, mostly with EXPECT, so that one run reports every mismatch.
const std::string KEY = "HKLM\\SOFTWARE\\Vimo";
const std::string UNINST = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vimo";
const std::string RUN = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string SVCS = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";
const std::string FEATURE = "HKLM\\Software\\Wow6432Node\\Microsoft\\Internet Explorer\\MAIN"
                            "\\FeatureControl\\FEATURE_BROWSER_EMULATION";
const std::string WAPP = "C:\\Program Files\\Vimo\\app";
const std::string IMAGE = "Vimo-Setup-x64-" VIMO_VERSION ".exe";

// The cast to unsigned char keeps tolower defined for bytes above 127, which are negative where
// char is signed.
std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

void check_installed(void)
{
    std::string app = e2e_product_dir() + "\\app", log = e2e_final_log();
    for (const char *f : {"vimo.exe", "vimo_svc.exe", "vimo_br.exe", "vimo_updater.exe",
             "vimo_setup.exe", "vimo_cert.spc", "vimo_chrome_ext_1.7.697.crx", "vlc\\axvlc.dll"})
        EXPECT_TRUE(e2e_exists(app + "\\" + f)) << f;
    EXPECT_TRUE(e2e_exists(app + "\\image\\" + IMAGE));
    // The uninstall section runs this copy, so it has to match setup.exe byte for byte.
    EXPECT_EQ(e2e_read(app + "\\vimo_setup.exe"), e2e_read(E2E_SETUP))
        << "the uninstall copy differs from setup.exe";
    EXPECT_FALSE(e2e_exists(e2e_temp_log())) << "temporary log left behind";
    EXPECT_TRUE(e2e_has(log, "install NOTICE: START INSTALL"));
    // Outer steps and their sub-steps log separately: "svc" and "svc->stop_ui" each need their own
    // "INSTALL->... ok." line.
    for (const char *step : {"init", "prerequisites", "archive_init", "welcome", "free_space",
             "create_dirs", "registry_init", "updater", "svc", "svc->stop_ui",
             "svc->extract_svc", "svc->svc", "svc->shortcuts", "plugin"})
        EXPECT_TRUE(e2e_has(log, std::string("install NOTICE: INSTALL->") + step + " ok."))
            << "step " << step << " not logged ok";

    EXPECT_EQ(e2e_reg_get(KEY, "version"), VIMO_VERSION);
    EXPECT_EQ(e2e_reg_get(KEY, "install_step"), "ok");
    EXPECT_EQ(e2e_reg_get(KEY, "workdir"), "C:\\Program Files\\Vimo");
    EXPECT_EQ(e2e_reg_get(KEY, "installed_image"), WAPP + "\\image\\" + IMAGE);
    EXPECT_EQ(e2e_reg_get(KEY, "kernel"), "0");
    EXPECT_EQ(e2e_reg_get(KEY, "updater_version"), VIMO_VERSION);
    EXPECT_EQ(e2e_reg_get(UNINST, "DisplayName"), "Vimo\u2122 " VIMO_VERSION " - Clear Web");
    EXPECT_EQ(e2e_reg_get(UNINST, "DisplayVersion"), VIMO_VERSION);
    EXPECT_EQ(e2e_reg_get(UNINST, "DisplayIcon"), WAPP + "\\vimo.exe");
    // The comparison is exact, down to the three spaces between the two options.
    EXPECT_EQ(e2e_reg_get(UNINST, "UninstallString"),
        "\"" + WAPP + "\\vimo_setup.exe\" --remove-vimo   --activex-vlc");
    EXPECT_EQ(e2e_reg_get(RUN, "vimo"), "\"" + WAPP + "\\vimo.exe\" --silent");
    EXPECT_EQ(e2e_reg_get(FEATURE, "vimo_br.exe"), "0x2711");
    // This asks only that the store key is not empty; it does not tell which certificate is there.
    EXPECT_NE(e2e_reg_dump("HKLM\\Software\\Microsoft\\SystemCertificates\\TrustedPublisher"
                           "\\Certificates"), "[]\n") << "no certificate in TrustedPublisher";
    // Both sides are lowered because Windows paths ignore case. rfind with position 0 can match
    // only at the start, so the target may have more text after the program's path.
    std::string link = lower(e2e_link_target(e2e_common_programs() + "\\Vimo.lnk"));
    EXPECT_EQ(link.rfind(lower(WAPP + "\\vimo.exe"), 0), 0u) << link;
    EXPECT_EQ(e2e_reg_get(SVCS + "vimo_svc", "ImagePath"), "\"" + WAPP + "\\vimo_svc.exe\" --service");
    // Start type 2 is automatic start: Windows starts the service at boot.
    EXPECT_EQ(e2e_reg_get(SVCS + "vimo_svc", "Start"), "0x2");
    EXPECT_EQ(e2e_reg_get(SVCS + "vimo_updater", "ImagePath"),
        "\"" + WAPP + "\\vimo_updater.exe\" --service --run-as vimo_updater");
    EXPECT_EQ(e2e_svc_state("vimo_updater"), "RUNNING");
    EXPECT_TRUE(e2e_exists(e2e_product_dir() + "\\vimo_updater.exe.cid"));
}

void check_upgrade_with_busy_file(void)
{
    std::string app = e2e_product_dir() + "\\app", log = e2e_final_log();
    // Taken before the upgrade, to be compared with the process ids after it.
    std::vector<uint32_t> ui = e2e_pids("vimo.exe");
    ASSERT_EQ(ui.size(), 1u) << "the user interface was not started";
    // Nothing stops a program named vimo_plugin.exe outside plug-in mode: its
    // file stays busy while the upgrade replaces it.
    ASSERT_TRUE(e2e_copy(e2e_helper("sleeper.exe"), app + "\\vimo_plugin.exe"));
    e2e_proc_t busy;
    ASSERT_TRUE(busy.start("\"" + app + "\\vimo_plugin.exe\" sleep"));
    // The same setup.exe again: over an installation of its own version it takes the upgrade path,
    // not a refusal.
    e2e_run_t r = e2e_setup("--silent --no-rmt-conf");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(e2e_has(log, "install NOTICE: START UPGRADE"));
    EXPECT_TRUE(e2e_has(log, "UPGRADE->svc->stop_ui ok."));
    EXPECT_EQ(e2e_reg_get(KEY, "install_step"), "ok");
    EXPECT_EQ(e2e_svc_state("vimo_updater"), "RUNNING");
    // Windows does not let a running program's file be deleted, but it can be moved, so the old
    // file turns up here under a .del name.
    EXPECT_TRUE(e2e_exists(e2e_temp() + "\\vimo_plugin.exe.del"));
    // The extracted files serve as the reference. The app folder held a copy of sleeper.exe under
    // this name, so equal contents prove that the upgrade put the real file in place.
    EXPECT_EQ(e2e_setup("--extract").rc, 0);
    EXPECT_EQ(e2e_read(std::string(E2E_SETUP) + "_extracted\\vimo_plugin.exe"),
        e2e_read(app + "\\vimo_plugin.exe")) << "busy file not replaced";
    std::vector<uint32_t> now = e2e_pids("vimo.exe");
    EXPECT_EQ(now.size(), 1u);
    // With 812 before, 812 after means the old process survived and fails; 944 passes. An empty
    // list would pass too, which is why the count is checked first.
    EXPECT_NE(now, ui) << "the user interface was not restarted";
}

void check_uninstall(void)
{
    std::string app = e2e_product_dir() + "\\app";
    e2e_run_t r = e2e_run("\"" + WAPP + "\\vimo_setup.exe\" --remove-vimo --activex-vlc --silent");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(e2e_reg_has(UNINST)) << "uninstall entry left";
    // Other programs keep values in the Run key, so only Vimo's value is checked, whereas the
    // whole uninstall key must be gone.
    EXPECT_EQ(e2e_reg_get(RUN, "vimo"), "");
    EXPECT_EQ(e2e_svc_state("vimo_updater"), "");
    EXPECT_EQ(e2e_svc_state("vimo_svc"), "");
    EXPECT_FALSE(e2e_exists(e2e_common_programs() + "\\Vimo.lnk"));
    // vimo_setup.exe is not in the list: it is the program the uninstall is started from.
    for (const char *f : {"vimo.exe", "vimo_svc.exe", "vimo_updater.exe"})
        EXPECT_FALSE(e2e_exists(app + "\\" + f)) << f;
    // The product key outlives the uninstall and records it as the last step.
    EXPECT_EQ(e2e_reg_get(KEY, "install_step"), "uninstall");
    EXPECT_TRUE(e2e_has(e2e_final_log(), "uninstall->confirm ok."));
}

TEST(Install, InstallUpgradeRefusalAndUninstall)
{
    E2E_NEEDS_FRESH_MACHINE();
    e2e_setup_copy();
    e2e_run_t r = e2e_setup("--silent --no-rmt-conf");
    // Here ASSERT ends the whole test, as nothing below makes sense without an installation.
    // Inside the check functions it leaves only that function, and the next section still runs.
    ASSERT_EQ(r.rc, 0) << r.err;
    {
        SCOPED_TRACE("fresh install");
        check_installed();
    }
    {
        SCOPED_TRACE("upgrade over it, with a product file kept busy");
        check_upgrade_with_busy_file();
    }
    {
        SCOPED_TRACE("a newer version installed: refused with 100");
        // The recorded version alone makes the installation look newer. It must stay above
        // VIMO_VERSION, or setup would upgrade instead of refusing.
        ASSERT_TRUE(e2e_reg_set(KEY, "version", "1.7.698"));
        EXPECT_EQ(e2e_setup("--silent --no-rmt-conf").rc, 100);
        // Puts the true version back, so that the uninstall starts from a consistent record.
        ASSERT_TRUE(e2e_reg_set(KEY, "version", VIMO_VERSION));
    }
    {
        SCOPED_TRACE("uninstall from the uninstall copy");
        check_uninstall();
    }
    EXPECT_EQ(e2e_product_remove(), "") << "the product is still on the machine";
}

} // namespace
