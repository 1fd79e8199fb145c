// Copyright Vimo. Tests of the run-time lookups of newer system functions.
#include "util/win32/compat.h"

#include <gtest/gtest.h>
#include <windows.h>

// The import pointer that calls of GetTickCount64 go through.
extern "C" ULONGLONG (WINAPI *__imp_GetTickCount64)(void);

namespace {

int64_t ft_value(const FILETIME &ft)
{
    return (int64_t)((uint64_t)ft.dwHighDateTime << 32 | ft.dwLowDateTime);
}

TEST(Compat, PreciseClockKeepsSubMillisecondSteps)
{
    // Wine, like Windows 8 and later, has the precise clock.
    ASSERT_TRUE(compat_time_is_precise());
    FILETIME sys;
    GetSystemTimeAsFileTime(&sys);
    FILETIME first;
    compat_time_precise(&first);
    EXPECT_LT(llabs(ft_value(first) - ft_value(sys)), 10000000) << "within a second of system time";
    // Consecutive readings differ by less than a millisecond (10000 units of
    // 100 ns) at least once: the clock is not the 1-15 ms system-time one.
    bool fine = false;
    int64_t last = ft_value(first);
    for (int i = 0; i < 100000 && !fine; i++) {
        FILETIME ft;
        compat_time_precise(&ft);
        int64_t now = ft_value(ft);
        ASSERT_GE(now, last);
        fine = now != last && (now - last) % 10000;
        last = now;
    }
    EXPECT_TRUE(fine);
}

TEST(Compat, ThreadsLibraryTickGoesThroughTheLookup)
{
    // GetTickCount64 calls (the threads library makes them) use the import
    // pointer defined by the lookup module, which answers with the system's.
    typedef ULONGLONG (WINAPI *tick64_fn)(void);
    tick64_fn real = (tick64_fn)(void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
        "GetTickCount64");
    ASSERT_TRUE(real);
    EXPECT_NE((void *)__imp_GetTickCount64, (void *)real);
    uint64_t a = real(), b = GetTickCount64(), c = compat_tick64(), d = real();
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
    EXPECT_LE(c, d);
}

TEST(Compat, NamesCompareOrdinallyIgnoringCase)
{
    struct {
        const wchar_t *a;
        int alen;
        const wchar_t *b;
        int blen;
        bool eq;
    } cases[] = {
        {L"vimo.exe", -1, L"VIMO.EXE", -1, true},
        {L"vimo.exe", -1, L"vimo.ex", -1, false},
        {L"vimo.exe", 4, L"VIMO_svc.exe", 4, true},
        {L"PATH", 4, L"path=x", 4, true},
        {L"\u00e9t\u00e9", -1, L"\u00c9T\u00c9", -1, true},
        {L"a", -1, L"\u00e0", -1, false},
        {L"", -1, L"", -1, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(compat_name_eq(c.a, c.alen, c.b, c.blen), c.eq) << (const void *)c.a;
}

} // namespace
