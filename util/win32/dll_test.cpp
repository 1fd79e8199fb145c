// Copyright Vimo. System libraries loaded at run time: the cache by name and
// the three failure modes.
#include "util/win32/dll.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testdata.h"
#include "util/zerr.h"

namespace {

// Checks that the cache returns the same entry for the same name, and that a failed function
// lookup is silent in mode -1 but logs one error line in mode 0. The fixture routes the module's
// log lines into test_lines for the length of a test, so the assertions can count and read them.
bool starts(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

const test_modules dll_module = {ZM_UTIL_WIN32_DLL};

// The lines logged on "util/win32/dll" while the test runs.
class Dll : public testing::Test {
  protected:
    void SetUp() override
    {
        test_lines.clear();
        zerr_sink_add(10, L_DEBUG, test_capture_modules, (void *)&dll_module);
    }
    void TearDown() override { zerr_sink_del(test_capture_modules, (void *)&dll_module); }
    test_thresholds_saved thresholds;
};

TEST_F(Dll, CacheAndModes)
{
    dll_t *a = dll_load("kernel32.dll", 0);
    ASSERT_NE(a, nullptr);
    // Compared as a difference, because an earlier load in the same process would already have
    // raised the count.
    int uses = a->uses;
    EXPECT_EQ(dll_load("kernel32.dll", 0), a);
    EXPECT_EQ(a->uses, uses + 1);
    EXPECT_EQ(a->module, (void *)GetModuleHandleW(L"kernel32.dll"));
    // The name is compared as written.
    dll_t *b = dll_load("KERNEL32.dll", 0);
    // Two spellings give two cache entries, while Windows ignores case in module names and hands
    // back one module.
    EXPECT_NE(b, a);
    EXPECT_EQ(b->module, a->module);

    EXPECT_EQ(dll_func("kernel32.dll", "GetTickCount", 0),
        (void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount"));
    EXPECT_TRUE(test_lines.empty());

    EXPECT_EQ(dll_func("kernel32.dll", "vimo_no_such_func", -1), nullptr);
    EXPECT_TRUE(test_lines.empty());

    EXPECT_EQ(dll_func("kernel32.dll", "vimo_no_such_func", 0), nullptr);
    // A reference, so after the clear below it shows the lines of the next call.
    std::vector<test_line> &lines = test_lines;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts(lines[0].msg, "failed loading func kernel32.dll:vimo_no_such_func: "));
    EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);

    test_lines.clear();
    EXPECT_EQ(dll_load("vimo_no_such.dll", 0), nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts(lines[0].msg, "failed loading dll vimo_no_such.dll: "));
    EXPECT_EQ(lines[0].flags & L_MASK, L_ERR);
}

} // namespace
