// Copyright Vimo. The default files are reachable in memory after start-up.
#include "pkg/install/default_files.h"

#include <gtest/gtest.h>

#include <string>

#include "util/str.h"
#include "util/vfs.h"

TEST(DefaultFiles, MountedAtTheRoot)
{
    default_files_mount();
    char *text = nullptr;
    int64_t len = 0;
    vfs_read_all(nullptr, &text, "/default_conf.txt", &len);
    EXPECT_EQ(std::string(text).rfind("(conf\n  (ui\n    (disable_sound(1))\n", 0), 0u) << text;
    for (int n : {16, 24, 32, 48}) {
        std::string path = "/vimo_" + std::to_string(n) + ".ico";
        vfs_read_all(nullptr, &text, path.c_str(), &len);
        ASSERT_GT(len, 22) << path;
        // an icon directory with one image of n x n pixels
        EXPECT_EQ(text[2], 1) << path;
        EXPECT_EQ((unsigned char)text[6], n) << path;
    }
    str_free(&text);
}
