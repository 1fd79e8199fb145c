// Copyright Vimo. Test helpers.
#include "tests/testdata.h"

#include <windows.h>
#include <gtest/gtest.h>

#include "util/file.h"
#include "util/str.h"

std::string testdata_read(const char *name)
{
    // Test programs live in build-dir/tests/.
    wchar_t w[MAX_PATH];
    GetModuleFileNameW(nullptr, w, MAX_PATH);
    char *exe = utf16_to_utf8(w);
    std::string dir = exe;
    free(exe);
    for (char &c : dir) {
        if (c == '\\')
            c = '/';
    }
    dir = dir.substr(0, dir.rfind('/'));
    dir = dir.substr(0, dir.rfind('/'));
    char *buf = nullptr;
    int64_t len = 0;
    file_read_all(&buf, (dir + "/testdata/" + name).c_str(), "rb", &len);
    std::string s(buf, (size_t)len);
    str_free(&buf);
    return s;
}

std::string scratch_dir(void)
{
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    std::string dir = std::string(tmpdir_get()) + "/" + t->test_suite_name() + "." + t->name();
    rmdir_recursive(dir.c_str(), 0);
    mkdir_p(dir.c_str(), 0777);
    return dir;
}
