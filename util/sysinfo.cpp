// Copyright Vimo. System version and build description.
#include "util/sysinfo.h"

#include <windows.h>

#include "build_config.h"
#include "util/str.h"
#include "util/win32/compat_sys.h"
#include "util/win32/proc.h"
#include "util/zerr.h"

// Feeds one chain: the version numbers become a text, the text goes into the build description,
// and the banner puts the host name after that. The numbers are read again when the table's
// generation changes, while the finished version text and build description stay as first built.
os_version_t os_version(void)
{
    static os_version_t v;
    // The table's generation the version was read at, plus one; 0: not read.
    static volatile unsigned read_at;
    unsigned gen = compat_sys_generation() + 1;
    if (read_at == gen)
        return v;
    OSVERSIONINFOEXW vi = {};
    // Windows tells the structure's form by this size; the extended one is needed for
    // wServicePackMajor.
    vi.dwOSVersionInfoSize = sizeof(vi);
    compat_GetVersionExW_fn get = COMPAT_SYS(GetVersionExW);
    if (!get || !get((OSVERSIONINFOW *)&vi)) {
        zerrno_sys();
        zexit(ZM_UTIL_WIN32, "GetVersionEx failed %m");
    }
    os_version_t now = {vi.dwMajorVersion, vi.dwMinorVersion, vi.dwBuildNumber,
        vi.dwPlatformId, vi.wServicePackMajor};
    v = now;
    // Set only after v is filled, since a match makes other calls return v at once.
    read_at = gen;
    return now;
}

const char *os_version_text(void)
{
    static char text[80];
    if (!text[0]) {
        const os_version_t v = os_version();
        int n = fmt(text, sizeof(text), "Win%d %u.%u.%u.%u", 64, v.major,
            v.minor, v.build, v.platform);
        // Appends at offset n: "Win64 6.1.7601.2" gives 16, leaving 64 bytes for " sp1".
        if (v.sp_major)
            fmt(text + n, sizeof(text) - n, " sp%u", v.sp_major);
    }
    return text;
}

const char *build_info(void)
{
    thread_local char *text;
    if (!text) {
        str_fmt(&text, "Version: %s %s %s\nTag: %s\nBuild date: %s\n"
            "Makeflags: %s\nOs version: %s\n", VIMO_VERSION, "win", "x64",
            VIMO_BUILD_TAG, VIMO_BUILD_DATE, VIMO_MAKEFLAGS, os_version_text());
    }
    return text;
}

const char *build_banner(void)
{
    thread_local char *text;
    char *host = nullptr;
    // "upx: yes" is kept for compatibility with the product's other programs.
    str_fmt(&text, "%sHostname: %s\nupx: yes", build_info(), computer_name(&host));
    // Freed only after formatting, which may still read the name from this buffer.
    str_free(&host);
    return text;
}
