// Copyright Vimo. Tests of the file-system helpers, on real files in a fresh
// directory under the prefix's temporary directory.
#include "tests/testdata.h"
#include "util/file.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <string.h>

#include <string>
#include <vector>

#include "util/posix.h"
#include "util/zerr.h"

namespace {

// Base of every test directory; TEMP points at "<root>/tmp", which does not
// exist yet when the first test asks for the temporary directory.
std::string root;

// Narrows each unit with a cast, which is enough for the ASCII paths expected here.
std::string slashed(const wchar_t *w)
{
    std::string s;
    for (; *w; w++)
        s += *w == L'\\' ? '/' : (char)*w;
    return s;
}

// Prepares the environment before the first test runs. The process id in the directory name keeps
// runs at the same time apart.
class RootEnvironment : public testing::Environment {
  public:
    void SetUp() override
    {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        root = slashed(tmp) + "vimo_file_test_" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(root.c_str(), NULL);
        // The backslash matters: tmpdir_get keeps the spelling of TEMP, and the first test
        // compares the whole string.
        std::string temp = root + "\\tmp";
        // Set twice because the CRT keeps its own copy of the environment, which
        // SetEnvironmentVariableA does not update.
        SetEnvironmentVariableA("TEMP", temp.c_str());
        _putenv_s("TEMP", temp.c_str());
    }
};
// Registered while globals are initialized, before the tests are run. The framework owns the
// object and deletes it.
testing::Environment *const root_env = testing::AddGlobalTestEnvironment(new RootEnvironment);

// The lines logged on "util/file" while a test runs.
std::vector<test_line> &lines = test_lines;
// Passed by address as the sink's argument, the same pointer when it is added in SetUp and when it
// is removed in TearDown.
const test_modules file_module = {ZM_UTIL_FILE};

bool starts(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Uses Win32 directly, so the functions under test do not prepare their own input. A failed
// ASSERT_NE here leaves just this helper; the test goes on with the failure recorded.
void make_file(const std::string &path, const std::string &data)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD n;
    WriteFile(h, data.data(), (DWORD)data.size(), &n, NULL);
    CloseHandle(h);
}

// A file that cannot be opened gives "<missing>", so it cannot be taken for an empty one in a
// comparison.
std::string slurp(const std::string &path)
{
    std::string out;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
        OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return "<missing>";
    char buf[4096];
    DWORD n;
    while (ReadFile(h, buf, sizeof(buf), &n, NULL) && n)
        out.append(buf, n);
    CloseHandle(h);
    return out;
}

bool is_dir(const std::string &path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Asks Win32 rather than file_exists, which is itself under test.
bool exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A fresh directory per test and the log lines of the file modules, at the
// default thresholds unless a test lowers them.
class FileTest : public testing::Test {
  protected:
    // The directory takes the name of the test, such as "<root>/MkdirP", so tests do not see one
    // another's files. The captured lines are shared between tests and have to be cleared.
    void SetUp() override
    {
        dir = root + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        CreateDirectoryA(dir.c_str(), NULL);
        lines.clear();
        zerr_sink_add(10, 7, test_capture_modules, (void *)&file_module);
    }
    void TearDown() override
    {
        // Pairs with the add in SetUp, so that the capture ends with its test.
        zerr_sink_del(test_capture_modules, (void *)&file_module);
    }
    std::string path(const char *name) { return dir + "/" + name; }
    test_thresholds_saved thresholds;
    std::string dir;
};

// Runs first: nothing has asked for the temporary directory yet.
TEST_F(FileTest, TmpDirFromTempCreatedOnce)
{
    std::string want = root + "\\tmp";
    ASSERT_FALSE(exists(want));
    const char *t = tmpdir_get();
    EXPECT_EQ(std::string(t), want);
    EXPECT_TRUE(is_dir(want));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, "creating temp directory " + want);
    EXPECT_EQ(lines[0].flags & L_MASK, L_WARN);
    // Compares pointers, not text: the second call has to return the cached string. The line count
    // after it shows that the directory was not created again.
    EXPECT_EQ(tmpdir_get(), t);
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(FileTest, FopenFailureLevels)
{
    // A plain "r" logs its failure at L_DEBUG, which the default threshold holds back.
    zerr_thresholds[ZM_INDEX(ZM_UTIL_FILE)] = L_DEBUG;
    std::string missing = path("missing");
    struct { const char *mode; int level; } cases[] = {
        {"r", L_DEBUG}, {"rbe", L_DEBUG}, {"rW", L_WARN}, {"rE", L_ERR},
        {"rWE", L_ERR}, {"rEW", L_ERR}, {"rtN", L_DEBUG},
    };
    // The table holds W and E in both orders, which must give the same level, and "rtN", whose
    // extra letters must not change it.
    for (auto &c : cases) {
        lines.clear();
        EXPECT_EQ(file_fopen(missing.c_str(), c.mode), nullptr) << c.mode;
        EXPECT_EQ(zerrno_get(), ERROR_FILE_NOT_FOUND) << c.mode;
        // An assertion rather than an expectation, because the next lines index the vector.
        ASSERT_EQ(lines.size(), 1u) << c.mode;
        EXPECT_TRUE(starts(lines[0].msg, "could not open " + missing + ": ")) << lines[0].msg;
        EXPECT_EQ(lines[0].flags & L_MASK, c.level) << c.mode;
        EXPECT_FALSE(lines[0].flags & L_FATAL) << c.mode;
    }
}

bool fatal_ran;
// Takes the place of the fatal handler and returns, so the test can go on to check the null result
// and the log line.
void fatal_record(void) { fatal_ran = true; }

TEST_F(FileTest, FopenFatalWinsOverOtherLetters)
{
    zerr_fatal_fn old = zerr_fatal_handler_get();
    zerr_fatal_handler_set(fatal_record);
    EXPECT_EQ(file_fopen(path("missing").c_str(), "rEWX"), nullptr);
    // Put back before the checks, so that a failing assertion cannot leave the replacement
    // installed for later tests.
    zerr_fatal_handler_set(old);
    EXPECT_TRUE(fatal_ran);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].flags & L_MASK, L_CRIT);
    EXPECT_TRUE(lines[0].flags & L_FATAL);
}

TEST_F(FileTest, FopenStandardStreamsAndLetters)
{
    // These are the process's own streams, so the test does not close them.
    EXPECT_EQ(file_fopen(NULL, "w"), stdout);
    EXPECT_EQ(file_fopen("", "ab"), stdout);
    EXPECT_EQ(file_fopen(NULL, "r"), stdin);
    EXPECT_EQ(file_fopen("", "rb"), stdin);

    // "e" makes the descriptor's handle non-inheritable; "t" is dropped and
    // the stream stays binary.
    std::string p = path("f.txt");
    for (const char *mode : {"wte", "wt"}) {
        FILE *f = file_fopen(p.c_str(), mode);
        ASSERT_NE(f, nullptr);
        DWORD info = 0;
        GetHandleInformation((HANDLE)_get_osfhandle(_fileno(f)), &info);
        // The flag has to be set exactly when the mode has no "e": the handle from "wt" can be
        // inherited, the one from "wte" cannot.
        EXPECT_EQ(!!(info & HANDLE_FLAG_INHERIT), !strchr(mode, 'e')) << mode;
        fputs("a\nb\n", f);
        fclose(f);
        // slurp returns raw bytes, so a stream in text mode would show up as "a\r\nb\r\n".
        EXPECT_EQ(slurp(p), "a\nb\n") << mode;
    }
}

TEST_F(FileTest, ReadAllMissingAndEmpty)
{
    char *buf = (char *)malloc(10); // freed by the call
    int64_t len = 99;
    EXPECT_STREQ(file_read_all(&buf, path("missing").c_str(), NULL, &len), "");
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(len, 0);
    // buf still holds the empty string from the call before, which this call frees and replaces
    // with null.
    EXPECT_EQ(file_read_all(&buf, path("missing").c_str(), "rbeN", &len), nullptr);
    EXPECT_EQ(buf, nullptr);
    // Without E, W or X a missing file is logged at L_DEBUG, below what is captured by default.
    EXPECT_TRUE(lines.empty());

    make_file(path("empty"), "");
    // An empty file gives the same results as a missing one: an empty string, or null with "N".
    EXPECT_STREQ(file_read_all(&buf, path("empty").c_str(), "rb", &len), "");
    EXPECT_EQ(file_read_all(&buf, path("empty").c_str(), "rbN", &len), nullptr);
    free(buf);
}

TEST_F(FileTest, ReadAllSizes)
{
    // 64 bytes fit the first block exactly and the end is still seen; with
    // "D" the reads double from 65 bytes up.
    for (size_t size : {1u, 63u, 64u, 65u, 129u, 100000u}) {
        std::string data;
        for (size_t i = 0; i < size; i++)
            data += (char)('a' + i % 26);
        data[size / 2] = 0; // binary content survives
        make_file(path("f"), data);
        // With "rb" the first request is larger than the file, and one short read ends it. With
        // "rbD" a 65-byte file fills the first request exactly, so a second read of 0 bytes finds
        // the end, and 129 bytes arrive as 65 and 64.
        for (const char *mode : {"rb", "rbD"}) {
            char *buf = NULL;
            int64_t len = -1;
            file_read_all(&buf, path("f").c_str(), mode, &len);
            ASSERT_NE(buf, nullptr);
            EXPECT_EQ(len, (int64_t)size) << size << mode;
            // Built with an explicit length, because the NUL in the middle would cut a C string
            // short.
            EXPECT_EQ(std::string(buf, (size_t)len), data) << size << mode;
            EXPECT_EQ(buf[len], 0);
            free(buf);
        }
    }
}

TEST_F(FileTest, ReadAllTooBig)
{
    std::string p = path("big");
    HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    // One byte over the 1 GiB limit. SetEndOfFile sets the length, so the test does not write that
    // much data itself.
    size.QuadPart = 1073741825;
    SetFilePointerEx(h, size, NULL, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(h));
    CloseHandle(h);
    char *buf = NULL;
    int64_t len = -1;
    // The refusal comes from the size query, before a buffer is allocated or a byte is read.
    EXPECT_STREQ(file_read_all(&buf, p.c_str(), "rbE", &len), "");
    EXPECT_EQ(zerrno_get(), Z_EFBIG);
    EXPECT_EQ(len, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, "file " + p + " too big: 1073741825 bytes");
    EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);
    free(buf);
    // Removed at once so that a file of this size does not outlive the test.
    DeleteFileA(p.c_str());
}

TEST_F(FileTest, WriteAll)
{
    std::string p = path("w");
    EXPECT_EQ(file_write_all(p.c_str(), "hello", -1, NULL), 0);
    EXPECT_EQ(slurp(p), "hello");
    // The explicit length carries the NUL; with -1 just "a" would be written. The result also
    // shows that "wb" cut off the longer "hello".
    EXPECT_EQ(file_write_all(p.c_str(), "a\0b", 3, "wb"), 0);
    EXPECT_EQ(slurp(p), std::string("a\0b", 3));
    EXPECT_EQ(file_write_all(p.c_str(), "+", -1, "ab"), 0);
    EXPECT_EQ(slurp(p), std::string("a\0b+", 4));

    // The open fails because the parent directory is missing. file_fopen logs that, and
    // file_write_all adds no line of its own, so there is one line, at the level of the "E" in the
    // default mode.
    EXPECT_EQ(file_write_all(path("no/such/dir").c_str(), "x", 1, NULL), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts(lines[0].msg, "could not open " + path("no/such/dir")));
    EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);
}

TEST_F(FileTest, WriteAllNamesAFailedFlush)
{
    // Wine's drive Z: is the Unix root, whose /dev/full takes no byte: the
    // stream buffers the short text, and writing it out fails as on a full
    // disk. Windows has no such device.
    HANDLE full = CreateFileW(L"Z:\\dev\\full", GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (full == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "no Z:\\dev\\full (a device that takes no byte) on this system";
    // The handle just probes for the device; file_write_all opens it again by itself.
    CloseHandle(full);
    EXPECT_EQ(file_write_all("Z:/dev/full", "hello", -1, "wbE"), -1);
    ASSERT_EQ(lines.size(), 1u);
    // 112 is the Windows code ERROR_DISK_FULL, and 5 is the length that -1 was resolved to.
    EXPECT_TRUE(starts(lines[0].msg, "failed fflush(Z:/dev/full, sz 5): 112 ")) << lines[0].msg;
    EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);
}

TEST_F(FileTest, ReadTail)
{
    // A 5000-byte file read through a 4096-byte buffer: the last 4095 bytes
    // arrive, and the partial line before the first newline is dropped only
    // when that newline lies within the first 1024 of them.
    struct { size_t file_size; int nl_at; size_t size, limit, want_start; } cases[] = {
        {5000, 100, 4096, 1024, 101},
        {5000, 1023, 4096, 1024, 1024},
        {5000, 1024, 4096, 1024, 0},
        {5000, 2000, 4096, 1024, 0},
        {5000, -1, 4096, 1024, 0},
        {100, 10, 4096, 1024, 0},  // all of it fits: nothing dropped
        {30, 3, 20, 10, 4},        // 19 bytes read, 15 after the newline
        {30, 9, 20, 10, 0},        // 10 after the newline with the NUL: kept
    };
    for (auto &c : cases) {
        std::string data(c.file_size, 'x');
        // Repeats the arithmetic of file_read_tail: 5000 bytes with a 4096-byte buffer give n 4095
        // and off 905, and 30 bytes with a 20-byte buffer give 19 and 11.
        size_t n = c.file_size < c.size - 1 ? c.file_size : c.size - 1;
        size_t off = c.file_size - n;
        // nl_at counts from the start of the tail, not of the file; -1 leaves the text without a
        // newline.
        if (c.nl_at >= 0)
            data[off + c.nl_at] = '\n';
        make_file(path("tail"), data);
        // Filled with "?" so that a missing NUL shows up as extra characters in the comparison
        // below.
        std::vector<char> buf(c.size, '?');
        size_t len = 0;
        ASSERT_EQ(file_read_tail(path("tail").c_str(), buf.data(), c.size, c.limit, &len), 0);
        // In the first case the newline is at 100 and the text starts at 101, which leaves 4095 -
        // 101 = 3994 bytes.
        std::string want = data.substr(off + c.want_start);
        EXPECT_EQ(len, want.size()) << c.nl_at;
        EXPECT_EQ(std::string(buf.data()), want) << c.nl_at;
    }
    char buf[16];
    // Passes a null len as well, which the function has to accept.
    EXPECT_EQ(file_read_tail(path("missing").c_str(), buf, sizeof(buf), 4, NULL), -1);
}

TEST_F(FileTest, WriteLinesExistsSize)
{
    std::string p = path("lines");
    FILE *f = file_fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    char a[] = "one", b[] = "two";
    char *l[] = {a, b, NULL};
    EXPECT_EQ(file_write_lines(l, f), 0);
    // A null list is reported by the return value and writes nothing, as the contents checked
    // below confirm.
    EXPECT_EQ(file_write_lines(NULL, f), 1);
    fclose(f);
    EXPECT_EQ(slurp(p), "one\ntwo\n");

    EXPECT_TRUE(file_exists(p.c_str()));
    EXPECT_TRUE(file_exists(dir.c_str()));
    EXPECT_FALSE(file_exists(path("missing").c_str()));
    // Two words of three letters and two newlines make 8, so no carriage returns were added.
    EXPECT_EQ(file_size(p.c_str()), 8);
    EXPECT_EQ(file_size(path("missing").c_str()), -1);

    uint64_t avail = 0;
    EXPECT_EQ(disk_free_space(dir.c_str(), &avail), 0);
    EXPECT_GT(avail, 0u);
}

TEST_F(FileTest, MkdirP)
{
    // Repeated and trailing slashes must come down to three directories.
    EXPECT_EQ(mkdir_p(path("a//b///c/").c_str(), 0777), 0);
    EXPECT_TRUE(is_dir(path("a/b/c")));
    // Making a tree that already exists succeeds and logs nothing.
    EXPECT_EQ(mkdir_p(path("a/b/c").c_str(), 0777), 0);
    EXPECT_TRUE(lines.empty());

    make_file(path("a/file"), "x");
    // The component "a/file" exists but is no directory, so the function stops there and never
    // gets to "d".
    EXPECT_EQ(mkdir_p(path("a/file/d").c_str(), 0777), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, path("a/file") + " is not a dir");
    EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);
    EXPECT_FALSE(exists(path("a/file/d")));
}

TEST_F(FileTest, MkdirPKeepsTheRoot)
{
    // "/x/y" is rooted: on Windows at the root of the current drive (Wine
    // takes it for a Unix path). Either way it is never made under the
    // current directory.
    std::string rooted = "/vimo_mkdir_root_" + std::to_string(GetCurrentProcessId());
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    // Moved into the test's own directory, so that a path wrongly taken as relative would turn up
    // where the test can look for it.
    ASSERT_TRUE(SetCurrentDirectoryA(path("").c_str()));
    int rc = mkdir_p((rooted + "/y").c_str(), 0777);
    DWORD attr = GetFileAttributesA((rooted + "/y").c_str());
    // The + 1 skips the leading slash and gives the name such a relative directory would have.
    bool relative = exists(path(rooted.c_str() + 1));
    // The results are collected first, and cleaning up and restoring the current directory come
    // before the checks. The inner directory goes first, because RemoveDirectoryA takes just an
    // empty one.
    RemoveDirectoryA((rooted + "/y").c_str());
    RemoveDirectoryA(rooted.c_str());
    SetCurrentDirectoryW(cwd);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(relative);
}

TEST_F(FileTest, UniqueName)
{
    CreateDirectoryA(path("dir.d").c_str(), NULL);
    // b.1.txt exists so that b.txt has to go on to number 2, and the dot in dir.d must not be
    // taken for the start of an extension.
    for (const char *f : {"x.1.del", "b.txt", "b.1.txt", "dir.d/file", "noext"})
        make_file(path(f), "");
    struct { const char *in, *out; } cases[] = {
        {"missing.txt", "missing.txt"},
        {"x.1.del", "x.1.1.del"},
        {"b.txt", "b.2.txt"},
        {"dir.d/file", "dir.d/file.1"},
        {"noext", "noext.1"},
    };
    for (auto &c : cases) {
        // A malloc'ed copy, since file_unique_name may free the string and store another. What p
        // points to afterwards is freed by the test.
        char *p = _strdup(path(c.in).c_str());
        EXPECT_EQ(file_unique_name(&p), 0);
        EXPECT_EQ(std::string(p), path(c.out));
        free(p);
    }
}

// The moved file's name within the temporary directory.
std::string tmp_path(const char *name)
{
    // Joined with a backslash as in mv_to_tmpdir, so the result can be compared with its log line.
    return std::string(tmpdir_get()) + "\\" + name;
}

TEST_F(FileTest, MvToTmpdir)
{
    // Two directories hold a file of the same base name, so the second move meets the target of
    // the first and has to take a number.
    CreateDirectoryA(path("one").c_str(), NULL);
    CreateDirectoryA(path("two").c_str(), NULL);
    make_file(path("one/same_base"), "first");
    make_file(path("two/same_base"), "second");
    std::string second = path("two/same_base");
    for (char &c : second) {
        if (c == '/')
            c = '\\'; // backslash forms are taken too
    }
    // A successful move is logged at L_INFO, so the threshold is lowered to see it.
    zerr_thresholds[ZM_INDEX(ZM_UTIL_FILE)] = L_INFO;
    EXPECT_EQ(mv_to_tmpdir(path("one/same_base").c_str(), 1), 0);
    EXPECT_EQ(mv_to_tmpdir(second.c_str(), 0), 0);
    EXPECT_FALSE(exists(path("one/same_base")));
    EXPECT_FALSE(exists(path("two/same_base")));
    EXPECT_EQ(slurp(tmp_path("same_base.del")), "first");
    EXPECT_EQ(slurp(tmp_path("same_base.1.del")), "second");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].msg, "mv_to_tmpdir: moved " + path("one/same_base") + " to " +
        tmp_path("same_base.del"));
    EXPECT_EQ(lines[0].flags & L_MASK, L_INFO);

    EXPECT_EQ(mv_to_tmpdir(path("missing").c_str(), 1), -1);
    EXPECT_EQ(mv_to_tmpdir(path("missing").c_str(), 0), 0);
    // Still the two lines of the moves: a missing file is not logged, whichever result was asked
    // for.
    EXPECT_EQ(lines.size(), 2u);
}

// A library copied into `p` and loaded: like a running program's files, it
// cannot be deleted but can be renamed within its volume.
HMODULE make_busy(const std::string &p)
{
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    std::string src = slashed(sys) + "/version.dll";
    if (!CopyFileA(src.c_str(), p.c_str(), FALSE))
        return NULL;
    // The caller has to free the module. Until then the file stays mapped, which is what makes it
    // busy.
    return LoadLibraryA(p.c_str());
}

TEST_F(FileTest, UnlinkOrMvToTmpdir)
{
    EXPECT_EQ(unlink_or_mv_to_tmpdir(path("missing").c_str()), 0);
    make_file(path("plain"), "x");
    EXPECT_EQ(unlink_or_mv_to_tmpdir(path("plain").c_str()), 0);
    EXPECT_FALSE(exists(path("plain")));
    // A file that can be deleted must not leave a copy in the temporary directory.
    EXPECT_FALSE(exists(tmp_path("plain.del")));

    // Kept loaded until after the checks; once the library is freed the file could simply be
    // unlinked, and the move would not be exercised.
    HMODULE m = make_busy(path("busy_unlink.dll"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(unlink_or_mv_to_tmpdir(path("busy_unlink.dll").c_str()), 0);
    EXPECT_FALSE(exists(path("busy_unlink.dll")));
    EXPECT_TRUE(exists(tmp_path("busy_unlink.dll.del")));
    FreeLibrary(m);
}

TEST_F(FileTest, RmdirRecursive)
{
    EXPECT_EQ(rmdir_recursive(path("missing").c_str(), 0), 0);

    ASSERT_EQ(mkdir_p(path("tree/a/b/c").c_str(), 0777), 0);
    ASSERT_EQ(mkdir_p(path("tree/empty").c_str(), 0777), 0);
    for (const char *f : {"tree/f", "tree/a/f", "tree/a/b/f", "tree/a/b/c/f"})
        make_file(path(f), f);
    EXPECT_EQ(rmdir_recursive(path("tree").c_str(), 0), 0);
    EXPECT_FALSE(exists(path("tree")));
    // An ordinary tree, empty directory included, goes without a log line.
    EXPECT_TRUE(lines.empty());
}

TEST_F(FileTest, RmdirRecursiveBusyFile)
{
    ASSERT_EQ(mkdir_p(path("tree/sub").c_str(), 0777), 0);
    make_file(path("tree/f"), "x");
    HMODULE m = make_busy(path("tree/sub/busy_rm.dll"));
    ASSERT_NE(m, nullptr);

    // Without moving aside the busy file stays, and so do its directories.
    EXPECT_EQ(rmdir_recursive(path("tree").c_str(), 0), -1);
    EXPECT_TRUE(exists(path("tree/sub/busy_rm.dll")));
    // The other file is gone, so one object that stays does not keep the rest from being removed.
    EXPECT_FALSE(exists(path("tree/f")));
    // At least one line, because the directories above the busy file cannot be removed either and
    // are logged too. The file's line comes first, since the walk reaches contents before their
    // directory.
    ASSERT_GE(lines.size(), 1u);
    EXPECT_TRUE(starts(lines[0].msg, "rmdir_recursive: failed removing file " +
        path("tree/sub/busy_rm.dll") + ": ")) << lines[0].msg;
    EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);

    lines.clear();
    // Carries on with what the first call left, while the library is still loaded.
    EXPECT_EQ(rmdir_recursive(path("tree").c_str(), 1), 0);
    EXPECT_FALSE(exists(path("tree")));
    EXPECT_TRUE(exists(tmp_path("busy_rm.dll.del")));
    // Less severe lines are allowed; one at L_ERR would mean that an object was reported as not
    // removed.
    for (auto &l : lines)
        EXPECT_GT(l.flags & L_MASK, L_ERR) << l.msg;
    FreeLibrary(m);
}

TEST_F(FileTest, RmdirRecursiveReadOnlyFileIsMovedAside)
{
    ASSERT_EQ(mkdir_p(path("tree/a/b").c_str(), 0777), 0);
    for (const char *f : {"tree/f", "tree/a/f", "tree/a/b/f", "tree/a/ro_rm.txt"})
        make_file(path(f), f);
    // DeleteFileW refuses a read-only file, so the plain deletion cannot finish the tree and the
    // walk has to take over.
    ASSERT_TRUE(SetFileAttributesA(path("tree/a/ro_rm.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(rmdir_recursive(path("tree").c_str(), 1), 0);
    EXPECT_FALSE(exists(path("tree")));
    // The read-only file can still be renamed, so it ends up here and its directory can go.
    EXPECT_TRUE(exists(tmp_path("ro_rm.txt.del")));
    for (auto &l : lines)
        EXPECT_GT(l.flags & L_MASK, L_ERR) << l.msg;
}

TEST_F(FileTest, Scandir)
{
    // Names differ in more than case: the file system folds case.
    for (const char *f : {"b.txt", "a.txt", "c.log", "Q.txt", "_x"})
        make_file(path(f), "");
    CreateDirectoryA(path("sub").c_str(), NULL);
    // A directory whose name matches "*.txt", so the cases can tell the filter by kind from the
    // filter by pattern.
    CreateDirectoryA(path("d.txt").c_str(), NULL);
    // The wanted names are in byte order, which puts "Q" (0x51) before "_" (0x5F) and both before
    // "a" (0x61).
    typedef std::vector<std::string> names;
    struct { const char *pattern, *kinds; names want; } cases[] = {
        {NULL, NULL, {"Q.txt", "_x", "a.txt", "b.txt", "c.log", "d.txt", "sub"}},
        {"*.txt", NULL, {"Q.txt", "a.txt", "b.txt", "d.txt"}},
        {"*.txt", "f", {"Q.txt", "a.txt", "b.txt"}},
        {"*.txt", "d", {"d.txt"}},
        {NULL, "d", {"d.txt", "sub"}},
        {NULL, "df", {"Q.txt", "_x", "a.txt", "b.txt", "c.log", "d.txt", "sub"}},
        {"?.log", NULL, {"c.log"}},
        {"*", "f", {"Q.txt", "_x", "a.txt", "b.txt", "c.log"}},
        {"*.none", NULL, {}},
    };
    char **out = NULL;
    for (auto &c : cases) {
        // out is passed in again each time, and the call frees the list of the case before.
        file_scandir(&out, dir.c_str(), c.pattern, c.kinds);
        names got;
        for (char **p = out; *p; p++)
            got.push_back(*p);
        EXPECT_EQ(got, c.want) << (c.pattern ? c.pattern : "null") << " "
            << (c.kinds ? c.kinds : "null");
    }
    EXPECT_TRUE(lines.empty());

    file_scandir(&out, path("missing").c_str(), NULL, NULL);
    ASSERT_NE(out, nullptr);
    // A failed listing is an empty list and not null, so callers can loop over it without a test.
    // With no strings in it, freeing the array is enough.
    EXPECT_EQ(out[0], nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts(lines[0].msg, "scandir " + path("missing") + ": "));
    EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);
    free(out);
}

TEST_F(FileTest, PathSlashes)
{
    // An array rather than a pointer to a literal, because both functions write into the string.
    char p[] = "C:\\a/b\\c";
    EXPECT_STREQ(path_to_slash(p), "C:/a/b/c");
    EXPECT_STREQ(path_to_backslash(p), "C:\\a\\b\\c");
    EXPECT_EQ(path_to_slash(NULL), nullptr);
}

} // namespace
