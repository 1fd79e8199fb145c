// Copyright Vimo. Tests of the sequences' step actions on a scratch layout.
#include "pkg/install/actions.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/install/options.h"
#include "pkg/install/paths.h"
#include "pkg/install/product.h"
#include "pkg/install/step.h"
#include "tests/testdata.h"
#include "util/file.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/sys.h"
#include "util/win32/reg.h"
#include "util/zerr.h"

namespace {

// Runs the step actions on real files and registry keys and checks what they leave behind. The
// fixture resets the global settings and points the global paths into a scratch tree before each
// test, with slashes turned into backslashes because the actions expect Windows paths. Tests about
// busy files load a copied system library, which Windows refuses to delete but lets be renamed,
// and then look for the file in its old place or in the temporary directory. The registry tests
// call an action and read the values back from HKEY_LOCAL_MACHINE.
std::string bs(std::string s)
{
    for (char &c : s) {
        if (c == '/')
            c = '\\';
    }
    return s;
}

// Points the install paths at a scratch tree (Windows form, as "init" makes).
struct ActionsTest : testing::Test {
    std::string root;
    void SetUp() override
    {
        // The settings are global, so flags left by one test would otherwise steer the actions in
        // the next.
        settings_reset(&settings);
        settings.silent = true;
        root = bs(scratch_dir());
        // str_cpy makes its own copy, so the temporary strings passed below may go away at once.
        // Product_base and install_dir get the same directory, which also makes action_create_dirs
        // meet one that already exists.
        auto set = [](char **p, const std::string &v) { str_cpy(p, v.c_str()); };
        set(&paths.program_files, root);
        set(&paths.product_base, root + "\\Vimo");
        set(&paths.install_dir, root + "\\Vimo");
        set(&paths.app_dir, root + "\\Vimo\\app");
        set(&paths.db_dir, root + "\\Vimo\\db");
        set(&paths.log_dir, root + "\\Vimo\\log");
        set(&paths.image_dir, root + "\\Vimo\\app\\image");
        set(&paths.ui_path, root + "\\Vimo\\app\\vimo.exe");
        set(&paths.uninstall_copy, root + "\\Vimo\\app\\vimo_setup.exe");
        set(&paths.image_copy, root + "\\Vimo\\app\\image\\Vimo-Setup-x64-1.7.697.exe");
        paths.known = true;
    }
    void TearDown() override { settings_reset(&settings); }
    std::string app(const char *name) { return std::string(paths.app_dir) + "\\" + name; }
};

TEST_F(ActionsTest, CreateDirsMakesTheTree)
{
    ASSERT_EQ(action_create_dirs(), 0);
    for (const char *d : {paths.product_base, paths.app_dir, paths.image_dir, paths.log_dir}) {
        z_stat_t st;
        EXPECT_EQ(z_stat(d, &st), 0) << d;
    }
    EXPECT_FALSE(file_exists(paths.db_dir)); // made by the engine, not here
}

// Writes copies with rising file times and checks both which ones survive and how many. Seven
// copies make nine entries with the dot entries, so the four oldest go and three stay; two copies
// make four entries and nothing goes.
TEST_F(ActionsTest, ImageDirKeepsTheFiveNewestEntries)
{
    // with "." and "..", n entries lose their n - 5 oldest ("." and ".." are
    // newer than every copy here)
    struct { int files; int kept; } cases[] = {{2, 2}, {3, 3}, {5, 3}, {6, 3}, {7, 3}};
    for (auto &c : cases) {
        // Each case needs an empty image dir, or copies from the case before would be counted too.
        rmdir_recursive(paths.image_dir, 0);
        ASSERT_EQ(action_create_dirs(), 0);
        std::vector<std::string> names;
        for (int i = 0; i < c.files; i++) {
            std::string p = std::string(paths.image_dir) + "\\copy" + std::to_string(i) + ".exe";
            file_write_all(p.c_str(), "x", 1, nullptr);
            // The times are set by hand, 1000 seconds apart, because files written in quick
            // succession could share a time and leave the order open. They lie far in the past, so
            // the dot entries sort after them.
            int64_t t[2] = {1000000000 + i * 1000, 1000000000 + i * 1000};
            z_utime(p.c_str(), t);
            names.push_back(p);
        }
        image_dir_prune();
        int expect_kept = c.kept;
        int kept = 0;
        for (int i = 0; i < c.files; i++) {
            bool there = file_exists(names[i].c_str());
            kept += there;
            // A higher index means a newer copy, so the survivors are the last ones: of six copies
            // with three kept, those are 3, 4 and 5.
            if (i >= c.files - expect_kept) {
                EXPECT_TRUE(there) << c.files << " files, copy" << i;
            }
        }
        // The check in the loop covers only copies that must stay; the count also catches an old
        // copy that should have been deleted.
        EXPECT_EQ(kept, expect_kept) << c.files << " files";
    }
}

// Most of the files to delete were never created, and the second call finds the program already
// gone, yet both calls return 0 because a missing file counts as deleted. The debug symbols tell
// the two modes apart.
TEST_F(ActionsTest, OldFilesGoEvenWhenMissing)
{
    ASSERT_EQ(action_create_dirs(), 0);
    file_write_all(app("vimo.exe").c_str(), "x", 1, nullptr);
    file_write_all(app("setup.manifest").c_str(), "x", 1, nullptr);
    file_write_all(app("vimo_svc.exe.pdb").c_str(), "x", 1, nullptr);
    EXPECT_EQ(action_delete_old_files(MODE_UNINSTALL), 0);
    EXPECT_FALSE(file_exists(app("vimo.exe").c_str()));
    EXPECT_FALSE(file_exists(app("setup.manifest").c_str()));
    EXPECT_TRUE(file_exists(app("vimo_svc.exe.pdb").c_str())); // kept in uninstall
    EXPECT_EQ(action_delete_old_files(MODE_INSTALL), 0);
    EXPECT_FALSE(file_exists(app("vimo_svc.exe.pdb").c_str()));
}

// A copy of a system library, loaded: like a running program's files, it
// cannot be deleted but could be renamed.
HMODULE make_busy(const std::string &path)
{
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    std::wstring src = std::wstring(sys) + L"\\version.dll";
    std::wstring dst = test_wide(path);
    if (!CopyFileW(src.c_str(), dst.c_str(), FALSE))
        return nullptr;
    return LoadLibraryExW(dst.c_str(), nullptr, 0);
}

bool moved_aside(const char *name)
{
    // A file moved aside lands in the temporary directory with ".del" added, so vimo.exe is looked
    // for as vimo.exe.del.
    return file_exists((std::string(tmpdir_get()) + "\\" + name + ".del").c_str());
}

// Makes one file of each kind busy and checks that only the program is moved aside, while the
// manifest, the symbols and the installer copy stay in place.
TEST_F(ActionsTest, OldFilesMoveOnlyBusyProgramsAside)
{
    ASSERT_EQ(action_create_dirs(), 0);
    // six installer copies, oldest first, and "." and "..": the three
    // oldest go, and the busy oldest one stays where it is
    std::vector<std::string> copies;
    for (int i = 0; i < 6; i++) {
        std::string p = std::string(paths.image_dir) + "\\old_copy" + std::to_string(i) + ".exe";
        file_write_all(p.c_str(), "x", 1, nullptr);
        copies.push_back(p);
    }
    std::vector<HMODULE> busy;
    // The last item replaces the oldest copy with the loaded library, so that pruning meets a file
    // it cannot delete.
    for (const std::string &p : {app("vimo.exe"), app("setup.manifest"), app("vimo.exe.pdb"),
             copies[0]}) {
        HMODULE m = make_busy(p);
        ASSERT_NE(m, nullptr) << p;
        busy.push_back(m);
    }
    // The times are set only now because CopyFileW gives its target the time of the source, which
    // would undo an earlier setting for copy 0.
    for (int i = 0; i < 6; i++) {
        int64_t t[2] = {1000000000 + i * 1000, 1000000000 + i * 1000};
        z_utime(copies[i].c_str(), t);
    }
    // Three plain deletes fail here, and the result is still 0 because only the three programs
    // count.
    EXPECT_EQ(action_delete_old_files(MODE_INSTALL), 0);
    EXPECT_FALSE(file_exists(app("vimo.exe").c_str()));
    EXPECT_TRUE(moved_aside("vimo.exe"));
    for (const std::string &p : {app("setup.manifest"), app("vimo.exe.pdb"), copies[0]})
        EXPECT_TRUE(file_exists(p.c_str())) << p;
    for (const char *name : {"setup.manifest", "vimo.exe.pdb", "old_copy0.exe"})
        EXPECT_FALSE(moved_aside(name)) << name;
    // Copies 1 and 2 are gone although copy 0 could not be deleted, so a busy file does not stop
    // the pruning and no newer copy is deleted in its place.
    EXPECT_FALSE(file_exists(copies[1].c_str()));
    EXPECT_FALSE(file_exists(copies[2].c_str()));
    EXPECT_TRUE(file_exists(copies[3].c_str()));
    for (HMODULE m : busy)
        FreeLibrary(m);
}

TEST_F(ActionsTest, PlainDeleteLeavesABusyFile)
{
    ASSERT_EQ(action_create_dirs(), 0);
    std::string plain = app("vimo_cert.spc"), busy = app("vimo_chrome_ext.crx");
    file_write_all(plain.c_str(), "x", 1, nullptr);
    HMODULE m = make_busy(busy);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(file_delete_plain(app("missing.exe").c_str()), 0);
    EXPECT_EQ(file_delete_plain(plain.c_str()), 0);
    EXPECT_FALSE(file_exists(plain.c_str()));
    // Cleared first, so that a code found afterwards must come from this delete.
    zerrno_set(0);
    EXPECT_EQ(file_delete_plain(busy.c_str()), -1);
    EXPECT_NE(zerrno_get(), 0);
    EXPECT_TRUE(file_exists(busy.c_str()));
    // Shows that the plain delete has no fallback: the busy file is neither deleted nor moved.
    EXPECT_FALSE(moved_aside("vimo_chrome_ext.crx"));
    FreeLibrary(m);
}

TEST_F(ActionsTest, CopyOverABusyTargetMovesItAside)
{
    ASSERT_EQ(action_create_dirs(), 0);
    // a loaded library cannot be deleted but can be renamed, like a running
    // program
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    char *sysdir = utf16_to_utf8(sys);
    std::string src = std::string(sysdir) + "\\version.dll";
    free(sysdir);
    std::string busy = app("busy.dll");
    // The target does not exist yet, so this covers the ordinary copy and also provides the file
    // that is loaded next.
    ASSERT_EQ(file_copy_over(src.c_str(), busy.c_str()), 0);
    wchar_t *wbusy = utf8_to_utf16(busy.c_str());
    HMODULE h = LoadLibraryW(wbusy);
    free(wbusy);
    ASSERT_NE(h, nullptr);
    std::string fresh = app("fresh.bin");
    // The length of -1 stands for the whole string, as the comparison below confirms.
    file_write_all(fresh.c_str(), "new contents", -1, nullptr);
    // The library is still loaded, so the first copy attempt fails, the target is moved aside and
    // the second attempt creates a new file under its name.
    EXPECT_EQ(file_copy_over(fresh.c_str(), busy.c_str()), 0);
    char *got = nullptr;
    // Reading the file back proves that the name now holds the new contents, while the library
    // stays loaded until the end of the test.
    file_read_all(&got, busy.c_str(), "rb", nullptr);
    EXPECT_STREQ(got, "new contents");
    str_free(&got);
    FreeLibrary(h);
}

// Checks the exact text of the uninstall command and then feeds it through the program's own
// parser, so that what is written at installation can be understood at removal.
TEST_F(ActionsTest, UninstallCommandQuotesTheProgramAndParses)
{
    // The media plug-in flag is not set here, yet the command is expected to contain it, because
    // settings_reset turns that setting on.
    settings.chrome_reg = settings.firefox_reg = true;
    // A path with a blank replaces the scratch path, since only then do the quotes matter: without
    // them the first argument would end at "C:\\Program".
    str_cpy(&paths.uninstall_copy, "C:\\Program Files\\Vimo\\app\\vimo_setup.exe");
    ASSERT_EQ(action_registry_setup(MODE_INSTALL), 0);
    char *cmd = nullptr;
    reg_query_str(&cmd, HKEY_LOCAL_MACHINE, PRODUCT_UNINSTALL_KEY, "UninstallString");
    EXPECT_STREQ(cmd, "\"C:\\Program Files\\Vimo\\app\\vimo_setup.exe\" --remove-vimo "
        "--bext-chrome-reg --bext-ff-reg --activex-vlc");
    char **argv = nullptr;
    cmdline_to_argv(&argv, cmd);
    ASSERT_STREQ(argv[0], "C:\\Program Files\\Vimo\\app\\vimo_setup.exe");
    run_settings parsed = {};
    settings_reset(&parsed);
    // Parsing starts after argv[0], which is the program path and not an option.
    EXPECT_EQ(options_parse(&parsed, argv + 1), 0);
    EXPECT_TRUE(parsed.uninstall && parsed.chrome_reg && parsed.firefox_reg && parsed.media_plugin);
    lines_free(&argv);
    str_free(&cmd);

    settings.chrome_reg = settings.firefox_reg = settings.media_plugin = false;
    ASSERT_EQ(action_registry_setup(MODE_INSTALL), 0);
    reg_query_str(&cmd, HKEY_LOCAL_MACHINE, PRODUCT_UNINSTALL_KEY, "UninstallString");
    // empty fields keep their blanks
    EXPECT_STREQ(cmd, "\"C:\\Program Files\\Vimo\\app\\vimo_setup.exe\" --remove-vimo   ");
    str_free(&cmd);

    ASSERT_EQ(action_registry_setup(MODE_UNINSTALL), 0);
    // A null key shows that the uninstall removed the whole entry and not just its values.
    EXPECT_EQ(reg_open(HKEY_LOCAL_MACHINE, PRODUCT_UNINSTALL_KEY, "r"), nullptr);
}

TEST_F(ActionsTest, RunValueFollowsRunOnStart)
{
    settings.run_on_start = true;
    EXPECT_EQ(action_registry_run(MODE_INSTALL), 0);
    char *v = nullptr;
    reg_query_str(&v, HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "vimo");
    EXPECT_EQ(std::string(v), "\"" + std::string(paths.ui_path) + "\" --silent");
    // This is still an installation, only with the setting off, and it has to delete the value
    // written above.
    settings.run_on_start = false;
    EXPECT_EQ(action_registry_run(MODE_INSTALL), 0);
    reg_query_str(&v, HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "vimo");
    // Reading a missing value gives an empty string, so this shows that the value is gone.
    EXPECT_STREQ(v, "");
    EXPECT_EQ(action_registry_run(MODE_UNINSTALL), 0); // nothing to delete: still fine
    str_free(&v);
}

// With a plug-in name set, the three registry steps return success before writing anything.
// run_on_start is switched on so that the missing Run value is due to plug-in mode and not to the
// setting.
TEST_F(ActionsTest, PluginModeWritesNothingUnderTheMachineKeys)
{
    str_cpy(&settings.plugin_name, "web");
    settings.run_on_start = true;
    EXPECT_EQ(action_registry_init(MODE_INSTALL), 0);
    EXPECT_EQ(action_registry_setup(MODE_INSTALL), 0);
    EXPECT_EQ(action_registry_run(MODE_INSTALL), 0);
    EXPECT_EQ(reg_open(HKEY_LOCAL_MACHINE, PRODUCT_UNINSTALL_KEY, "r"), nullptr);
    char *v = nullptr;
    reg_query_str(&v, HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "vimo");
    EXPECT_STREQ(v, "");
    str_free(&v);
}

// Follows the error code from the failed key creation through the error slot into the text of the
// report.
TEST_F(ActionsTest, RegistryInitReportsWhyTheKeyCouldNotBeCreated)
{
    // The machine key seen through a volatile key: the product key, which
    // is not volatile, cannot be created under it (code 1021).
    HKEY vol = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\VimoVolatileRoot", 0, nullptr,
        REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &vol, nullptr), ERROR_SUCCESS);
    // From here on HKEY_LOCAL_MACHINE means the volatile key for this process only. The override
    // is lifted before the results are checked, so a failed check cannot leave later tests on the
    // wrong key.
    ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, vol), ERROR_SUCCESS);
    test_lines.clear();
    zerr_sink_add(10, 7, test_capture, nullptr);
    int rv = action_registry_init(MODE_INSTALL);
    zerr_sink_del(test_capture, nullptr);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    RegCloseKey(vol);
    EXPECT_EQ(rv, -1);
    std::string report;
    for (auto &l : test_lines) {
        // Finding the text at position 0 makes this a prefix test, which picks the report out of
        // the other captured lines.
        if (l.msg.rfind("perr reg_security ", 0) == 0)
            report = l.msg;
    }
    EXPECT_EQ(report.rfind("perr reg_security RegSetKeySecurity() failed: 1021 ", 0), 0u)
        << report;
}

// The expected values come from the same global paths that the action reads, so the test holds for
// whatever scratch directory is used.
TEST_F(ActionsTest, RegistryInitWritesTheValues)
{
    ASSERT_EQ(action_registry_init(MODE_INSTALL), 0);
    char *v = nullptr;
    reg_query_str(&v, HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "workdir");
    EXPECT_STREQ(v, paths.install_dir);
    reg_query_str(&v, HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "installed_image");
    EXPECT_STREQ(v, paths.image_copy);
    reg_query_str(&v, HKEY_LOCAL_MACHINE, PRODUCT_REG_KEY, "kernel");
    EXPECT_STREQ(v, "0");
    str_free(&v);
}

} // namespace
