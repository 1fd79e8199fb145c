// Copyright Vimo. Test helpers.
#include "tests/testdata.h"

#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "util/file.h"
#include "util/str.h"
#include "util/zerr.h"
#include "util/tar.h"
#include "util/win32/compat_sys.h"

// These helpers give test suites their fixture files, scratch folders, captured log lines and
// checks on windows, ports and the system version. Paths are built from the program's own location
// with backslashes turned into '/', so the folder functions can cut names at the last '/'. The log
// sinks collect into the global test_lines, which nothing here empties between tests. The version
// override likewise works through file-level state that its replacement function reads. Helpers
// that wait do so with a time limit and report the outcome to the caller.
std::string test_exe_dir(void)
{
    wchar_t w[MAX_PATH];
    GetModuleFileNameW(nullptr, w, MAX_PATH);
    char *exe = utf16_to_utf8(w);
    std::string dir = exe;
    free(exe);
    for (char &c : dir) {
        if (c == '\\')
            c = '/';
    }
    return dir.substr(0, dir.rfind('/'));
}

std::string testdata_read(const char *name)
{
    // Test programs live in build-dir/tests/.
    std::string dir = test_exe_dir();
    // Drops the last folder name, so build/tests becomes build and the fixture is read from
    // build/testdata/NAME.
    dir = dir.substr(0, dir.rfind('/'));
    char *buf = nullptr;
    int64_t len = 0;
    file_read_all(&buf, (dir + "/testdata/" + name).c_str(), "rb", &len);
    std::string s(buf, (size_t)len);
    str_free(&buf);
    return s;
}

// Works only while a test runs, since the folder's name comes from the current test. A second call
// in the same test gives the same path and empties it again.
std::string scratch_dir(void)
{
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    std::string dir = std::string(tmpdir_get()) + "/" + t->test_suite_name() + "." + t->name();
    // Removing comes first, so files left by an earlier run cannot reach this one.
    rmdir_recursive(dir.c_str(), 0);
    mkdir_p(dir.c_str(), 0777);
    return dir;
}

uint32_t test_handle_count(void)
{
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n)
        return n;
    // One record of the system's handle table. The field order and sizes must match what the
    // system writes, because the buffer is read directly through this type.
    struct entry {
        ULONG pid;
        BYTE type, flags;
        USHORT value;
        void *object;
        ULONG access;
    };
    typedef LONG(NTAPI * query_fn)(ULONG, void *, ULONG, ULONG *);
    query_fn query = (query_fn)(void *)GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
        "NtQuerySystemInformation");
    if (!query)
        return 0;
    std::vector<BYTE> buf(1 << 16);
    ULONG need = 0;
    LONG st;
    // The table's size is not known ahead and can change between calls, so the buffer starts at
    // 65536 bytes and doubles for as long as this status comes back.
    while ((st = query(16, buf.data(), (ULONG)buf.size(), &need)) == (LONG)0xC0000004)
        buf.resize(buf.size() * 2);
    if (st)
        return 0;
    ULONG count = *(ULONG *)buf.data();
    // The count is a ULONG, but the records hold a pointer and are aligned to one, so they start
    // at offset 8 in a 64-bit process and 4 in a 32-bit one.
    const entry *e = (const entry *)(buf.data() + sizeof(void *));
    for (ULONG i = 0; i < count; i++)
        n += e[i].pid == GetCurrentProcessId();
    return n;
}

namespace {

// Finds the key only right after '?' or '&', so asking for "id" does not match inside "uid=". The
// value runs to the next '&' or the end, with '+' read as a blank and %XX as one byte; "a+b%21"
// gives "a b!". A missing key gives "".
std::string url_param(const std::string &url, const char *key)
{
    std::string k = std::string(key) + "=";
    size_t at = url.find("?" + k);
    if (at == std::string::npos)
        at = url.find("&" + k);
    if (at == std::string::npos)
        return "";
    at += k.size() + 1;
    std::string raw = url.substr(at, url.find('&', at) - at), out;
    for (size_t i = 0; i < raw.size(); i++) {
        // A '%' with fewer than two characters after it is kept as it stands.
        if (raw[i] == '+')
            out += ' ';
        else if (raw[i] == '%' && i + 2 < raw.size())
            out += (char)std::stoi(raw.substr(i + 1, 2), nullptr, 16), i += 2;
        else
            out += raw[i];
    }
    return out;
}

} // namespace

std::string test_event_line(const std::string &msg)
{
    // compare() returns 0 on a match, so this branch takes the lines that do not begin with those
    // 12 characters.
    if (msg.compare(0, 12, "perr http://"))
        return msg;
    return "event " + url_param(msg, "id") + " " + url_param(msg, "info");
}

std::string test_read_file(const std::string &path)
{
    char *buf = nullptr;
    int64_t len = 0;
    file_read_all(&buf, path.c_str(), "rb", &len);
    std::string s(buf ? buf : "", (size_t)len);
    str_free(&buf);
    return s;
}

void *test_folder_watch(const std::string &path)
{
    std::string dir = path;
    std::replace(dir.begin(), dir.end(), '/', '\\');
    // The first round cuts the file name, later ones a folder each. For C:\a\b.txt it tries C:\a,
    // then stops, because the next backslash is at index 2 and only the bare drive would be left.
    for (size_t cut; (cut = dir.find_last_of('\\')) != std::string::npos && cut > 2;) {
        dir.resize(cut);
        // TRUE watches the whole subtree, so a watch on a higher folder still sees the missing
        // folders and the file appear.
        HANDLE n = FindFirstChangeNotificationW(test_wide(dir).c_str(), TRUE,
            FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
        if (n != INVALID_HANDLE_VALUE)
            return n;
    }
    return nullptr;
}

std::string test_read_when_renamed_here(const std::string &path)
{
    // Watched before the first try, so that a rename in between still wakes
    // the wait; opened quietly (the log may be what a test looks at).
    HANDLE watch = test_folder_watch(path);
    std::wstring w = test_wide(path);
    ULONGLONG end = GetTickCount64() + 30000;
    HANDLE f;
    while ((f = CreateFileW(w.c_str(), GENERIC_READ,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                0, nullptr)) == INVALID_HANDLE_VALUE) {
        ULONGLONG now = GetTickCount64();
        // Without a watch there is just the one try. The time is checked before the subtraction,
        // as end - now would wrap to a huge wait once the limit has passed.
        if (!watch || now >= end ||
            WaitForSingleObject(watch, (DWORD)(end - now)) != WAIT_OBJECT_0)
            break;
        // Armed again before the next open, so a change that falls between that open and the next
        // wait still ends the wait.
        FindNextChangeNotification(watch);
    }
    if (watch)
        FindCloseChangeNotification(watch);
    std::string s;
    char buf[4096];
    DWORD n = 0;
    while (f != INVALID_HANDLE_VALUE && ReadFile(f, buf, sizeof(buf), &n, nullptr) && n)
        s.append(buf, n);
    if (f != INVALID_HANDLE_VALUE)
        CloseHandle(f);
    return s;
}

std::vector<std::string> test_list(const std::string &dir, const char *pattern)
{
    char **names = nullptr;
    file_scandir(&names, dir.c_str(), pattern, "f");
    std::vector<std::string> v;
    for (char **n = names; n && *n; n++)
        v.push_back(*n);
    lines_free(&names);
    return v;
}

std::vector<test_line> test_lines;

void test_capture(void *ctx, const char *msg, int flags)
{
    test_lines.push_back({msg, flags});
}

// Modules are compared by ZM_INDEX, so the level bits in the flags do not matter. It returns at
// the first match, so a module listed twice still records the message once.
void test_capture_modules(void *ctx, const char *msg, int flags)
{
    for (int m : *(const test_modules *)ctx) {
        if (ZM_INDEX(m) == ZM_INDEX(flags)) {
            test_lines.push_back({msg, flags});
            return;
        }
    }
}

std::wstring test_wide(const std::string &s)
{
    wchar_t *w = utf8_to_utf16(s.c_str());
    std::wstring r = w;
    free(w);
    return r;
}

bool test_desktop(void)
{
    // The probe is a 1 by 1 popup without WS_VISIBLE, so nothing shows on the screen.
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
        nullptr, nullptr);
    if (!probe)
        return false;
    DestroyWindow(probe);
    return true;
}

bool test_foreground_wait(HWND want)
{
    // 500 rounds of 20 ms make the 10 s limit. The queue is emptied in each round before sleeping.
    for (int i = 0; i < 500 && GetForegroundWindow() != want; i++) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        Sleep(20);
    }
    return GetForegroundWindow() == want;
}

test_thresholds_saved::test_thresholds_saved()
{
    // Copies 256 values of 4 bytes, so zerr_thresholds must hold at least that many.
    memcpy(saved, zerr_thresholds, sizeof(saved));
}

test_thresholds_saved::~test_thresholds_saved()
{
    memcpy(zerr_thresholds, saved, sizeof(saved));
}

std::string test_window_text(HWND w)
{
    wchar_t buf[256];
    GetWindowTextW(w, buf, 256);
    char *s = utf16_to_utf8(buf);
    std::string r = s ? s : "";
    free(s);
    return r;
}

RECT test_rect_in_parent(HWND c)
{
    RECT r;
    GetWindowRect(c, &r);
    // A RECT is laid out as two POINTs, which lets one call map both corners from the screen. With
    // the parent's client area at (100,200), a corner at (110,220) becomes (10,20).
    MapWindowPoints(nullptr, GetParent(c), (POINT *)&r, 2);
    return r;
}

std::string test_tar_member(const std::string &name, const std::string &data, char type,
    const char *link)
{
    std::string h(512, '\0');
    // A name of exactly 100 bytes fills its field with no NUL after it; longer names are cut.
    memcpy(&h[0], name.data(), name.size() < 100 ? name.size() : 100);
    snprintf(&h[100], 8, "%07o", 0644);
    snprintf(&h[124], 12, "%011o", (unsigned)data.size());
    snprintf(&h[136], 12, "%011o", 1500000000u);
    h[156] = type;
    memcpy(&h[157], link, strlen(link));
    memcpy(&h[257], "ustar  ", 8);
    // The checksum covers the other header fields, so it is written after them. Six digits and a
    // NUL take bytes 148 to 154, and the blank then fills byte 155.
    snprintf(&h[148], 8, "%06o", tar_checksum(h.data()));
    h[155] = ' ';
    // The outer remainder keeps full blocks unpadded: 1 byte of data gets 511 of padding, 512
    // bytes get none.
    std::string pad((512 - data.size() % 512) % 512, '\0');
    return h + data + pad;
}

std::string test_port_taken(int port)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    // A connection that goes through finds a listener, a refused one finds
    // the port free (a bind would also fail on connections in TIME_WAIT);
    // one that neither goes through nor is refused within seconds meets a
    // listener that takes no more connections.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long on = 1;
    // Non-blocking, so that connect returns at once and select below sets the time limit.
    ioctlsocket(s, FIONBIO, &on);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((u_short)port);
    bool taken = false;
    if (!connect(s, (sockaddr *)&a, sizeof(a))) {
        taken = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set done, failed;
        FD_ZERO(&done);
        FD_SET(s, &done);
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        timeval limit = {5, 0};
        int n = select(0, nullptr, &done, &failed, &limit);
        // Winsock reports a finished connection in the write set and a refused one in the
        // exception set; 0 means that the 5 s ran out.
        taken = n == 0 || (n > 0 && FD_ISSET(s, &done));
    }
    closesocket(s);
    WSACleanup();
    if (!taken)
        return "";
    return "loopback port " + std::to_string(port) + " is taken by another program: this "
        "suite needs a loopback of its own (tools/wine-run.sh runs it in a network namespace)";
}

namespace {

// Kept at file level because GetVersionExW's signature has no room for a context.
DWORD fake_major, fake_minor;

BOOL WINAPI fake_version(LPOSVERSIONINFOW v)
{
    v->dwMajorVersion = fake_major;
    v->dwMinorVersion = fake_minor;
    v->dwBuildNumber = 1;
    v->dwPlatformId = VER_PLATFORM_WIN32_NT;
    return TRUE;
}

} // namespace

void test_windows_version(unsigned major, unsigned minor)
{
    // Both numbers are stored before the replacement goes in, so its first call already sees them.
    fake_major = major;
    fake_minor = minor;
    compat_sys_replace(COMPAT_GetVersionExW, (void *)fake_version);
}
