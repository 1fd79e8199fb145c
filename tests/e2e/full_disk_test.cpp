// Copyright Vimo. A disk that fills while the payload is written: a member
// whose last bytes reach the disk only when its stream is closed fails the
// extraction like any short write, an install or an upgrade whose
// application folder runs out of room fails in its extract step, records
// and reports it, and a re-run with room finishes.
//
// The suite needs a small drive it may fill, named by VIMO_E2E_SMALL_DRIVE
// (say E:), and for the install cases a folder on the application folder's
// drive that holds only a link app to that drive's folder app, named by
// VIMO_E2E_SMALL_HOLDER (say C:\small_vimo; on Windows `mklink /J
// C:\small_vimo\app E:\app`), which it moves into place as the product
// folder and back. full_disk_test.sh gives both under Wine (a tmpfs);
// without them the cases skip.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "e2e.h"
#include "tests/testdata.h"

namespace {

const std::string KEY = "HKLM\\SOFTWARE\\Vimo";
const std::string SVC_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\vimo_svc";
// A drive larger than this is no small drive: filling it would take long.
const uint64_t SMALL_MAX = 256ull << 20;
// Room for the updater, the first program an installation writes, but not
// for the rest.
const uint64_t UPDATER_ROOM = 420 << 10;

std::string env(const char *name)
{
    char buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableA(name, buf, MAX_PATH);
    return n && n < MAX_PATH ? buf : "";
}

uint64_t free_bytes(const std::string &dir)
{
    ULARGE_INTEGER avail;
    return GetDiskFreeSpaceExW(test_wide(dir + "\\").c_str(), &avail, nullptr, nullptr) ?
        avail.QuadPart : 0;
}

uint64_t file_size(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(test_wide(path).c_str(), GetFileExInfoStandard, &a))
        return 0;
    return ((uint64_t)a.nFileSizeHigh << 32) | a.nFileSizeLow;
}

// Takes the free space of DRIVE with the file DRIVE\fill, all of it (the
// last blocks byte by byte) or all but ROOM bytes; false when it could not.
bool fill(const std::string &drive, uint64_t room)
{
    uint64_t avail = free_bytes(drive);
    if (room && avail < room)
        return false;
    uint64_t want = room ? avail - room : UINT64_MAX, done = 0;
    HANDLE f = CreateFileW(test_wide(drive + "\\fill").c_str(), GENERIC_WRITE, 0, nullptr,
        CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    static const std::string zeros(1 << 20, '\0');
    bool full = false;
    for (DWORD chunk = 1 << 20; chunk && done < want;) {
        DWORD ask = (DWORD)std::min<uint64_t>(chunk, want - done), wrote = 0;
        bool ok = WriteFile(f, zeros.data(), ask, &wrote, nullptr);
        done += wrote;
        if (!ok || wrote < ask) {
            full = true;
            chunk >>= 4; // 1 MiB, 64 KiB, 4 KiB, 256, 16, 1
        }
    }
    CloseHandle(f);
    return room ? done == want : full;
}

// The product's programs ended and its services stopped, as a machine
// that is switched off leaves them.
void product_stop(void)
{
    for (const char *p : {"vimo.exe", "vimo_br.exe", "vimo_plugin.exe"})
        e2e_kill_all(p);
    e2e_svc_settle(); // a stop asked while a service starts is lost
    e2e_svc_stop("vimo_svc");
    e2e_svc_stop("vimo_updater");
    e2e_kill_all("vimo_svc.exe");
    e2e_kill_all("vimo_updater.exe");
}

bool move(const std::string &from, const std::string &to)
{
    return MoveFileExW(test_wide(from).c_str(), test_wide(to).c_str(), 0);
}

// The names in DIR.
std::vector<std::string> names(const std::string &dir)
{
    std::vector<std::string> r;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(test_wide(dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return r;
    do {
        char name[MAX_PATH * 3];
        WideCharToMultiByte(CP_UTF8, 0, fd.cFileName, -1, name, sizeof name, nullptr, nullptr);
        if (strcmp(name, ".") && strcmp(name, ".."))
            r.push_back(name);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return r;
}

// Moves what is in FROM, but the entry "app", into TO.
bool move_all_but_app(const std::string &from, const std::string &to)
{
    bool ok = true;
    for (const std::string &n : names(from))
        if (_stricmp(n.c_str(), "app"))
            ok = move(from + "\\" + n, to + "\\" + n) && ok;
    return ok;
}

// The application folder on the small drive, for as long as the value
// says so. A link cannot move to another folder under Wine (it is taken for
// its target, on another drive), so the folder that holds it takes the
// product folder's place: swap_in moves the installed application folder
// aside, the rest of the product folder into the holder and the holder in
// its place, empties the link's target and fills the small drive but for
// ROOM bytes; swap_out (or the value's end) moves all of it back.
struct small_app_t {
    std::string drive, holder, product = e2e_product_dir(),
                aside = e2e_product_dir() + ".app_installed";
    bool in = false;

    small_app_t(const std::string &d, const std::string &h) : drive(d), holder(h) {}
    ~small_app_t() { swap_out(); }

    void empty_target(void)
    {
        e2e_remove(drive + "\\app");
        CreateDirectoryW(test_wide(drive + "\\app").c_str(), nullptr);
    }

    bool swap_in(uint64_t room)
    {
        product_stop();
        if (e2e_exists(product)) {
            if ((e2e_exists(product + "\\app") && !move(product + "\\app", aside)) ||
                !move_all_but_app(product, holder) || !RemoveDirectoryW(test_wide(product).c_str()))
                return false;
        }
        empty_target();
        in = move(holder, product);
        return in && fill(drive, room);
    }

    bool swap_out(void)
    {
        product_stop();
        e2e_remove(drive + "\\fill");
        bool ok = true;
        if (in) {
            in = false;
            ok = move(product, holder) &&
                CreateDirectoryW(test_wide(product).c_str(), nullptr) &&
                move_all_but_app(holder, product);
        }
        if (e2e_exists(aside))
            ok = move(aside, product + "\\app") && ok;
        empty_target();
        return ok;
    }
};

size_t install_failed_reports(void)
{
    size_t n = 0;
    for (const std::string &name : names(e2e_product_dir() + "\\log"))
        n += name.size() > 19 && !name.compare(name.size() - 19, 19, "_install_failed.log");
    return n;
}

// Removes the files and folders it names when it goes.
struct scratch_t {
    std::vector<std::string> paths;
    ~scratch_t()
    {
        for (const std::string &p : paths)
            e2e_remove(p);
    }
};

class FullDisk : public testing::Test {
protected:
    std::string drive = env("VIMO_E2E_SMALL_DRIVE");

    void SetUp(void) override
    {
        if (drive.empty())
            GTEST_SKIP() << "no small drive to fill: VIMO_E2E_SMALL_DRIVE names none "
                            "(full_disk_test.sh gives one under Wine)";
        uint64_t avail = free_bytes(drive);
        if (!avail || avail > SMALL_MAX)
            GTEST_SKIP() << "VIMO_E2E_SMALL_DRIVE=" << drive << " has " << avail
                         << " bytes free: not a small drive";
    }
};

TEST_F(FullDisk, ExtractFailsOnAFullDriveAndSucceedsWithRoom)
{
    // Small members that stay in the stream's buffer until it closes.
    std::string tar = test_tar_member("first.txt", "first\n");
    for (int i = 0; i < 8; i++)
        tar += test_tar_member("s" + std::to_string(i) + ".txt", std::string(3000, 's'));
    tar += std::string(1024, '\0');
    std::string small = drive + "\\small.exe", out = small + "_extracted";
    scratch_t scratch = {{drive + "\\fill", small, out}};
    ASSERT_TRUE(e2e_payload_swap(e2e_build_dir() + "\\setup.exe", small, tar));
    ASSERT_TRUE(fill(drive, 0)) << "the drive did not fill";
    e2e_run_t r = e2e_run("\"" + small + "\" --extract --silent");
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.err.find("util/file ERROR: failed WriteFile("), std::string::npos) << r.err;
    std::string slashed = out;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_NE(r.err.find("install ERROR: extract to " + slashed + " failed"), std::string::npos)
        << r.err;
    e2e_remove(drive + "\\fill");
    r = e2e_run("\"" + small + "\" --extract --silent");
    EXPECT_EQ(r.rc, 0) << r.err;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(file_size(out + "\\s" + std::to_string(i) + ".txt"), 3000u) << i;
}

// Runs the installer where the application folder has no room, and again
// with room; checks the failed step's record and the engine's start type
// after each.
void check_full_then_room(small_app_t *app, const char *failed_step, const char *start_failed)
{
    ASSERT_TRUE(app->swap_in(UPDATER_ROOM)) << "the application folder could not be put on "
                                            << app->drive;
    size_t mark = e2e_log_mark(), reports = install_failed_reports();
    e2e_run_t r = e2e_setup("--silent --no-rmt-conf");
    EXPECT_EQ(r.rc, -1);
    std::string log = e2e_log_text_since(mark);
    EXPECT_NE(log.find(std::string(failed_step) + " failed!"), std::string::npos) << log;
    EXPECT_EQ(e2e_reg_get(KEY, "install_step"), failed_step);
    EXPECT_EQ(install_failed_reports(), reports + 1) << "no install-failed report";
    if (start_failed) {
        EXPECT_EQ(e2e_reg_get(SVC_KEY, "Start"), start_failed) << "the engine's start type";
    }
    ASSERT_TRUE(app->swap_out());
    r = e2e_setup("--silent --no-rmt-conf");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(e2e_reg_get(KEY, "install_step"), "ok");
    EXPECT_EQ(e2e_reg_get(SVC_KEY, "Start"), "0x2") << "the engine's start type";
}

TEST_F(FullDisk, InstallAndUpgradeFailInTheirExtractStepAndFinishWithRoom)
{
    E2E_NEEDS_FRESH_MACHINE();
    std::string holder = env("VIMO_E2E_SMALL_HOLDER");
    if (holder.empty() || !e2e_is_dir(holder + "\\app"))
        GTEST_SKIP() << "no link to " << drive << "\\app: VIMO_E2E_SMALL_HOLDER names no "
                        "folder that holds one";
    e2e_product_guard_t guard;
    e2e_setup_copy();
    small_app_t app(drive, holder);
    {
        SCOPED_TRACE("install");
        check_full_then_room(&app, "INSTALL->svc->extract_svc", nullptr);
        std::string installed = e2e_product_dir() + "\\app\\vimo.exe";
        ASSERT_EQ(e2e_setup("--extract").rc, 0);
        std::string have = e2e_read(installed),
                    want = e2e_read(std::string(E2E_SETUP) + "_extracted\\vimo.exe");
        EXPECT_TRUE(have == want && !want.empty())
            << "vimo.exe is not whole: " << have.size() << " bytes of " << want.size();
    }
    {
        SCOPED_TRACE("upgrade: the engine is left on on-demand start after the failure");
        ASSERT_TRUE(e2e_reg_set(KEY, "install_step", "ok"));
        check_full_then_room(&app, "UPGRADE->svc->extract_svc", "0x3");
    }
}

} // namespace
