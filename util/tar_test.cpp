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

TEST(Tar, BrokenImagesFailAfterTheMembersBeforeThem)
{
    std::string img = testdata_read("simple.tar");
    // headers: d/ at 0, d/f.txt at 512, top.bin at 1536, z.txt at 3072
    struct { const char *what; size_t len; } cases[] = {
        {"not a multiple of 512", img.size() - 100},
        {"ends inside top.bin", 1536 + 512 + 300},
        {"ends after a header", 1536 + 512},
    };
    for (auto &c : cases) {
        std::string dir = scratch_dir();
        EXPECT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)c.len), -1) << c.what;
        EXPECT_EQ(slurp(dir + "/d/f.txt"), "hello") << c.what;
    }
    std::string dir = scratch_dir();
    EXPECT_EQ(tar_extract_all(dir.c_str(), img.data(), 1536 + 512 + 300), -1);
    EXPECT_EQ(slurp(dir + "/top.bin"), "<missing>");
}

TEST(Tar, ChecksumIsNotLookedAtByTheExtractor)
{
    std::string img = testdata_read("simple.tar");
    img[512 + 148] = img[512 + 148] == '1' ? '2' : '1';
    std::string dir = scratch_dir();
    EXPECT_EQ(tar_extract_all(dir.c_str(), img.data(), (int64_t)img.size()), 0);
    EXPECT_EQ(slurp(dir + "/d/f.txt"), "hello");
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
