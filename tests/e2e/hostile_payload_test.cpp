// Copyright Vimo. Installers carrying hostile or damaged payloads: member
// names that climb out of the target, absolute, drive-letter and backslash
// names, links and GNU long names, truncated archives, bad header checksums
// and members larger than the archive. In every mode that extracts
// (--extract, install, plug-in, upgrade) each one takes the damaged-installer
// path, exits with -1 and writes nothing outside the logs.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <set>

#include "build_config.h"
#include "e2e.h"
#include "tests/testdata.h"
#include "util/tar.h"

namespace {

const char *const DAMAGED =
    "install ERROR: msg_box(silent 1): There is a problem with the Vimo installer.";
// Where the installers with the payloads below are made.
const char *const HOSTILE_DIR = "C:\\h";
// The names the payloads' members carry: a run that made any of them
// outside its target wrote where it must not.
const char *const MEMBER_NAMES[] = {"first.txt", "second.txt", "x.txt", "ln", "@LongLink"};

struct payload_t {
    const char *kind;
    std::string tar;
};

// A member declared SIZE bytes long whatever data follows it.
std::string member_sized(const std::string &name, const std::string &data, unsigned size)
{
    std::string m = test_tar_member(name, data);
    snprintf(&m[124], 12, "%011o", size);
    memset(&m[148], ' ', 8);
    snprintf(&m[148], 8, "%06o", tar_checksum(m.data()));
    m[155] = ' ';
    return m;
}

// Each starts with a sound member (first.txt) that must not be written
// either: nothing is written from an archive that is damaged anywhere.
const std::vector<payload_t> &payloads(void)
{
    static const std::string first = test_tar_member("first.txt", "first\n"),
                             end(1024, '\0'), x = "x\n",
                             second = test_tar_member("second.txt", std::string(1500, 's')),
                             sound = first + second + end;
    static const std::vector<payload_t> all = {
        // names that leave the target
        {"climbing", first + test_tar_member("../../../x.txt", x) + end},
        {"absolute", first + test_tar_member("/x.txt", x) + end},
        {"drive", first + test_tar_member("C:/x.txt", x) + end},
        {"drive_relative", first + test_tar_member("C:x.txt", x) + end},
        {"backslash", first + test_tar_member("..\\..\\..\\x.txt", x) + end},
        {"symlink", first + test_tar_member("ln", "", '2', "../../..") +
                test_tar_member("ln/x.txt", x) + end},
        {"long_name", first + test_tar_member("././@LongLink", std::string("../../../x.txt\0", 15),
                'L') + test_tar_member("x.txt", x) + end},
        // damaged archives
        {"truncated", sound.substr(0, 1024 + 512 + 700)},
        {"bad_checksum", [] {
             std::string s = sound;
             s[1024 + 148] ^= 1; // the second header's checksum
             return s;
         }()},
        {"member_too_big", first + member_sized("second.txt", std::string(1500, 's'), 1u << 24) +
                end},
    };
    return all;
}

std::string hostile_exe(const char *kind)
{
    return std::string(HOSTILE_DIR) + "\\" + kind + ".exe";
}

std::string narrow(const wchar_t *w)
{
    char buf[MAX_PATH * 3];
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, sizeof buf, nullptr, nullptr);
    return n ? std::string(buf, n - 1) : "";
}

// Every entry under DIR (less the folder SKIP below it) as "path size time"
// lines, DIR itself first ("DIR -" when it is missing).
void tree_state(const std::string &dir, const std::string &skip, std::vector<std::string> *out)
{
    WIN32_FILE_ATTRIBUTE_DATA self;
    if (!GetFileAttributesExW(test_wide(dir).c_str(), GetFileExInfoStandard, &self)) {
        out->push_back(dir + " -");
        return;
    }
    auto line = [](const std::string &path, DWORD size, const FILETIME &t) {
        char buf[64];
        snprintf(buf, sizeof buf, " %lu %08lx%08lx", size, t.dwHighDateTime, t.dwLowDateTime);
        return path + buf;
    };
    out->push_back(line(dir, self.nFileSizeLow, self.ftLastWriteTime));
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(test_wide(dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        std::string name = narrow(fd.cFileName), path = dir + "\\" + name;
        if (name == "." || name == ".." || name == skip)
            continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            tree_state(path, "", out);
        else
            out->push_back(line(path, fd.nFileSizeLow, fd.ftLastWriteTime));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

// The entries named like a member anywhere under DIR ("found PATH" lines).
void member_names_under(const std::string &dir, std::vector<std::string> *out)
{
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(test_wide(dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        std::string name = narrow(fd.cFileName), path = dir + "\\" + name;
        if (name == "." || name == "..")
            continue;
        for (const char *m : MEMBER_NAMES)
            if (!_stricmp(name.c_str(), m))
                out->push_back("found " + path);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            member_names_under(path, out);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

// PATH's parent folder and every one above it.
std::set<std::string> folders_above(std::string path)
{
    std::set<std::string> r;
    for (size_t cut; (cut = path.rfind('\\')) != std::string::npos;) {
        path.resize(cut);
        r.insert(path.size() == 2 ? path + "\\" : path); // "C:" is the drive's root
    }
    return r;
}

// What a run could have written, as text two runs can compare: the
// product's folders (its log folder aside) and the installers' folder in
// full, with sizes and times; the members' names in every folder a name can
// climb to from a target (the folders above each target and the current
// folder) and anywhere under the temporary and the log folders. The rest of
// the drive is left out: other programs write there too.
std::string snapshot(void)
{
    std::vector<std::string> lines;
    tree_state(e2e_product_dir(), "log", &lines);
    tree_state(e2e_local_appdata() + "\\Vimo", "", &lines);
    tree_state(HOSTILE_DIR, "", &lines);
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    std::set<std::string> reach;
    for (const std::string &target : {std::string(HOSTILE_DIR) + "\\k.exe_extracted",
             e2e_product_dir() + "\\app", e2e_local_appdata() + "\\Vimo\\vimo_test\\app",
             narrow(cwd) + "\\x"}) {
        std::set<std::string> above = folders_above(target);
        reach.insert(above.begin(), above.end());
    }
    for (const std::string &dir : reach)
        for (const char *m : MEMBER_NAMES) {
            std::string path = dir + (dir.back() == '\\' ? "" : "\\") + m;
            if (e2e_exists(path))
                lines.push_back("found " + path);
        }
    member_names_under(e2e_temp(), &lines);
    member_names_under(e2e_product_dir() + "\\log", &lines);
    std::sort(lines.begin(), lines.end());
    std::string r;
    for (auto &l : lines)
        r += l + "\n";
    return r;
}

// KIND's installer run with ARGS ends on the damaged-installer path and
// leaves what it could have written as it was.
void expect_refused(const char *kind, const char *args)
{
    SCOPED_TRACE(std::string(kind) + " " + args);
    std::string before = snapshot(), exe = hostile_exe(kind);
    e2e_run_t r = e2e_run("\"" + exe + "\" " + args);
    EXPECT_FALSE(r.killed) << "the installer was still running at the limit";
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.err.find(DAMAGED), std::string::npos) << r.err;
    EXPECT_EQ(e2e_state_diff(before, snapshot()), "") << "written (< before, > after)";
    EXPECT_FALSE(e2e_exists(exe + "_extracted")) << "the extraction folder was made";
}

class HostilePayload : public testing::Test {
protected:
    static std::string made; // why an installer could not be made
    static void SetUpTestSuite(void)
    {
        CreateDirectoryW(test_wide(HOSTILE_DIR).c_str(), nullptr);
        for (const payload_t &p : payloads())
            if (!e2e_payload_swap(e2e_build_dir() + "\\setup.exe", hostile_exe(p.kind), p.tar))
                made += std::string(" ") + p.kind;
    }
    static void TearDownTestSuite(void) { e2e_remove(HOSTILE_DIR); }
    void SetUp(void) override { ASSERT_EQ(made, "") << "payload_swap failed for"; }
};
std::string HostilePayload::made;

TEST_F(HostilePayload, RefusedOnAFreshMachine)
{
    E2E_NEEDS_FRESH_MACHINE();
    e2e_product_guard_t guard;
    for (const payload_t &p : payloads())
        for (const char *args : {"--extract --silent", "--silent --no-rmt-conf",
                 "--silent --plugin vimo_test --no-rmt-conf"})
            expect_refused(p.kind, args);
    EXPECT_FALSE(e2e_exists(e2e_product_dir() + "\\app\\vimo.exe"));
}

TEST_F(HostilePayload, RefusedAsAnUpgrade)
{
    E2E_FRESH_INSTALL(guard);
    ASSERT_TRUE(e2e_exists(e2e_product_dir() + "\\app\\vimo.exe"));
    for (const payload_t &p : payloads())
        expect_refused(p.kind, "--silent --no-rmt-conf");
    EXPECT_EQ(e2e_reg_get("HKLM\\SOFTWARE\\Vimo", "version"), VIMO_VERSION);
}

} // namespace
