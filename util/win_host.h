// Copyright Vimo. <windows.h> for the runtime's parsers, logging and the
// in-memory file system. On Windows it is the system header and nothing else;
// built for the Linux host (the fuzz targets under tests/fuzz), it declares
// the few types and calls those modules use, answered by the host's C
// library: no debugger, no system message texts, the host's clock, critical
// sections as recursive mutexes.
#pragma once
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef uint16_t WORD;
typedef void *HMODULE;
typedef void *HANDLE;

struct _FILETIME {
    DWORD dwLowDateTime, dwHighDateTime;
};
typedef struct _FILETIME FILETIME;
struct SYSTEMTIME {
    WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

enum {
    ERROR_SUCCESS = 0, ERROR_INVALID_DATA = 13, ERROR_WRITE_FAULT = 29,
    FORMAT_MESSAGE_IGNORE_INSERTS = 0x200, FORMAT_MESSAGE_FROM_SYSTEM = 0x1000,
    FORMAT_MESSAGE_MAX_WIDTH_MASK = 0xff,
};

inline DWORD &win_host_last_error(void)
{
    static thread_local DWORD code;
    return code;
}
inline DWORD GetLastError(void) { return win_host_last_error(); }
inline void SetLastError(DWORD code) { win_host_last_error() = code; }
inline DWORD FormatMessageW(DWORD, const void *, DWORD, DWORD, wchar_t *buf, DWORD size, void *)
{
    if (size)
        buf[0] = 0;
    return 0;
}
inline BOOL IsDebuggerPresent(void) { return 0; }
inline void DebugBreak(void) { __builtin_trap(); }
inline void __debugbreak(void) { __builtin_trap(); }
inline void OutputDebugStringA(const char *) {}
// No DLLs on the host (util/win32/compat loads them from the system directory).
inline void *compat_dll_load(const wchar_t *) { return nullptr; }
inline void *GetProcAddress(HMODULE, const char *) { return nullptr; }
inline LONG InterlockedExchange(volatile LONG *p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }

// Recursive, as a critical section is for the thread that holds it.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
};
inline void InitializeCriticalSection(CRITICAL_SECTION *cs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}
inline void DeleteCriticalSection(CRITICAL_SECTION *cs) { pthread_mutex_destroy(&cs->mutex); }
inline void EnterCriticalSection(CRITICAL_SECTION *cs) { pthread_mutex_lock(&cs->mutex); }
inline void LeaveCriticalSection(CRITICAL_SECTION *cs) { pthread_mutex_unlock(&cs->mutex); }

// 100 ns units since 1601, as Windows keeps time.
inline void GetSystemTimePreciseAsFileTime(FILETIME *ft)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t t = ((uint64_t)ts.tv_sec + 11644473600ull) * 10000000ull + (uint64_t)ts.tv_nsec / 100;
    ft->dwLowDateTime = (DWORD)t;
    ft->dwHighDateTime = (DWORD)(t >> 32);
}
// The host always has the precise clock (util/win32/compat looks it up on
// Windows).
#define compat_time_precise GetSystemTimePreciseAsFileTime
inline BOOL FileTimeToSystemTime(const FILETIME *ft, SYSTEMTIME *st)
{
    uint64_t t = ((uint64_t)ft->dwHighDateTime << 32) | ft->dwLowDateTime;
    time_t sec = (time_t)(t / 10000000ull - 11644473600ull);
    struct tm tm;
    gmtime_r(&sec, &tm);
    *st = {(WORD)(tm.tm_year + 1900), (WORD)(tm.tm_mon + 1), (WORD)tm.tm_wday, (WORD)tm.tm_mday,
        (WORD)tm.tm_hour, (WORD)tm.tm_min, (WORD)tm.tm_sec, (WORD)(t / 10000 % 1000)};
    return 1;
}

#define _stricmp strcasecmp
#define _strnicmp strncasecmp
#define _fileno fileno
#define _isatty isatty
#define __mingw_snprintf snprintf
#endif
