// Copyright Vimo. Tests of tar extraction to disk, on archives made by GNU
// tar and on broken images made from them.
#include "util/tar.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "tests/testdata.h"
#include "util/file.h"
#include "util/posix.h"
#include "util/str.h"
#include "util/zerr.h"

namespace {

// Returns the file's bytes by length rather than up to a NUL, so binary content compares whole.
// When no buffer comes back the result is "<missing>", which keeps an absent file apart from an
// empty one in a failure message.
std::string slurp(const std::string &path)
{
    char *buf = nullptr;
    int64_t len = 0;
    file_read_all(&buf, path.c_str(), "rbN", &len);
    std::string s = buf ? std::string(buf, (size_t)len) : "<missing>";
    str_free(&buf);
    return s;
}

// Gives -1 when the path cannot be read, which can't be mistaken for the 1500000000 the tests
// expect.
int64_t mtime_of(const std::string &path)
{
    z_stat_t st;
    return z_stat(path.c_str(), &st) ? -1 : st.mtim.sec;
}

TEST(Tar, OctalFieldsSkipNonDigits)
{
    // Skipped characters do not move the place value. "17x5z0" is read from the right as 0*1 + 5*8
    // + 7*64 + 1*512 = 1000, which is octal 01750.
    struct { const char *field; uint64_t v; } cases[] = {
        {"00000001750\0", 1000}, {"  1750 \0\0\0\0\0", 1000}, {"\0\0\0\0", 0},
        {"17x5z0", 01750}, {"777", 0777},
    };
    for (auto &c : cases)
        EXPECT_EQ(tar_octal(c.field, (int)strlen(c.field)), c.v) << c.field;
}

TEST(Tar, ExtractAllMatchesGnuTar)
{
    std::string img = testdata_read("simple.tar");
    // 10240 is 20 blocks of 512 bytes. A size that is no multiple of it means the test data is not
    // what the rest of the test assumes, so the test stops here.
    ASSERT_EQ(img.size() % 10240, 0u); // GNU tar pads with zero blocks
    std::string dir = scratch_dir();
    ASSERT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)img.size()), 0);
    EXPECT_EQ(slurp(dir + "/d/f.txt"), "hello");
    EXPECT_EQ(slurp(dir + "/top.bin"), std::string(1000, 'x'));
    EXPECT_EQ(slurp(dir + "/z.txt"), "tail");
    // Both times come from the headers in the archive. A file left with the time of the extraction
    // would fail here.
    EXPECT_EQ(mtime_of(dir + "/d/f.txt"), 1500000000);
    EXPECT_EQ(mtime_of(dir + "/top.bin"), 1500000000);
    // a second run over the same tree gives the same result
    ASSERT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)img.size()), 0);
    EXPECT_EQ(slurp(dir + "/top.bin"), std::string(1000, 'x'));
}

// The names of the files and directories in `dir`, "" when there is none.
std::string listing(const std::string &dir)
{
    // The loop below accepts a null list as well as one that ends in a null entry. Each name is
    // followed by a blank, so a directory holding just "target" gives "target ".
    char **names = nullptr;
    file_scandir(&names, dir.c_str(), nullptr, "df");
    std::string all;
    for (char **n = names; n && *n; n++)
        all += std::string(*n) + " ";
    lines_free(&names);
    return all;
}

bool is_dir(const std::string &path)
{
    z_stat_t st;
    // The mode is read only after z_stat has returned 0, since `st` is not initialised before
    // that.
    return !z_stat(path.c_str(), &st) && Z_S_ISDIR(st.mode);
}

TEST(Tar, BrokenImagesWriteNothing)
{
    std::string img = testdata_read("simple.tar");
    // headers: d/ at 0, d/f.txt at 512, top.bin at 1536, z.txt at 3072
    std::string bad_sum = img;
    // The digit must change whatever it was, hence the choice between '1' and '2'. tar_checksum
    // counts the checksum field as blanks, so the edit alters the stored sum and leaves the
    // computed one as it was.
    bad_sum[512 + 148] = bad_sum[512 + 148] == '1' ? '2' : '1';
    std::string too_big = img;
    // 1u << 20 is octal 4000000, printed as the eleven digits 00004000000. With the closing NUL
    // that fills the 12-byte size field exactly.
    snprintf(&too_big[3072 + 124], 12, "%011o", 1u << 20);
    // The sum has to be made again after the size was changed. Otherwise the header would be
    // refused for its checksum and the size check would not be reached.
    snprintf(&too_big[3072 + 148], 8, "%06o", tar_checksum(&too_big[3072]));
    // The first image leaves 412 bytes after its last whole block. The next two leave 812 and 512
    // bytes from the header of top.bin on, where 512 + 1024 = 1536 are needed.
    struct { const char *what; std::string data; } cases[] = {
        {"not a multiple of 512", img.substr(0, img.size() - 100)},
        {"ends inside top.bin", img.substr(0, 1536 + 512 + 300)},
        {"ends after a header", img.substr(0, 1536 + 512)},
        {"header checksum", bad_sum},
        {"member larger than the archive", too_big},
    };
    for (auto &c : cases) {
        // Every case gets its own empty directory, so a file found there can only come from that
        // case.
        std::string dir = scratch_dir();
        EXPECT_EQ(tar_verify(c.data.data(), (int64_t)c.data.size()), -1) << c.what;
        EXPECT_EQ(tar_extract_all(dir.c_str(), c.data.data(), (int64_t)c.data.size()), -1)
            << c.what;
        // In several cases sound members come before the damaged one. An empty listing therefore
        // shows that the whole image is checked before the first file is written.
        EXPECT_EQ(listing(dir), "") << c.what;
    }
    // The unchanged image passes, which ties the refusals above to the edits.
    EXPECT_EQ(tar_verify(img.data(), (int64_t)img.size()), 0);
}

TEST(Tar, NamesThatLeaveTheTargetWriteNothing)
{
    // The path cases are refused by tar_name_safe. In "a/.. /x.txt" the second component is three
    // characters, all dots or blanks, and is not ".", so it fails. The links, the device and
    // "././@LongLink" have acceptable names and are refused by type in tar_member_fault.
    struct { const char *what; std::string m; } cases[] = {
        {"climbing", test_tar_member("../../../x.txt")},
        {"climbing from inside", test_tar_member("a/../../x.txt")},
        {"climbing alone", test_tar_member("..")},
        {"climbing directory", test_tar_member("../up/", "", '5')},
        {"backslash climbing", test_tar_member("..\\..\\x.txt")},
        {"backslash inside", test_tar_member("a\\..\\..\\x.txt")},
        {"mixed separators", test_tar_member("a/..\\../x.txt")},
        {"absolute", test_tar_member("/x.txt")},
        {"rooted backslash", test_tar_member("\\x.txt")},
        {"UNC", test_tar_member("\\\\host\\share\\x.txt")},
        {"drive", test_tar_member("C:/x.txt")},
        {"drive backslash", test_tar_member("c:\\x.txt")},
        {"drive relative", test_tar_member("C:x.txt")},
        {"dots Windows folds into ..", test_tar_member("a/.. /x.txt")},
        {"three dots", test_tar_member(".../x.txt")},
        {"empty", test_tar_member("")},
        {"dot", test_tar_member(".")},
        {"dot slash", test_tar_member("./", "", '5')},
        {"symbolic link", test_tar_member("ln", "", '2', "../../x.txt")},
        {"hard link", test_tar_member("hl", "", '1', "z.txt")},
        {"GNU long name", test_tar_member("././@LongLink", "../../x.txt", 'L') + test_tar_member("short")},
        {"device", test_tar_member("dev", "", '3')},
    };
    for (auto &c : cases) {
        std::string top = scratch_dir();
        // The target lies two levels below `top`, so the listings of all three directories also
        // show a file that climbed one or two levels out.
        std::string dir = top + "/in/target";
        ASSERT_EQ(mkdir_p(dir.c_str(), 0777), 0);
        // a sound member first: it must not be written either
        std::string img = test_tar_member("first.txt", "one") + c.m + std::string(1024, '\0');
        EXPECT_EQ(tar_verify(img.data(), (int64_t)img.size()), -1) << c.what;
        EXPECT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)img.size()), -1) << c.what;
        EXPECT_EQ(listing(dir), "") << c.what;
        EXPECT_EQ(listing(top + "/in"), "target ") << c.what;
        EXPECT_EQ(listing(top), "in ") << c.what;
        // one member at a time, as the updater step extracts it
        const char *h = img.data() + 512 + 512;
        // first.txt takes a header block and one data block for its 3 bytes, so the bad member
        // starts at 1024. A length of -1 turns off the bounds check in tar_member_fault, which
        // leaves the name or the type as the reason for the refusal.
        EXPECT_EQ(tar_extract_member(dir.c_str(), h, -1, nullptr, nullptr), -1) << c.what;
        EXPECT_EQ(listing(dir), "") << c.what;
    }
    // an output name is held to the same rule
    std::string dir = scratch_dir();
    std::string img = test_tar_member("ok.txt", "one") + std::string(1024, '\0');
    // The name in the archive, ok.txt, is a good one, so both failures are due to the output name:
    // one climbs, the other carries a drive.
    EXPECT_EQ(tar_extract_member(dir.c_str(), img.data(), -1, "../out.txt", nullptr), -1);
    EXPECT_EQ(tar_extract_member(dir.c_str(), img.data(), -1, "C:\\out.txt", nullptr), -1);
    EXPECT_EQ(listing(dir), "");
}

TEST(Tar, PlainNamesWithDotsAreExtracted)
{
    // These names come close to the refused ones. "..c" passes because only 2 of its 3 characters
    // are dots, "." is accepted as a component beside a real name, and a type byte of NUL counts
    // as a regular file like '0'.
    std::string img = test_tar_member("./a.txt", "a") + test_tar_member("d/./b.txt", "b") +
        test_tar_member("..c", "c") + test_tar_member("c..d", "d") + test_tar_member("e/", "", '5') +
        test_tar_member("f.txt", "f", '\0') + std::string(1024, '\0');
    ASSERT_EQ(tar_verify(img.data(), (int64_t)img.size()), 0);
    std::string dir = scratch_dir();
    ASSERT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)img.size()), 0);
    EXPECT_EQ(slurp(dir + "/a.txt"), "a");
    EXPECT_EQ(slurp(dir + "/d/b.txt"), "b");
    EXPECT_EQ(slurp(dir + "/..c"), "c");
    EXPECT_EQ(slurp(dir + "/c..d"), "d");
    EXPECT_TRUE(is_dir(dir + "/e"));
    EXPECT_EQ(slurp(dir + "/f.txt"), "f");
}

TEST(Tar, NameWithoutNulFails)
{
    std::string img = testdata_read("simple.tar");
    // Fills the name field of top.bin so that no NUL is left in its 100 bytes. Comparing it as a C
    // string would run on into the next field, so readers must look for the NUL first.
    memset(&img[1536], 'n', 100);
    std::string dir = scratch_dir();
    EXPECT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)img.size()), -1);
    // z.txt lies behind the damaged header. The search gives up there instead of skipping it.
    EXPECT_EQ(tar_find_member(img.data(), (int64_t)img.size(), "z.txt"), nullptr);
}

TEST(Tar, FindAndExtractOneMember)
{
    std::string img = testdata_read("simple.tar");
    const char *h = (const char *)tar_find_member(img.data(), (int64_t)img.size(), "top.bin");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h - img.data(), 1536);
    // Names are compared with strcmp, so case counts, unlike in file names on a usual Windows
    // volume.
    EXPECT_EQ(tar_find_member(img.data(), (int64_t)img.size(), "TOP.BIN"), nullptr);
    EXPECT_EQ(tar_find_member(img.data(), (int64_t)img.size(), "nothing"), nullptr);

    std::string dir = scratch_dir();
    int64_t used = 0;
    // The length runs from this header to the end of the image and not from the start of the
    // archive.
    int64_t remaining = (int64_t)img.size() - (h - img.data());
    ASSERT_EQ(tar_extract_member(dir.c_str(), h, remaining, "copy.bin", &used), 0);
    // The data is 1000 bytes but takes two whole blocks, so the next header is 512 + 1024 bytes
    // further on.
    EXPECT_EQ(used, 512 + 1024);
    EXPECT_EQ(slurp(dir + "/copy.bin"), std::string(1000, 'x'));
    EXPECT_FALSE(file_exists((dir + "/top.bin").c_str()));
    // 511 bytes do not hold a header. The 600 on the next line hold one, but not the 1024 bytes of
    // data behind it.
    EXPECT_EQ(tar_extract_member(dir.c_str(), h, 511, nullptr, nullptr), -1);
    EXPECT_EQ(tar_extract_member(dir.c_str(), h, 600, nullptr, nullptr), -1);
    ASSERT_EQ(tar_extract_member(dir.c_str(), h, -1, nullptr, nullptr), 0);
    EXPECT_EQ(slurp(dir + "/top.bin"), std::string(1000, 'x'));

    // The last block of the image is zero padding. It is no error: it extracts nothing and uses up
    // 512 bytes, so a caller going member by member can step over it.
    const char *zero = img.data() + img.size() - 512;
    used = 0;
    EXPECT_EQ(tar_extract_member(dir.c_str(), zero, 512, nullptr, &used), 0);
    EXPECT_EQ(used, 512);
}

// Members spread over nested directories, some of which exist before and
// some of which the archive names again after their files.
TEST(Tar, ExtractIntoNewAndExistingDirectories)
{
    std::string top = scratch_dir();
    std::string dir = top + "/new/target";
    // Only a/b exists beforehand; c, g, h, x and y/z must be made on the way. The later entry
    // "a/b/" names a directory that already holds files and must leave them alone.
    ASSERT_EQ(mkdir_p((top + "/new/target/a/b").c_str(), 0777), 0);
    std::string img = test_tar_member("a/b/c/f1", "1") + test_tar_member("a/b/c/f2", "2") +
        test_tar_member("a/b/g/f3", "3") + test_tar_member("a/h/f4", "4") +
        test_tar_member("x/f5", "5") + test_tar_member("a/b/", "", '5') +
        test_tar_member("a/b/f6", "6") + test_tar_member("y/z/", "", '5') +
        std::string(1024, '\0');
    ASSERT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)img.size()), 0);
    struct { const char *name, *data; } want[] = {
        {"a/b/c/f1", "1"}, {"a/b/c/f2", "2"}, {"a/b/g/f3", "3"}, {"a/h/f4", "4"},
        {"x/f5", "5"}, {"a/b/f6", "6"},
    };
    for (auto &w : want)
        EXPECT_EQ(slurp(dir + "/" + w.name), w.data) << w.name;
    EXPECT_TRUE(is_dir(dir + "/y/z"));
    // into a target that does not exist yet
    std::string fresh = top + "/other/deep/target";
    ASSERT_EQ(tar_extract_all(fresh.c_str(), img.data(), (int64_t)img.size()), 0);
    EXPECT_EQ(slurp(fresh + "/a/b/g/f3"), "3");

    // a file where a member needs a directory fails the extraction
    std::string clash = test_tar_member("a", "file") + test_tar_member("a/b.txt", "b") +
        std::string(1024, '\0');
    std::string cdir = scratch_dir();
    // Clearing the captured lines first makes sure that the message searched for below comes from
    // this extraction.
    test_lines.clear();
    zerr_sink_add(10, 7, test_capture, nullptr);
    EXPECT_EQ(tar_extract_all(cdir.c_str(), clash.data(), (int64_t)clash.size()), -1);
    zerr_sink_del(test_capture, nullptr);
    // Every header in this image is sound, so the clash shows only while writing. The first member
    // is already on disk by then and stays there, unlike with the broken images above.
    EXPECT_EQ(slurp(cdir + "/a"), "file");
    bool said = false;
    for (auto &l : test_lines)
        said |= l.msg == cdir + "/a is not a dir";
    EXPECT_TRUE(said);
}

// A library copied to `p` and loaded: like a running program's file it
// cannot be deleted, only renamed within its volume.
HMODULE busy_library(const std::string &p)
{
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    // One UTF-16 unit needs at most three bytes in UTF-8, hence three times MAX_PATH.
    char src[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, sys, -1, src, sizeof(src), nullptr, nullptr);
    std::string from = std::string(src) + "\\version.dll";
    // FALSE lets the copy overwrite a file left by an earlier run. The function returns null if
    // either the copy or the load fails.
    if (!CopyFileA(from.c_str(), p.c_str(), FALSE))
        return nullptr;
    return LoadLibraryA(p.c_str());
}

// Files already there are replaced: a plain one, a read-only one and a busy
// one, which is moved aside into the temporary directory.
TEST(Tar, ExtractReplacesExistingFiles)
{
    std::string dir = scratch_dir();
    ASSERT_EQ(file_write_all((dir + "/plain.txt").c_str(), "old", -1, nullptr), 0);
    ASSERT_EQ(file_write_all((dir + "/ro.txt").c_str(), "old", -1, nullptr), 0);
    // The attribute is set after the write, since a read-only file could not be written.
    SetFileAttributesW(test_wide(dir + "/ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    HMODULE busy = busy_library(dir + "/busy_extract.dll");
    ASSERT_NE(busy, nullptr);
    std::string img = test_tar_member("plain.txt", "new plain") +
        test_tar_member("ro.txt", "new ro") + test_tar_member("busy_extract.dll", "new busy") +
        std::string(1024, '\0');
    EXPECT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)img.size()), 0);
    EXPECT_EQ(slurp(dir + "/plain.txt"), "new plain");
    EXPECT_EQ(slurp(dir + "/ro.txt"), "new ro");
    EXPECT_EQ(slurp(dir + "/busy_extract.dll"), "new busy");
    for (const char *f : {"/plain.txt", "/ro.txt", "/busy_extract.dll"})
        EXPECT_EQ(mtime_of(dir + f), 1500000000) << f;
    // only the busy file went aside; the others were deleted
    std::string tmp = tmpdir_get();
    // The ".del" name in the temporary directory is the mark of a file moved aside.
    EXPECT_TRUE(file_exists((tmp + "/busy_extract.dll.del").c_str()));
    EXPECT_FALSE(file_exists((tmp + "/plain.txt.del").c_str()));
    // The library has to stay loaded until the extraction is over, or its file would not be busy.
    FreeLibrary(busy);
}

TEST(Tar, MissingResourceFails)
{
    const void *p = nullptr;
    uint32_t n = 0;
    // The name "app" is expected not to be found in the test program, and that must come back as
    // -1.
    EXPECT_EQ(res_binary_get("app", &p, &n), -1);
}

} // namespace
