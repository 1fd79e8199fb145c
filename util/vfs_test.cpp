// Copyright Vimo. Tests of the in-memory file system, tar mounts and
// virtual descriptors.
#include "util/vfs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testdata.h"
#include "util/str.h"
#include "util/tar.h"
#include "util/zerr.h"

namespace {

// Each test on this fixture gets a context of its own from SetUp, so directories and mounts made
// by one test are not seen by the next; TearDown frees it. read() goes through vfs_read_all, which
// yields "" on failure, so comparing its result with the expected text also catches a missing
// file.
struct VfsTest : testing::Test {
    vfs *v = nullptr;
    void SetUp() override { v = vfs_new(); }
    void TearDown() override { vfs_free(v); }
    std::string read(const char *path)
    {
        char *buf = nullptr;
        int64_t len = 0;
        vfs_read_all(v, &buf, path, &len);
        std::string s(buf, (size_t)len);
        str_free(&buf);
        return s;
    }
};

// Runs tar_mount and returns its result with the last ERROR it logged.
int mount_logged(vfs *v, const char *path, const std::string &img, std::string *msg)
{
    // Lines left from an earlier call would otherwise pass for the message of this one.
    test_lines.clear();
    zerr_sink_add(50, L_ERR, test_capture, nullptr);
    int rv = tar_mount(v, path, img.data(), (int64_t)img.size());
    // The sink is removed before the result goes back, so a later call does not register it a
    // second time.
    zerr_sink_del(test_capture, nullptr);
    *msg = test_lines.empty() ? "" : test_lines.back().msg;
    return rv;
}

TEST_F(VfsTest, MountedArchiveIsReadInPlace)
{
    std::string img = testdata_read("simple.tar");
    std::string msg;
    ASSERT_EQ(mount_logged(v, "/", img, &msg), 0) << msg;
    EXPECT_EQ(read("/d/f.txt"), "hello");
    EXPECT_EQ(read("/top.bin"), std::string(1000, 'x'));
    z_stat_t st;
    ASSERT_EQ(vfs_stat(v, "/z.txt", &st), 0);
    EXPECT_EQ(st.size, 4);
    EXPECT_EQ(st.mtim.sec, 1500000000);
    EXPECT_TRUE(Z_S_ISREG(st.mode));
    // 022 are the write bits of group and others; a mounted file carries neither.
    EXPECT_EQ(st.mode & 022, 0u);

    // data is not copied: the file reads straight from the image
    int fd = vfs_open(v, "/z.txt", Z_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // The header of top.bin stands at 1536 and its 1000 bytes fill two blocks of 512, up to 3072.
    // There the header of z.txt begins, and its data follows one block later, at 3584. The byte is
    // changed after the open, so a copy made at mount or open time would still read "tail".
    img[3072 + 512] = 'T';
    char buf[8] = {};
    // Eight bytes are asked for and four exist; the zeros in buf end the string for the
    // comparison.
    EXPECT_EQ(vfs_read(fd, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "Tail");
    EXPECT_EQ(vfs_write(fd, "x", 1), -1);
    vfs_close(fd);

    char **names = nullptr;
    vfs_scandir(v, &names, "/");
    ASSERT_EQ(lines_count(names), 3);
    EXPECT_STREQ(names[0], "d");
    EXPECT_STREQ(names[1], "top.bin");
    EXPECT_STREQ(names[2], "z.txt");
    lines_free(&names);
}

TEST_F(VfsTest, LongNamesAndDotSlashNames)
{
    std::string img = testdata_read("long.tar");
    std::string msg;
    ASSERT_EQ(mount_logged(v, "/", img, &msg), 0) << msg;
    // This name is longer than the 100 bytes of a tar header's name field, so it has to come from
    // a long-name entry. The "./" in front of the stored names must not show up in the path.
    std::string path = "/lng/" + std::string(120, 'a') + "/x.txt";
    EXPECT_EQ(read(path.c_str()), "deep");
}

TEST_F(VfsTest, BrokenArchivesAreRefused)
{
    std::string img = testdata_read("simple.tar");
    std::string lng = testdata_read("long.tar");
    std::string bad_sum = img;
    // In a tar header the checksum field starts at byte 148 and the magic at 257. The offset of
    // 512 picks the second header, so the first entry is still read without error.
    bad_sum[512 + 150] ^= 1;
    std::string bad_magic = img;
    // This change also makes the checksum wrong, yet the expected message is the one about the
    // header, so the magic has to be checked first.
    bad_magic[512 + 257] = 'X';
    // long.tar: "./lng/" at 0, then a long-name entry with its data block
    std::string premature = lng.substr(0, 1536) + std::string(512, '\0');
    // The cut at 1536 + 512 + 100 keeps the header of top.bin but only 100 of its 1000 bytes. The
    // cut at 3072 + 1024 comes right after the data block of z.txt, so the entries are whole and
    // just the closing zero block is absent.
    struct { const char *what; std::string data; int rv; const char *msg; } cases[] = {
        {"first block zero", std::string(1024, '\0'), 0, ""},
        {"bad checksum", bad_sum, -1, "invalid tar chksum"},
        {"bad magic", bad_magic, -1, "invalid tar header"},
        {"long name then end", premature, -1, "premature end of tar"},
        {"truncated", img.substr(0, 1536 + 512 + 100), -1, "invalid tar offset"},
        {"no end block", img.substr(0, 3072 + 1024), -1, "invalid tar offset"},
    };
    // A context per case keeps entries added before an archive was refused out of the next case.
    for (auto &c : cases) {
        vfs *fresh = vfs_new();
        std::string msg;
        EXPECT_EQ(mount_logged(fresh, "/", c.data, &msg), c.rv) << c.what;
        EXPECT_EQ(msg, c.msg) << c.what;
        vfs_free(fresh);
    }
    vfs *fresh = vfs_new();
    tar_mount(fresh, "/", std::string(1024, '\0').data(), 1024);
    char **names = nullptr;
    vfs_scandir(fresh, &names, "/");
    EXPECT_EQ(lines_count(names), 0);
    vfs_free(fresh);
}

TEST_F(VfsTest, NamesThatLeaveTheMountAreRefused)
{
    const std::string end(1024, '\0');
    ASSERT_EQ(vfs_mkdir(v, "/outer", 0777), 0);
    ASSERT_EQ(vfs_mkdir(v, "/outer/mnt", 0777), 0);
    // Steps to the parent, plain, behind a real component and with a backslash, stand beside
    // absolute and drive names and names that are empty or made of dots.
    const char *names[] = {"../x.txt", "a/../../x.txt", "..\\x.txt", "/x.txt", "C:x.txt",
        "", ".", ".../x.txt"};
    for (const char *name : names) {
        std::string img = test_tar_member(name, "data") + end;
        std::string msg;
        EXPECT_EQ(mount_logged(v, "/outer/mnt", img, &msg), -1) << name;
        EXPECT_EQ(msg, std::string("unsafe tar member name ") + name) << name;
        // a long name is held to the same rule
        std::string lng = test_tar_member("././@LongLink", name, 'L') +
            test_tar_member("short", "data") + end;
        EXPECT_EQ(mount_logged(v, "/outer/mnt", lng, &msg), -1) << name;
        // /outer may hold just mnt, and the root just outer; an x.txt that got out of the mount
        // would make one of the counts 2. vfs_scandir frees the former list, so one lines_free at
        // the end is enough.
        char **names_out = nullptr;
        vfs_scandir(v, &names_out, "/outer");
        EXPECT_EQ(lines_count(names_out), 1) << name;
        vfs_scandir(v, &names_out, "/");
        EXPECT_EQ(lines_count(names_out), 1) << name;
        lines_free(&names_out);
    }
    // A leading "./" is still accepted, although "." alone is refused.
    std::string ok = test_tar_member("./in.txt", "data") + end;
    std::string msg;
    EXPECT_EQ(mount_logged(v, "/outer/mnt", ok, &msg), 0) << msg;
    EXPECT_EQ(read("/outer/mnt/in.txt"), "data");
}

// The child exits with 0 only if both the mount and the unmount returned 0.
TEST(VfsUnmount, BeforeAnyDescriptorWasOpened)
{
    // A process of its own, so that no descriptor was opened before.
    EXPECT_EXIT({
        vfs *v = vfs_new();
        vfs_mkdir(v, "/m", 0777);
        int rv = vfs_mount_memfs(v, "/m") || vfs_unmount(v, "/m");
        vfs_free(v);
        exit(rv ? 1 : 0);
    }, testing::ExitedWithCode(0), "");
}

TEST_F(VfsTest, EvalPath)
{
    ASSERT_EQ(vfs_mkdir(v, "/a", 0777), 0);
    ASSERT_EQ(vfs_mkdir(v, "/b", 0777), 0);
    // Node pointers are compared, so both spellings must lead to the very same node.
    EXPECT_EQ(memfs_eval_path(v, "/./a/../b", 0), memfs_eval_path(v, "/b", 0));
    // At the root, ".." stays at the root.
    EXPECT_EQ(memfs_eval_path(v, "/../../b", 0), memfs_eval_path(v, "/b", 0));
    std::string big = "/" + std::string(256, 'c');
    EXPECT_EQ(memfs_eval_path(v, big.c_str(), 0), nullptr);
    EXPECT_EQ(zerrno_get(), Z_ENAMETOOLONG);
    EXPECT_EQ(memfs_eval_path(v, "/nope", 0), nullptr);
    EXPECT_EQ(zerrno_get(), Z_ENOENT);
    int fd = vfs_open(v, "/a/f", Z_O_WRONLY | Z_O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vfs_write(fd, "abc", 3), 3);
    vfs_close(fd);
    // A file in the middle of a path is reported as not a directory, rather than as a missing
    // entry.
    EXPECT_EQ(memfs_eval_path(v, "/a/f/x", 0), nullptr);
    EXPECT_EQ(zerrno_get(), Z_ENOTDIR);
    EXPECT_EQ(memfs_eval_path(v, "/a/f", 1), nullptr); // 0644 lacks execute
    EXPECT_EQ(zerrno_get(), Z_EACCES);
    EXPECT_EQ(vfs_open(v, "/a/f", Z_O_RDONLY | Z_O_CREAT | Z_O_EXCL, 0644), -1);
    EXPECT_EQ(zerrno_get(), VFS_EEXIST);
    // The refused exclusive open must have left the content alone.
    EXPECT_EQ(read("/a/f"), "abc");
}

TEST_F(VfsTest, DescriptorsTakeTheLowestFreeSlotAndGrow)
{
    vfs_mkdir(v, "/f", 0777);
    std::vector<int> fds;
    for (int i = 0; i < 150; i++) {
        fds.push_back(vfs_open(v, "/f", Z_O_RDONLY, 0));
        ASSERT_GE(fds.back(), 0);
    }
    vfs_close(fds[3]);
    vfs_close(fds[70]);
    int again = vfs_open(v, "/f", Z_O_RDONLY, 0);
    EXPECT_EQ(again, fds[3]);
    fds[3] = again;
    // Descriptor 70 is still closed; taking it out of the list keeps the loop from closing it
    // twice.
    fds.erase(fds.begin() + 70);
    for (int fd : fds)
        vfs_close(fd);
}

TEST_F(VfsTest, UnmountChecks)
{
    vfs_mkdir(v, "/m", 0777);
    vfs_mkdir(v, "/plain", 0777);
    ASSERT_EQ(vfs_mount_memfs(v, "/m"), 0);
    ASSERT_EQ(vfs_mkdir(v, "/m/in", 0777), 0);
    EXPECT_NE(memfs_eval_path(v, "/m/in", 0), nullptr);
    // Going up from the root of the mounted memfs leads to the parent of its mount point: /m/in,
    // /m, then /.
    EXPECT_EQ(memfs_eval_path(v, "/m/in/../..", 0), memfs_eval_path(v, "/", 0));

    // A directory on which nothing is mounted gives EACCES, while the root and a mount with an
    // open file give EBUSY. Once the file is closed the same unmount succeeds.
    EXPECT_EQ(vfs_unmount(v, "/plain"), -1);
    EXPECT_EQ(zerrno_get(), Z_EACCES);
    EXPECT_EQ(vfs_unmount(v, "/"), -1);
    EXPECT_EQ(zerrno_get(), VFS_EBUSY);
    int fd = vfs_open(v, "/m/f", Z_O_RDWR | Z_O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vfs_unmount(v, "/m"), -1);
    EXPECT_EQ(zerrno_get(), VFS_EBUSY);
    vfs_close(fd);
    EXPECT_EQ(vfs_unmount(v, "/m"), 0);
    EXPECT_EQ(memfs_eval_path(v, "/m/in", 0), nullptr);
}

} // namespace
