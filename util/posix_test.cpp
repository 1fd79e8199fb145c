// Copyright Vimo. Tests of the POSIX file layer, on real files in a fresh
// directory under the system's temporary directory.
#include "util/posix.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/zerr.h"

namespace {

// Wine exports wine_get_version from its ntdll.dll and Windows does not, so a non-null address
// means Wine. It selects which outcome UnlinkWhileHeldOpen expects.
bool under_wine(void)
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
}

// SetUp() and TearDown() give a test an empty directory and remove it afterwards. The helpers take
// names relative to that directory, and p() turns them into full paths for the calls under test.
class PosixTest : public testing::Test {
  protected:
    void SetUp() override
    {
        wchar_t tmp[MAX_PATH];
        ASSERT_TRUE(GetTempPathW(MAX_PATH, tmp));
        // The path is converted to "/" separators because the layer splits names at "/" alone (see
        // BaseAndDirName). TreeWalk compares the walk's paths with this string.
        std::string t = z_u8path(tmp, 0);
        for (char &c : t) {
            if (c == '\\')
                c = '/';
        }
        // GetTempPathW's result ends with a separator, so none is added here. The process id keeps
        // parallel runs apart, and the test name keeps the tests of one run apart.
        root = t + "posix_test_" + std::to_string(GetCurrentProcessId()) +
            "_" + testing::UnitTest::GetInstance()->current_test_info()->name();
        // A leftover directory from an earlier process with the same id would make z_mkdir fail.
        // Usually nothing is there, and the failed walk is ignored.
        remove_tree(root);
        ASSERT_EQ(z_mkdir(root.c_str(), 0755), 0) << zerrno_get();
    }
    void TearDown() override { remove_tree(root); }

    // Walk callback that deletes one entry. It ignores failures and returns 0, because a nonzero
    // result would stop the walk and leave the remaining entries behind.
    static int remove_fn(const char *path, const z_stat_t *st, int type,
        z_ftw_pos *pos)
    {
        const wchar_t *w = z_wpath(path, 0);
        // Windows refuses to delete a read-only file, and CreatedModeSetsReadOnly leaves one
        // behind. The wide path is used at once, before a later call can reuse slot 0.
        SetFileAttributesW(w, FILE_ATTRIBUTE_NORMAL);
        // In a depth-first walk a directory arrives as Z_FTW_DP after its contents, so it should
        // be empty by now and z_rmdir can take it.
        if (type == Z_FTW_DP)
            z_rmdir(path);
        else
            z_unlink(path);
        return 0;
    }
    static void remove_tree(const std::string &path)
    {
        // Z_FTW_DEPTH is essential: in the default order the root would be reported first, while
        // still full, and as Z_FTW_D, which remove_fn would pass to z_unlink.
        z_nftw(path.c_str(), remove_fn, 4, Z_FTW_PHYS | Z_FTW_DEPTH);
    }

    std::string p(const char *name) { return root + "/" + name; }
    // Creates or replaces a file with the bytes of a C string. Mode 0644 has the owner write bit,
    // so the file is not read-only. A failed ASSERT here leaves only this helper; the calling test
    // is marked failed but carries on.
    void put(const char *name, const char *data)
    {
        int fd = z_open(p(name).c_str(),
            Z_O_WRONLY | Z_O_CREAT | Z_O_TRUNC | Z_O_BINARY, 0644);
        ASSERT_GE(fd, 0) << name << " " << zerrno_get();
        ASSERT_EQ(z_write(fd, data, strlen(data)), (int64_t)strlen(data));
        ASSERT_EQ(z_close(fd), 0);
    }
    // Returns the content as one read of up to 256 bytes, enough for the short strings used here.
    // A failed open gives "<missing>", while a failed read looks like an empty file.
    std::string get(const char *name)
    {
        int fd = z_open(p(name).c_str(), Z_O_RDONLY | Z_O_BINARY, 0);
        if (fd < 0)
            return "<missing>";
        char buf[256];
        int64_t n = z_read(fd, buf, sizeof(buf));
        z_close(fd);
        return std::string(buf, n < 0 ? 0 : (size_t)n);
    }
    // Asks Windows directly instead of using z_access() or z_stat(), so the answer does not depend
    // on the calls under test beyond the path conversion. It overwrites conversion slot 0.
    bool exists(const char *name)
    {
        return GetFileAttributesW(z_wpath(p(name).c_str(), 0)) !=
            INVALID_FILE_ATTRIBUTES;
    }

    // UTF-8, "/" separators and no trailing slash. TreeWalk cuts root.size() characters off
    // reported paths and relies on this form.
    std::string root;
};

TEST(PosixConvert, Utf8ToUtf16)
{
    // Two-byte example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. Three-byte example: E2 82 AC gives
    // (0x2 << 12) | (0x02 << 6) | 0x2C = 0x20AC. The split literal in the overlong case keeps "b"
    // from being read as another hex digit of the escape.
    struct { const char *in; std::wstring out; } cases[] = {
        {"abc", L"abc"},
        {"\xc3\xa9t\xc3\xa9", L"\u00e9t\u00e9"},
        {"\xe2\x82\xac", L"\u20ac"},
        // Outside the BMP: the lead byte goes, the rest stand for themselves.
        {"a\xf0\x9f\x98\x80z", std::wstring(L"a\x9f\x98\x80z")},
        // A lead byte without its continuation is a code unit of its own.
        {"\xc3x", std::wstring(L"\xc3x")},
        {"\x80", std::wstring(L"\x80")},
        // An overlong NUL keeps its bytes: a path is never cut short.
        {"a\xc0\x80" "b", std::wstring(L"a\xc0\x80" L"b")},
        {"", L""},
    };
    for (auto &c : cases)
        EXPECT_EQ(std::wstring(z_wpath(c.in, 2)), c.out) << c.in;
}

TEST(PosixConvert, Utf16ToUtf8)
{
    EXPECT_STREQ(z_u8path(L"a\u00e9\u20ac", 0), "a\xc3\xa9\xe2\x82\xac");
    // A lone surrogate is encoded on its own.
    const wchar_t hi[] = {0xd83d, 0};
    // 0xD83D splits into the bits 1101, 100000 and 111101, which give ED, A0 and BD by the
    // ordinary three-byte pattern.
    EXPECT_STREQ(z_u8path(hi, 1), "\xed\xa0\xbd");
}

TEST(PosixConvert, SlotsAreSeparate)
{
    // Both pointers are taken before either is checked. With a shared buffer the second call would
    // have changed what a points to.
    const wchar_t *a = z_wpath("first", 0);
    const wchar_t *b = z_wpath("second", 1);
    EXPECT_STREQ(a, L"first");
    EXPECT_STREQ(b, L"second");
    // Slots run from 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(z_wpath("x", 4), nullptr);
    EXPECT_EQ(zerrno_get(), Z_EINVAL);
    // Another thread has slots of its own.
    std::wstring other;
    // The thread copies its result into a std::wstring, since its conversion slots need not
    // outlive it. The join must come before other is read.
    std::thread t([&] { other = z_wpath("other thread", 0); });
    t.join();
    EXPECT_EQ(other, L"other thread");
    EXPECT_STREQ(a, L"first");
}

TEST_F(PosixTest, OpenFlags)
{
    enum { NONE, EXISTS };
    // Each row gives the state before the open, the flags, and the expected result and content.
    // Z_O_EXCL counts only together with Z_O_CREAT: alone, or with Z_O_TRUNC, it changes nothing.
    // When exclusive creation fails, Z_O_TRUNC must not have emptied the existing file.
    struct {
        int before;
        int flags;
        int ok;
        int code;          // on failure
        const char *after; // content afterwards
    } cases[] = {
        {EXISTS, Z_O_RDONLY, 1, 0, "abc"},
        {EXISTS, Z_O_EXCL, 1, 0, "abc"},
        {NONE, Z_O_RDONLY, 0, ERROR_FILE_NOT_FOUND, "<missing>"},
        {NONE, Z_O_WRONLY | Z_O_CREAT, 1, 0, ""},
        {EXISTS, Z_O_WRONLY | Z_O_CREAT, 1, 0, "abc"},
        {EXISTS, Z_O_WRONLY | Z_O_TRUNC, 1, 0, ""},
        {NONE, Z_O_WRONLY | Z_O_TRUNC, 0, ERROR_FILE_NOT_FOUND, "<missing>"},
        {EXISTS, Z_O_WRONLY | Z_O_TRUNC | Z_O_EXCL, 1, 0, ""},
        {EXISTS, Z_O_RDWR | Z_O_CREAT | Z_O_TRUNC, 1, 0, ""},
        {NONE, Z_O_RDWR | Z_O_CREAT | Z_O_TRUNC, 1, 0, ""},
        {EXISTS, Z_O_WRONLY | Z_O_CREAT | Z_O_EXCL, 0, ERROR_FILE_EXISTS, "abc"},
        {EXISTS, Z_O_WRONLY | Z_O_CREAT | Z_O_EXCL | Z_O_TRUNC, 0,
            ERROR_FILE_EXISTS, "abc"},
        {NONE, Z_O_WRONLY | Z_O_CREAT | Z_O_EXCL, 1, 0, ""},
        {EXISTS, Z_O_ACCMODE, 0, Z_EINVAL, "abc"},
        {EXISTS, Z_O_RDONLY | Z_O_TEXT, 0, Z_EINVAL, "abc"},
        {EXISTS, Z_O_RDONLY | Z_O_WTEXT, 0, Z_EINVAL, "abc"},
        {EXISTS, Z_O_RDONLY | Z_O_U16TEXT, 0, Z_EINVAL, "abc"},
        {EXISTS, Z_O_RDONLY | Z_O_U8TEXT, 0, Z_EINVAL, "abc"},
    };
    int i = 0;
    for (auto &c : cases) {
        // A name per row (f0, f1, ...) makes sure that a NONE row really starts without a file.
        std::string name = "f" + std::to_string(i++);
        if (c.before == EXISTS)
            put(name.c_str(), "abc");
        // Clears the slot so that a code left by the previous row cannot pass for this row's
        // failure.
        zerrno_set(0);
        // Z_O_BINARY is added to all rows, so the text-mode rows also show that a text flag is
        // refused even beside the binary one.
        int fd = z_open(p(name.c_str()).c_str(), c.flags | Z_O_BINARY, 0644);
        if (c.ok) {
            EXPECT_GE(fd, 0) << name << " code " << zerrno_get();
            if (fd >= 0) {
                EXPECT_EQ(z_close(fd), 0);
            }
        } else {
            EXPECT_EQ(fd, -1) << name;
            EXPECT_EQ(zerrno_get(), c.code) << name;
        }
        EXPECT_EQ(get(name.c_str()), c.after) << name;
    }
}

TEST_F(PosixTest, OpenWithoutBinaryFlag)
{
    put("a", "abc");
    // _fmode is the C runtime's process-wide default for opens that name neither text nor binary.
    // z_open() refuses when that default means text and accepts when it means binary. The old
    // value is put back for later tests, and the checks are EXPECTs so that the restore is always
    // reached.
    int saved = _fmode;
    _fmode = _O_TEXT;
    EXPECT_EQ(z_open(p("a").c_str(), Z_O_RDONLY, 0), -1);
    EXPECT_EQ(zerrno_get(), Z_EINVAL);
    _fmode = _O_BINARY;
    int fd = z_open(p("a").c_str(), Z_O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    z_close(fd);
    _fmode = saved;
}

TEST_F(PosixTest, ReadWriteSeekAppend)
{
    int fd = z_open(p("a").c_str(), Z_O_RDWR | Z_O_CREAT | Z_O_BINARY, 0644);
    ASSERT_GE(fd, 0);
    // Binary descriptors: no "\n" translation.
    EXPECT_EQ(z_write(fd, "one\ntwo", 7), 7);
    // Offset 4 is just past "one\n", leaving 3 bytes. With newline translation the file would hold
    // "\r\n" and these offsets and the size of 7 would be off by one.
    EXPECT_EQ(z_lseek(fd, 4, SEEK_SET), 4);
    char buf[16] = {};
    EXPECT_EQ(z_read(fd, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "two");
    // End of file is a result of 0, not an error.
    EXPECT_EQ(z_read(fd, buf, sizeof(buf)), 0);
    z_stat_t st;
    ASSERT_EQ(z_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 7);
    EXPECT_TRUE(Z_S_ISREG(st.mode));
    EXPECT_EQ(z_lseek(fd, 0, SEEK_END), 7);
    EXPECT_EQ(z_close(fd), 0);

    fd = z_open(p("a").c_str(), Z_O_WRONLY | Z_O_APPEND | Z_O_BINARY, 0);
    ASSERT_GE(fd, 0);
    // The seek itself succeeds, but append mode still moves the write to the end. Otherwise the
    // content would become "!ne\ntwo".
    EXPECT_EQ(z_lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(z_write(fd, "!", 1), 1);
    z_close(fd);
    EXPECT_EQ(get("a"), "one\ntwo!");

    // The descriptor was closed above, and get() has closed its own, so the number names nothing
    // open. The layer must answer with Z_EBADF.
    EXPECT_EQ(z_close(fd), -1);
    EXPECT_EQ(zerrno_get(), Z_EBADF);
    EXPECT_EQ(z_fstat(fd, &st), -1);
}

TEST_F(PosixTest, CreatedModeSetsReadOnly)
{
    // 0444 lacks the owner write bit, which turns into the read-only attribute on the new file.
    int fd = z_open(p("ro").c_str(), Z_O_WRONLY | Z_O_CREAT | Z_O_BINARY, 0444);
    ASSERT_GE(fd, 0);
    // The attribute applies to the new file, not to the descriptor.
    EXPECT_EQ(z_write(fd, "x", 1), 1);
    z_close(fd);
    DWORD attr = GetFileAttributesW(z_wpath(p("ro").c_str(), 0));
    EXPECT_TRUE(attr & FILE_ATTRIBUTE_READONLY);
    z_stat_t st;
    ASSERT_EQ(z_stat(p("ro").c_str(), &st), 0);
    EXPECT_EQ(st.mode, (uint32_t)(Z_S_IFREG | 0444));
    // Mode 2 asks for write access, which the read-only attribute denies.
    EXPECT_EQ(z_access(p("ro").c_str(), 2), -1);

    put("rw", "x");
    ASSERT_EQ(z_stat(p("rw").c_str(), &st), 0);
    // The file was created with 0644 but reports 0666: Windows keeps just the read-only attribute,
    // so the write bits appear for owner, group and others together or not at all.
    EXPECT_EQ(st.mode, (uint32_t)(Z_S_IFREG | 0666));
    EXPECT_EQ(z_access(p("rw").c_str(), 2), 0);
}

TEST_F(PosixTest, TemporaryIsDeletedOnClose)
{
    int fd = z_open(p("t").c_str(),
        Z_O_RDWR | Z_O_CREAT | Z_O_TEMPORARY | Z_O_SHORT_LIVED | Z_O_BINARY,
        0644);
    ASSERT_GE(fd, 0);
    // The file has to be visible while the descriptor is open; closing its only handle is what
    // deletes it.
    EXPECT_TRUE(exists("t"));
    z_close(fd);
    EXPECT_FALSE(exists("t"));
}

TEST_F(PosixTest, StatFieldsAndTimes)
{
    put("a", "hello");
    put("b", "x");
    z_stat_t st, dst;
    uint64_t ia = 0, ia2 = 0, ib = 0;
    // The index identifies a file within its volume: two queries of "a" must agree, and "b" must
    // differ. The last of the three calls leaves the status of "b" in st, whose volume is compared
    // with the directory's below.
    ASSERT_EQ(z_stat_index(p("a").c_str(), &st, &ia), 0);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(st.nlink, 1u);
    EXPECT_EQ(st.mode, (uint32_t)(Z_S_IFREG | 0666));
    ASSERT_EQ(z_stat_index(p("a").c_str(), &st, &ia2), 0);
    ASSERT_EQ(z_stat_index(p("b").c_str(), &st, &ib), 0);
    EXPECT_EQ(ia, ia2);
    EXPECT_NE(ia, ib);
    ASSERT_EQ(z_lstat(root.c_str(), &dst), 0);
    EXPECT_TRUE(Z_S_ISDIR(dst.mode));
    EXPECT_EQ(dst.mode & 0777, 0666u);
    EXPECT_EQ(dst.dev, st.dev);

    // Two different values, so that swapping access and modification time would show.
    int64_t times[2] = {1000000000, 1234567890};
    ASSERT_EQ(z_utime(p("a").c_str(), times), 0);
    ASSERT_EQ(z_stat(p("a").c_str(), &st), 0);
    EXPECT_EQ(st.atim.sec, 1000000000);
    EXPECT_EQ(st.mtim.sec, 1234567890);
    EXPECT_EQ(st.mtim.nsec, 0);

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100 ns units from 1601. Dividing by 10000000 gives seconds, and 11644473600
    // is the number of seconds from 1601 to 1970, so 116444736000000000 units come out as 0.
    int64_t now_sec = (int64_t)((((uint64_t)now.dwHighDateTime << 32) |
        now.dwLowDateTime) / 10000000) - 11644473600LL;
    ASSERT_EQ(z_utime(p("a").c_str(), NULL), 0);
    ASSERT_EQ(z_stat(p("a").c_str(), &st), 0);
    // The clock was read before z_utime(), so the file time should not be earlier; one second is
    // allowed for rounding.
    EXPECT_GE(st.mtim.sec, now_sec - 1);
    EXPECT_EQ(st.mtim.sec, st.atim.sec);

    EXPECT_EQ(z_stat(p("missing").c_str(), &st), -1);
    EXPECT_EQ(zerrno_get(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(z_utime(p("missing").c_str(), times), -1);
}

TEST_F(PosixTest, AccessMkdirRenameRealpath)
{
    put("a", "1");
    put("b", "2");
    // Mode 0 asks only whether the path exists.
    EXPECT_EQ(z_access(p("a").c_str(), 0), 0);
    EXPECT_EQ(z_access(p("none").c_str(), 0), -1);
    EXPECT_NE(zerrno_get(), 0);

    EXPECT_EQ(z_mkdir(p("d").c_str(), 0755), 0);
    EXPECT_EQ(z_mkdir(p("d").c_str(), 0755), -1);
    EXPECT_EQ(zerrno_get(), ERROR_ALREADY_EXISTS);

    // The target already exists and is replaced, as POSIX rename does. "b" then holds the content
    // of "a".
    ASSERT_EQ(z_rename(p("a").c_str(), p("b").c_str()), 0);
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(get("b"), "1");
    EXPECT_EQ(z_rename(p("a").c_str(), p("c").c_str()), -1);
    EXPECT_EQ(zerrno_get(), ERROR_FILE_NOT_FOUND);

    // The result is malloc'ed and freed by the caller. It starts with a drive letter and colon, so
    // it carries no "\\?\" prefix.
    char *full = z_realpath(p("b").c_str());
    ASSERT_TRUE(full);
    EXPECT_EQ(strchr(full, '\\'), nullptr);
    EXPECT_EQ(full[1], ':');
    EXPECT_EQ(std::string(full).substr(strlen(full) - 2), "/b");
    free(full);
    EXPECT_EQ(z_realpath(p("none").c_str()), nullptr);
}

TEST_F(PosixTest, UnlinkAndRmdir)
{
    put("a", "1");
    EXPECT_EQ(z_unlink(p("a").c_str()), 0);
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(z_unlink(p("a").c_str()), -1);
    EXPECT_EQ(zerrno_get(), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(z_mkdir(p("d").c_str(), 0), 0);
    put("d/x", "1");
    EXPECT_EQ(z_rmdir(p("d").c_str()), -1);
    EXPECT_EQ(zerrno_get(), ERROR_DIR_NOT_EMPTY);
    // The z_rmdir() that follows needs the file to be really gone. An entry still pending deletion
    // would keep the directory non-empty, which is why the layer's deletes wait.
    EXPECT_EQ(z_unlink(p("d/x").c_str()), 0);
    EXPECT_EQ(z_rmdir(p("d").c_str()), 0);
    EXPECT_FALSE(exists("d"));
}

// The file stays pending deletion while another handle with delete sharing
// holds it. Windows then refuses queries with access denied, so the unlink
// gives up with code 5. Wine answers the queries as usual and keeps the name
// until the last handle closes, so there the unlink reports success early.
TEST_F(PosixTest, UnlinkWhileHeldOpen)
{
    put("held", "1");
    // FILE_SHARE_DELETE lets the unlink mark the file for deletion at all; without it the attempt
    // would end in a sharing violation.
    HANDLE h = CreateFileW(z_wpath(p("held").c_str(), 1), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
        OPEN_EXISTING, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int rc = z_unlink(p("held").c_str());
    if (under_wine()) {
        EXPECT_EQ(rc, 0) << zerrno_get();
        EXPECT_TRUE(exists("held"));
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(zerrno_get(), ERROR_ACCESS_DENIED);
    }
    // Closing the last handle completes the deletion, so on both systems the name is gone
    // afterwards.
    CloseHandle(h);
    EXPECT_FALSE(exists("held"));
}

TEST_F(PosixTest, DirectoryStream)
{
    put("f", "1");
    ASSERT_EQ(z_mkdir(p("sub").c_str(), 0), 0);

    // A path that exists but is no directory gives the layer's own code, while a missing one
    // passes on the Windows code.
    EXPECT_EQ(z_opendir(p("f").c_str()), nullptr);
    EXPECT_EQ(zerrno_get(), Z_ENOTDIR);
    EXPECT_EQ(z_opendir(""), nullptr);
    EXPECT_EQ(zerrno_get(), Z_ENOENT);
    EXPECT_EQ(z_opendir(p("none").c_str()), nullptr);
    EXPECT_EQ(zerrno_get(), ERROR_FILE_NOT_FOUND);

    // A trailing slash must not change the listing.
    for (std::string dir : {root, root + "/"}) {
        z_dir *d = z_opendir(dir.c_str());
        ASSERT_TRUE(d);
        std::map<std::string, int> seen;
        z_dirent *e;
        while ((e = z_readdir(d))) {
            EXPECT_EQ(e->d_namlen, (int)strlen(e->d_name));
            seen[e->d_name] = e->d_type;
        }
        // A null entry can mean the end or a failure, and the error slot tells them apart: 0 is
        // the end. Reading on past the end gives the same answer.
        EXPECT_EQ(zerrno_get(), 0);
        EXPECT_EQ(z_readdir(d), nullptr);
        EXPECT_EQ(zerrno_get(), 0);
        EXPECT_EQ(z_closedir(d), 0);
        // Comparing maps leaves the order of the listing open, which the file system decides.
        std::map<std::string, int> want = {
            {".", Z_DT_DIR}, {"..", Z_DT_DIR}, {"f", Z_DT_REG},
            {"sub", Z_DT_DIR}};
        EXPECT_EQ(seen, want) << dir;
    }

    z_dir *d = z_opendir(root.c_str());
    ASSERT_TRUE(d);
    // Closing a stream before its first z_readdir() reports -1 with Z_EBADF. The loop above gets 0
    // because it has read its streams.
    EXPECT_EQ(z_closedir(d), -1);
    EXPECT_EQ(zerrno_get(), Z_EBADF);
}

TEST_F(PosixTest, NonBmpNameLosesLeadByte)
{
    // U+1F600 arrives as the three continuation bytes of its sequence.
    put("a\xf0\x9f\x98\x80", "1");
    EXPECT_TRUE(exists("a\xf0\x9f\x98\x80"));
    z_dir *d = z_opendir(root.c_str());
    ASSERT_TRUE(d);
    std::set<std::string> names;
    while (z_dirent *e = z_readdir(d))
        names.insert(e->d_name);
    z_closedir(d);
    // The name does not survive the round trip. The file is stored with U+009F, U+0098 and U+0080,
    // and each of these comes back as two bytes, such as C2 9F. exists() still finds it because it
    // converts the same way.
    EXPECT_TRUE(names.count("a\xc2\x9f\xc2\x98\xc2\x80"));
}

TEST(PosixNames, BaseAndDirName)
{
    // Repeated and trailing slashes are ignored, and a path of slashes alone is "/" for both
    // functions. An empty or null path gives ".". A backslash is an ordinary character here.
    struct { const char *path, *base, *dir; } cases[] = {
        {"a/b/", "b", "a"},
        {"a/b", "b", "a"},
        {"a//b//", "b", "a"},
        {"/a", "a", "/"},
        {"a", "a", "."},
        {"/", "/", "/"},
        {"///", "/", "/"},
        {"", ".", "."},
        {NULL, ".", "."},
        {"c:/x/y.txt", "y.txt", "c:/x"},
        {"a\\b", "a\\b", "."},
    };
    for (auto &c : cases) {
        const char *what = c.path ? c.path : "(null)";
        EXPECT_STREQ(z_basename(c.path), c.base) << what;
        EXPECT_STREQ(z_dirname(c.path), c.dir) << what;
    }
    // The two results live in separate buffers.
    const char *b = z_basename("x/y");
    const char *d = z_dirname("x/y");
    EXPECT_STREQ(b, "y");
    EXPECT_STREQ(d, "x");

    std::string name(300, 'n');
    zerrno_set(0);
    EXPECT_EQ(z_basename(name.c_str()), nullptr);
    EXPECT_EQ(zerrno_get(), Z_ENAMETOOLONG);
    // The length limit applies to the result, not the input: a long name without a slash still has
    // "." as its directory, and a long directory does not trouble z_basename().
    EXPECT_STREQ(z_dirname(name.c_str()), ".");
    std::string dir = name + "/x";
    EXPECT_STREQ(z_basename(dir.c_str()), "x");
    EXPECT_EQ(z_dirname(dir.c_str()), nullptr);
    EXPECT_EQ(zerrno_get(), Z_ENAMETOOLONG);
    // 259 characters and the terminator exactly fill the 260-byte buffer; one more character
    // fails.
    std::string fits(259, 'n');
    EXPECT_STREQ(z_basename(fits.c_str()), fits.c_str());
    EXPECT_EQ(z_basename((fits + "n").c_str()), nullptr);
}

// One callback call, with the path copied so that it outlives the walk. record() appends these to
// walked in the order of the calls, so tests clear walked before a walk they inspect.
struct walk_entry {
    std::string path;
    int type, level, base;
};
std::vector<walk_entry> walked;
// Number of entries after which record() stops the walk. -1 never equals the count, so the walk
// runs to its end.
int stop_at = -1;

int record(const char *path, const z_stat_t *st, int type, z_ftw_pos *pos)
{
    walked.push_back({path, type, pos->level, pos->base});
    if ((int)walked.size() == stop_at)
        return 7;
    return 0;
}

TEST_F(PosixTest, TreeWalk)
{
    // root/{a/{x, y, b/{p, q, c/{z}}}, e/, f}
    for (const char *d : {"a", "a/b", "a/b/c", "e"})
        ASSERT_EQ(z_mkdir(p(d).c_str(), 0), 0);
    for (const char *f : {"a/x", "a/y", "a/b/p", "a/b/q", "a/b/c/z", "f"})
        put(f, "1");
    // Keys are paths relative to root, so "" is the starting directory itself.
    std::map<std::string, int> want = {
        {"", Z_FTW_D}, {"/a", Z_FTW_D}, {"/a/x", Z_FTW_F}, {"/a/y", Z_FTW_F},
        {"/a/b", Z_FTW_D}, {"/a/b/p", Z_FTW_F}, {"/a/b/q", Z_FTW_F},
        {"/a/b/c", Z_FTW_D}, {"/a/b/c/z", Z_FTW_F}, {"/e", Z_FTW_D},
        {"/f", Z_FTW_F},
    };
    for (int depth : {0, (int)Z_FTW_DEPTH}) {
        for (int phys : {0, (int)Z_FTW_PHYS}) {
            // Directories nest four deep here (root, a, a/b, a/b/c), so limits of 1 and 2 are
            // below the depth. The walk must still report the same entries.
            for (int max_open : {1, 2, 10}) {
                walked.clear();
                // The trailing slashes must not appear in reported paths, or the relative names
                // below would not match.
                std::string start = root + "//";
                ASSERT_EQ(z_nftw(start.c_str(), record, max_open, depth | phys), 0);
                std::map<std::string, int> got;
                std::map<std::string, size_t> at;
                for (size_t i = 0; i < walked.size(); i++) {
                    auto &w = walked[i];
                    std::string rel = w.path.substr(root.size());
                    // Depth-first walks report directories as Z_FTW_DP. Folding that into Z_FTW_D
                    // lets one table serve both orders; the exact type is checked separately
                    // below.
                    int type = w.type == Z_FTW_DP ? Z_FTW_D : w.type;
                    EXPECT_EQ(got.count(rel), 0u) << "twice: " << rel;
                    got[rel] = type;
                    at[rel] = i;
                    if (type == Z_FTW_D) {
                        EXPECT_EQ(w.type, depth ? Z_FTW_DP : Z_FTW_D);
                    }
                    // The level equals the slashes in the relative path: "" is 0, "/a" is 1 and
                    // "/a/b/p" is 3.
                    EXPECT_EQ(w.level, (int)std::count(rel.begin(), rel.end(), '/'));
                    EXPECT_EQ(w.path.substr(w.base), std::string(z_basename(w.path.c_str())));
                }
                EXPECT_EQ(got, want) << depth << phys << max_open;
                // Every entry comes after its directory, or before it in
                // depth-first order.
                for (auto &kv : at) {
                    if (kv.first.empty())
                        continue;
                    // For "/a" the last slash is at 0, so the parent is "", the key of the
                    // starting directory.
                    std::string parent = kv.first.substr(0, kv.first.rfind('/'));
                    if (depth) {
                        EXPECT_LT(kv.second, at[parent]) << kv.first;
                    } else {
                        EXPECT_GT(kv.second, at[parent]) << kv.first;
                    }
                }
            }
        }
    }

    walked.clear();
    // record() returns 7 at the third entry. z_nftw() must stop there and hand back that value
    // unchanged.
    stop_at = 3;
    EXPECT_EQ(z_nftw(root.c_str(), record, 1, 0), 7);
    EXPECT_EQ(walked.size(), 3u);
    stop_at = -1;

    walked.clear();
    ASSERT_EQ(z_nftw(p("f").c_str(), record, 1, 0), 0);
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_EQ(walked[0].type, Z_FTW_F);
    // The base name starts after root and one slash.
    EXPECT_EQ(walked[0].base, (int)root.size() + 1);

    EXPECT_EQ(z_nftw(root.c_str(), record, 1, Z_FTW_CHDIR), -1);
    EXPECT_EQ(zerrno_get(), Z_ENOSYS);
    EXPECT_EQ(z_nftw("", record, 1, 0), -1);
    EXPECT_EQ(zerrno_get(), Z_ENOENT);
    walked.clear();
    EXPECT_EQ(z_nftw(p("none").c_str(), record, 1, 0), -1);
    EXPECT_EQ(zerrno_get(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(walked.empty());
}

TEST(PosixEnv, GetAndSet)
{
    EXPECT_EQ(z_setenv("Z_POSIX_TEST_VAR", "v1", 1), 0);
    EXPECT_STREQ(z_getenv("z_posix_test_var"), "v1");
    // Names match regardless of case, and with overwrite 0 the existing value stays.
    EXPECT_EQ(z_setenv("Z_Posix_Test_Var", "v2", 0), 1);
    EXPECT_STREQ(z_getenv("Z_POSIX_TEST_VAR"), "v1");
    EXPECT_EQ(z_setenv("Z_POSIX_TEST_VAR", "\xc3\xa9", 1), 0);
    EXPECT_STREQ(z_getenv("Z_POSIX_TEST_VAR"), "\xc3\xa9");
    wchar_t buf[8];
    // The returned length leaves out the terminator. A length of 1 shows that the two UTF-8 bytes
    // were stored as one UTF-16 unit.
    EXPECT_EQ(GetEnvironmentVariableW(L"Z_POSIX_TEST_VAR", buf, 8), 1u);
    EXPECT_EQ(buf[0], 0xe9);
    // The runtime's own copy follows.
    EXPECT_STREQ(_wgetenv(L"Z_POSIX_TEST_VAR"), L"\u00e9");
    // An empty value is still a set variable: z_getenv() gives "" here and null for an unset name.
    EXPECT_EQ(z_setenv("Z_POSIX_TEST_VAR", "", 1), 0);
    EXPECT_STREQ(z_getenv("Z_POSIX_TEST_VAR"), "");
    // "=" separates name from value in the environment, so a name cannot contain it.
    EXPECT_EQ(z_setenv("A=B", "x", 1), -1);
    EXPECT_EQ(zerrno_get(), Z_EINVAL);
    EXPECT_EQ(z_setenv("", "x", 1), -1);
    // A prefix of a name is not the name.
    EXPECT_EQ(z_getenv("Z_POSIX_TEST_VA"), nullptr);
    EXPECT_EQ(z_getenv("Z_POSIX_TEST_VAR_NOT_SET"), nullptr);
    // Earlier results survive a few later calls.
    z_setenv("Z_POSIX_TEST_VAR", "v3", 1);
    const char *a = z_getenv("Z_POSIX_TEST_VAR");
    z_getenv("PATH");
    z_getenv("Z_POSIX_TEST_VAR_NOT_SET");
    EXPECT_STREQ(a, "v3");
}

// A directory that may not be listed is reported and passed over; any other
// failure to list one ends the walk with its code, whatever its number.
TEST_F(PosixTest, TreeWalkTellsRefusedListingsFromFailedOnes)
{
    ASSERT_EQ(z_mkdir(p("a").c_str(), 0), 0);
    ASSERT_EQ(z_mkdir(p("b").c_str(), 0), 0);
    // Static, so that the lambda can read it without a capture; only a captureless lambda converts
    // to the plain function pointer of the hook.
    static DWORD fail_with;
    z_find_first_fn = [](const wchar_t *pattern, void *data) -> void * {
        size_t n = wcslen(pattern);
        // "<root>/a" and the listing's "\\*"
        if (n > 4 && !wcscmp(pattern + n - 3, L"a\\*") &&
            (pattern[n - 4] == L'/' || pattern[n - 4] == L'\\')) {
            // The code must be set just before returning, since the caller takes the reason for
            // the failure from the thread's last error.
            SetLastError(fail_with);
            return INVALID_HANDLE_VALUE;
        }
        return FindFirstFileW(pattern, (WIN32_FIND_DATAW *)data);
    };
    // ERROR_INVALID_DATA is 13 and ERROR_HANDLE_EOF is 38, the same bare numbers that Z_EACCES and
    // Z_ENAMETOOLONG are built from. Mixing up the two number ranges would treat the first as a
    // refused listing.
    const struct {
        DWORD code;
        int rc;
        int a_type; // how "a" is reported; -1 not at all
    } cases[] = {
        {ERROR_ACCESS_DENIED, 0, Z_FTW_DNR},
        {ERROR_INVALID_DATA, -1, -1},
        {ERROR_SHARING_VIOLATION, -1, -1},
        {ERROR_HANDLE_EOF, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        fail_with = c.code;
        walked.clear();
        zerrno_set(0);
        EXPECT_EQ(z_nftw(root.c_str(), record, 4, 0), c.rc);
        if (c.rc) {
            EXPECT_EQ(zerrno_get(), (int)c.code);
        }
        // When the listing fails for good, "a" must not have been reported at all, so its type
        // stays -1.
        int a_type = -1;
        for (const walk_entry &w : walked) {
            if (w.path == p("a"))
                a_type = w.type;
        }
        EXPECT_EQ(a_type, c.a_type);
    }
    // The hook is global, so it goes back to the system's function for later tests. No ASSERT
    // stands between setting and clearing it, as that could skip this line.
    z_find_first_fn = nullptr;
}

TEST_F(PosixTest, TtyOrPipe)
{
    put("a", "1");
    int fd = z_open(p("a").c_str(), Z_O_RDONLY | Z_O_BINARY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(z_isatty_or_pipe(fd));
    EXPECT_NE(z_fd_handle(fd), INVALID_HANDLE_VALUE);
    z_close(fd);

    // NUL is a character device, and the runtime's terminal test accepts any of those, so it
    // counts as a terminal here.
    fd = z_open("NUL", Z_O_WRONLY | Z_O_BINARY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(z_isatty_or_pipe(fd));
    z_close(fd);

    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, NULL, 0));
    // The descriptor takes ownership of the read handle, so _close() closes both. Only the write
    // end needs its own CloseHandle().
    fd = _open_osfhandle((intptr_t)r, _O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(z_isatty_or_pipe(fd));
    _close(fd);
    CloseHandle(w);
    EXPECT_FALSE(z_isatty_or_pipe(-1));
}

} // namespace
