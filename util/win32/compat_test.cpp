// Copyright Vimo. Tests of the run-time lookups of newer system functions.
#include "util/win32/compat.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "tests/testdata.h"
#include "util/sysinfo.h"
#include "util/win32/compat_sys.h"
#include "util/zerrno.h"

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
        // Also without ntdll's comparison (only the C runtime's, which folds
        // ASCII alone).
        bool ascii;
    } cases[] = {
        {L"vimo.exe", -1, L"VIMO.EXE", -1, true, true},
        {L"vimo.exe", -1, L"vimo.ex", -1, false, true},
        {L"vimo.exe", 4, L"VIMO_svc.exe", 4, true, true},
        {L"PATH", 4, L"path=x", 4, true, true},
        {L"\u00e9t\u00e9", -1, L"\u00c9T\u00c9", -1, true, false},
        {L"a", -1, L"\u00e0", -1, false, true},
        {L"", -1, L"", -1, true, true},
    };
    // Vista and later; before Vista (ntdll's comparison); neither.
    for (int missing = 0; missing < 3; missing++) {
        SCOPED_TRACE(missing);
        test_defer restore{compat_sys_restore};
        if (missing >= 1)
            compat_sys_replace(COMPAT_CompareStringOrdinal, nullptr);
        if (missing >= 2)
            compat_sys_replace(COMPAT_RtlCompareUnicodeString, nullptr);
        for (auto &c : cases) {
            if (missing < 2 || c.ascii) {
                EXPECT_EQ(compat_name_eq(c.a, c.alen, c.b, c.blen), c.eq) << (const void *)c.a;
            }
        }
    }
}

TEST(Compat, TableSlotsHoldTheSystemsFunctionOrAStandIn)
{
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    void *real = (void *)GetProcAddress(k32, "CancelIoEx");
    ASSERT_TRUE(real);
    EXPECT_STREQ(compat_sys_name(COMPAT_CancelIoEx), "CancelIoEx");
    EXPECT_STREQ(compat_sys_dll(COMPAT_CancelIoEx), "kernel32.dll");
    EXPECT_STREQ(compat_sys_dll(COMPAT_QueryInterruptTime), "kernelbase.dll");
    EXPECT_EQ(compat_sys(COMPAT_CancelIoEx), real);
    // A DLL not yet loaded is loaded from the system directory.
    EXPECT_TRUE(compat_sys(COMPAT_WTSQueryUserToken));
    unsigned gen = compat_sys_generation();
    SetLastError(1234);
    compat_sys_replace(COMPAT_CancelIoEx, nullptr);
    EXPECT_EQ(COMPAT_SYS(CancelIoEx), nullptr);
    EXPECT_EQ(compat_sys_system(COMPAT_CancelIoEx), real);
    compat_sys_restore();
    EXPECT_EQ(compat_sys(COMPAT_CancelIoEx), real);
    EXPECT_EQ(compat_sys_generation(), gen + 2);
    EXPECT_EQ(GetLastError(), 1234u) << "a lookup leaves the error as it was";
}

TEST(Compat, OlderSystemsGetAnswersTheirOwnWay)
{
    test_defer restore{compat_sys_restore};
    os_version_t real = os_version();
    test_windows_version(5, 2);
    EXPECT_EQ(os_version().major, 5u);
    EXPECT_EQ(os_version().minor, 2u);

    // Without GetTickCount64: the 32-bit count, widened.
    compat_sys_replace(COMPAT_GetTickCount64, nullptr);
    uint32_t before = GetTickCount();
    uint64_t t = compat_tick64();
    uint32_t after = GetTickCount();
    EXPECT_LE(before, (uint32_t)t);
    EXPECT_LE((uint32_t)t, after);
    EXPECT_LE(t, compat_tick64());

    // Without the precise clock: the system-time clock.
    compat_sys_replace(COMPAT_GetSystemTimePreciseAsFileTime, nullptr);
    EXPECT_FALSE(compat_time_is_precise());
    FILETIME sys, ft;
    GetSystemTimeAsFileTime(&sys);
    compat_time_precise(&ft);
    EXPECT_LT(llabs(ft_value(ft) - ft_value(sys)), 10000000) << "within a second";

    // The pipe server's process: its id, or "not implemented" before Vista.
    HANDLE srv = CreateNamedPipeW(L"\\\\.\\pipe\\vimo_compat_test", PIPE_ACCESS_DUPLEX,
        PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
    ASSERT_NE(srv, INVALID_HANDLE_VALUE);
    test_defer close_srv{[srv] { CloseHandle(srv); }};
    uint32_t pid = 0;
    compat_sys_restore();
    EXPECT_EQ(compat_pipe_server_pid(srv, &pid), 0) << zerrno_get();
    EXPECT_EQ(pid, GetCurrentProcessId());
    compat_sys_replace(COMPAT_GetNamedPipeServerProcessId, nullptr);
    EXPECT_EQ(compat_pipe_server_pid(srv, &pid), -1);
    EXPECT_EQ(zerrno_get(), ERROR_CALL_NOT_IMPLEMENTED);

    compat_sys_restore();
    EXPECT_EQ(os_version().major, real.major) << "read again after the table changed";
    EXPECT_TRUE(compat_time_is_precise());
}

std::string narrow(const std::wstring &w)
{
    return std::string(w.begin(), w.end());
}

std::wstring module_path(const wchar_t *name)
{
    wchar_t path[MAX_PATH] = L"";
    HMODULE m = GetModuleHandleW(name);
    if (m)
        GetModuleFileNameW(m, path, MAX_PATH);
    return path;
}

TEST(Compat, WithoutRestrictedSearchSystemDllsArePreloadedByPath)
{
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::wstring dir = std::wstring(sys, n) + L"\\";
    // Vista and 7 without the update: the DLLs the program and the system's
    // libraries load by name are loaded at start from the system directory.
    {
        test_defer restore{compat_sys_restore};
        compat_sys_replace(COMPAT_SetDefaultDllDirectories, nullptr);
        compat_dll_restrict();
        EXPECT_FALSE(compat_dll_search_is_restricted());
        for (const wchar_t *dll : {L"winhttp.dll", L"userenv.dll", L"dnsapi.dll"}) {
            std::wstring path = module_path(dll);
            EXPECT_EQ(_wcsnicmp(path.c_str(), dir.c_str(), dir.size()), 0)
                << narrow(dll) << " at " << narrow(path);
        }
        // A bare name goes by full path.
        EXPECT_TRUE(compat_dll_load(L"wtsapi32.dll"));
        EXPECT_EQ(compat_dll_load(L"vimo_not_there.dll"), nullptr);
        EXPECT_EQ(zerrno_get(), ERROR_MOD_NOT_FOUND);
    }
    compat_dll_restrict();
    EXPECT_TRUE(compat_dll_search_is_restricted());
}

} // namespace
