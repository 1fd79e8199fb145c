// Copyright Vimo. setup.exe --extract: the tree it writes is the one the
// payload archive holds (names, sizes, modification times and bytes, as GNU
// tar extracts it), a second run over the first gives the same tree and
// removes what the target held before, and a damaged installer fails with -1
// after its message without making its target.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>

#include "e2e.h"
#include "tests/testdata.h"

namespace {

const std::string DIR = "C:\\x";

// A file or folder of a tree; folders have no size, time or bytes.
struct entry_t {
    bool dir = false;
    uint64_t size = 0;
    int64_t mtime_100ns = 0; // since 1970, UTC
    std::string data;
};
// By path relative to the tree's root, with '/' between names.
using tree_t = std::map<std::string, entry_t>;

// The tree GNU tar extracts from ARCHIVE: its plain files and folders.
// Anything else fails the test.
tree_t tar_tree(const std::string &archive)
{
    tree_t t;
    for (auto &[path, m] : e2e_tar_members(archive)) {
        entry_t &e = t[path];
        if (m.type == '5') {
            e.dir = true;
        } else if (m.type == '0') {
            e.size = m.data.size();
            e.mtime_100ns = m.mtime * 10000000;
            e.data = m.data;
        } else {
            ADD_FAILURE() << "payload member of type '" << m.type << "': " << path;
        }
    }
    return t;
}

// The tree under DIR as the file system shows it.
void disk_tree(const std::string &dir, const std::string &rel, tree_t *t)
{
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(test_wide(dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring w = fd.cFileName;
        if (w == L"." || w == L"..")
            continue;
        char name[MAX_PATH * 3];
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, name, sizeof name, nullptr, nullptr);
        std::string path = rel.empty() ? name : rel + "/" + name;
        entry_t &e = (*t)[path];
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            e.dir = true;
            disk_tree(dir + "\\" + name, path, t);
            continue;
        }
        e.size = ((uint64_t)fd.nFileSizeHigh << 32) | fd.nFileSizeLow;
        uint64_t ft = ((uint64_t)fd.ftLastWriteTime.dwHighDateTime << 32) |
            fd.ftLastWriteTime.dwLowDateTime;
        e.mtime_100ns = (int64_t)(ft - 116444736000000000ull); // 1601 to 1970
        e.data = e2e_read(dir + "\\" + name);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

// "path/" per folder, "path size seconds.fraction" per file, one a line.
std::string listing(const tree_t &t)
{
    std::string r;
    char buf[64];
    for (auto &[path, e] : t) {
        if (e.dir) {
            r += path + "/\n";
            continue;
        }
        snprintf(buf, sizeof buf, " %llu %lld.%07lld\n", (unsigned long long)e.size,
            (long long)(e.mtime_100ns / 10000000), (long long)(e.mtime_100ns % 10000000));
        r += path + buf;
    }
    return r;
}

struct dir_guard {
    ~dir_guard() { e2e_remove(DIR); }
};

TEST(Extract, TreeIsThePayloadTwiceOver)
{
    dir_guard guard;
    e2e_remove(DIR);
    std::string archive = e2e_read(e2e_build_dir() + "\\payload\\payload.tar");
    ASSERT_FALSE(archive.empty()) << "no payload\\payload.tar beside setup.exe";
    tree_t ref = tar_tree(archive);
    ASSERT_FALSE(ref.empty());
    std::string out = DIR + "\\setup.exe_extracted";
    ASSERT_TRUE(CreateDirectoryW(test_wide(DIR).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(test_wide(out).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(test_wide(out + "\\old").c_str(), nullptr));
    ASSERT_TRUE(e2e_write(out + "\\old\\stale.txt", "stale\n"));
    ASSERT_TRUE(e2e_copy(e2e_build_dir() + "\\setup.exe", DIR + "\\setup.exe"));
    for (int round : {1, 2}) {
        SCOPED_TRACE("round " + std::to_string(round));
        e2e_run_t r = e2e_run(DIR + "\\setup.exe --extract");
        EXPECT_EQ(r.rc, 0) << r.err;
        tree_t got;
        disk_tree(out, "", &got);
        EXPECT_EQ(listing(got), listing(ref));
        for (auto &[path, e] : ref) {
            if (!e.dir && got.count(path)) {
                EXPECT_TRUE(got[path].data == e.data) << "contents of " << path << " differ";
            }
        }
    }
    EXPECT_FALSE(e2e_exists(out + "\\old")) << "old contents of the target were not removed";
}

TEST(Extract, DamagedInstallerFailsWithoutTarget)
{
    dir_guard guard;
    e2e_remove(DIR);
    ASSERT_TRUE(CreateDirectoryW(test_wide(DIR).c_str(), nullptr));
    // no payload resource; a payload shorter than 20 bytes
    for (const char *exe : {"setup_no_payload", "setup_tiny_payload"}) {
        SCOPED_TRACE(exe);
        std::string path = DIR + "\\" + exe + ".exe";
        ASSERT_TRUE(e2e_copy(e2e_build_dir() + "\\damaged\\" + exe + ".exe", path));
        e2e_run_t r = e2e_run(path + " --extract --silent");
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.err.find("install ERROR: msg_box(silent 1): There is a problem with the "
                             "Vimo installer."), std::string::npos) << r.err;
        EXPECT_FALSE(e2e_exists(path + "_extracted")) << "the target was made";
    }
}

} // namespace
