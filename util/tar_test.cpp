// Copyright Vimo. Tests of tar extraction to disk, on archives made by GNU
// tar and on broken images made from them.
#include "util/tar.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/testdata.h"
#include "util/file.h"
#include "util/posix.h"
#include "util/str.h"

namespace {

std::string slurp(const std::string &path)
{
    char *buf = nullptr;
    int64_t len = 0;
    file_read_all(&buf, path.c_str(), "rbN", &len);
    std::string s = buf ? std::string(buf, (size_t)len) : "<missing>";
    str_free(&buf);
    return s;
}

int64_t mtime_of(const std::string &path)
{
    z_stat_t st;
    return z_stat(path.c_str(), &st) ? -1 : st.mtim.sec;
}

TEST(Tar, OctalFieldsSkipNonDigits)
{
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
    ASSERT_EQ(img.size() % 10240, 0u); // GNU tar pads with zero blocks
    std::string dir = scratch_dir();
    ASSERT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)img.size()), 0);
    EXPECT_EQ(slurp(dir + "/d/f.txt"), "hello");
    EXPECT_EQ(slurp(dir + "/top.bin"), std::string(1000, 'x'));
    EXPECT_EQ(slurp(dir + "/z.txt"), "tail");
    EXPECT_EQ(mtime_of(dir + "/d/f.txt"), 1500000000);
    EXPECT_EQ(mtime_of(dir + "/top.bin"), 1500000000);
    // a second run over the same tree gives the same result
    ASSERT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)img.size()), 0);
    EXPECT_EQ(slurp(dir + "/top.bin"), std::string(1000, 'x'));
}

// The names of the files and directories in `dir`, "" when there is none.
std::string listing(const std::string &dir)
{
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
    return !z_stat(path.c_str(), &st) && Z_S_ISDIR(st.mode);
}

TEST(Tar, BrokenImagesWriteNothing)
{
    std::string img = testdata_read("simple.tar");
    // headers: d/ at 0, d/f.txt at 512, top.bin at 1536, z.txt at 3072
    std::string bad_sum = img;
    bad_sum[512 + 148] = bad_sum[512 + 148] == '1' ? '2' : '1';
    std::string too_big = img;
    snprintf(&too_big[3072 + 124], 12, "%011o", 1u << 20);
    snprintf(&too_big[3072 + 148], 8, "%06o", tar_checksum(&too_big[3072]));
    struct { const char *what; std::string data; } cases[] = {
        {"not a multiple of 512", img.substr(0, img.size() - 100)},
        {"ends inside top.bin", img.substr(0, 1536 + 512 + 300)},
        {"ends after a header", img.substr(0, 1536 + 512)},
        {"header checksum", bad_sum},
        {"member larger than the archive", too_big},
    };
    for (auto &c : cases) {
        std::string dir = scratch_dir();
        EXPECT_EQ(tar_verify(c.data.data(), (int64_t)c.data.size()), -1) << c.what;
        EXPECT_EQ(tar_extract_all(dir.c_str(), c.data.data(), (int64_t)c.data.size()), -1)
            << c.what;
        EXPECT_EQ(listing(dir), "") << c.what;
    }
    EXPECT_EQ(tar_verify(img.data(), (int64_t)img.size()), 0);
}

TEST(Tar, NamesThatLeaveTheTargetWriteNothing)
{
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
        EXPECT_EQ(tar_extract_member(dir.c_str(), h, -1, nullptr, nullptr), -1) << c.what;
        EXPECT_EQ(listing(dir), "") << c.what;
    }
    // an output name is held to the same rule
    std::string dir = scratch_dir();
    std::string img = test_tar_member("ok.txt", "one") + std::string(1024, '\0');
    EXPECT_EQ(tar_extract_member(dir.c_str(), img.data(), -1, "../out.txt", nullptr), -1);
    EXPECT_EQ(tar_extract_member(dir.c_str(), img.data(), -1, "C:\\out.txt", nullptr), -1);
    EXPECT_EQ(listing(dir), "");
}

TEST(Tar, PlainNamesWithDotsAreExtracted)
{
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
    memset(&img[1536], 'n', 100);
    std::string dir = scratch_dir();
    EXPECT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)img.size()), -1);
    EXPECT_EQ(tar_find_member(img.data(), (int64_t)img.size(), "z.txt"), nullptr);
}

TEST(Tar, FindAndExtractOneMember)
{
    std::string img = testdata_read("simple.tar");
    const char *h = (const char *)tar_find_member(img.data(), (int64_t)img.size(), "top.bin");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h - img.data(), 1536);
    EXPECT_EQ(tar_find_member(img.data(), (int64_t)img.size(), "TOP.BIN"), nullptr);
    EXPECT_EQ(tar_find_member(img.data(), (int64_t)img.size(), "nothing"), nullptr);

    std::string dir = scratch_dir();
    int64_t used = 0;
    int64_t remaining = (int64_t)img.size() - (h - img.data());
    ASSERT_EQ(tar_extract_member(dir.c_str(), h, remaining, "copy.bin", &used), 0);
    EXPECT_EQ(used, 512 + 1024);
    EXPECT_EQ(slurp(dir + "/copy.bin"), std::string(1000, 'x'));
    EXPECT_FALSE(file_exists((dir + "/top.bin").c_str()));
    EXPECT_EQ(tar_extract_member(dir.c_str(), h, 511, nullptr, nullptr), -1);
    EXPECT_EQ(tar_extract_member(dir.c_str(), h, 600, nullptr, nullptr), -1);
    ASSERT_EQ(tar_extract_member(dir.c_str(), h, -1, nullptr, nullptr), 0);
    EXPECT_EQ(slurp(dir + "/top.bin"), std::string(1000, 'x'));

    const char *zero = img.data() + img.size() - 512;
    used = 0;
    EXPECT_EQ(tar_extract_member(dir.c_str(), zero, 512, nullptr, &used), 0);
    EXPECT_EQ(used, 512);
}

TEST(Tar, MissingResourceFails)
{
    const void *p = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(res_binary_get("app", &p, &n), -1);
}

} // namespace
