// Copyright Vimo. remote_fault NAME [LOG NEEDLE]: starts a thread in the
// running program NAME (its image name; one process of that name) that faults
// at once, the way a thread someone else started in the installer's process
// could crash. With LOG and NEEDLE it first waits until the text NEEDLE shows
// up in the file LOG after what the file held when it started (the program's
// log reaching a given line), for at most ten minutes.
// Exit status 0 when the thread was started, 1 when not, 2 on a usage error.
#include <windows.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>

namespace {

// The file's bytes from `from` on; empty when it cannot be read.
std::string read_from(const wchar_t *path, long long from)
{
    std::string s;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
        FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return s;
    LARGE_INTEGER size, at;
    at.QuadPart = from;
    if (GetFileSizeEx(h, &size) && size.QuadPart > from && SetFilePointerEx(h, at, nullptr,
        FILE_BEGIN)) {
        s.resize((size_t)(size.QuadPart - from));
        DWORD got = 0;
        if (!ReadFile(h, &s[0], (DWORD)s.size(), &got, nullptr))
            got = 0;
        s.resize(got);
    }
    CloseHandle(h);
    return s;
}

long long size_of(const wchar_t *path)
{
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &a))
        return 0;
    return (long long)a.nFileSizeHigh << 32 | a.nFileSizeLow;
}

// The id of the one process named `name`; 0 (with a message) otherwise.
DWORD pid_of(const wchar_t *name)
{
    DWORD pid = 0;
    int found = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W pe = {sizeof(pe)};
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
        if (!lstrcmpiW(pe.szExeFile, name)) {
            pid = pe.th32ProcessID;
            found++;
        }
    }
    CloseHandle(snap);
    if (found != 1) {
        fprintf(stderr, "remote_fault: %d processes named %ls\n", found, name);
        return 0;
    }
    return pid;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2 && argc != 4) {
        fputs("usage: remote_fault NAME [LOG NEEDLE]\n", stderr);
        return 2;
    }
    if (argc == 4) {
        char needle[1024];
        if (!WideCharToMultiByte(CP_UTF8, 0, argv[3], -1, needle, sizeof(needle), nullptr,
            nullptr)) {
            return 2;
        }
        long long start = size_of(argv[2]);
        // Woken by every change in the log's folder (the log growing among
        // them); a second's wait between looks keeps a change the system
        // folds into another from being missed.
        wchar_t dir[MAX_PATH];
        lstrcpynW(dir, argv[2], MAX_PATH);
        if (wchar_t *slash = wcsrchr(dir, L'\\'))
            *slash = 0;
        HANDLE change = FindFirstChangeNotificationW(dir, FALSE,
            FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME);
        if (change == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "remote_fault: cannot watch %ls: %lu\n", dir, GetLastError());
            return 1;
        }
        ULONGLONG end = GetTickCount64() + 600000;
        while (read_from(argv[2], start).find(needle) == std::string::npos) {
            if (GetTickCount64() > end) {
                fprintf(stderr, "remote_fault: [%s] never came in %ls\n", needle, argv[2]);
                return 1;
            }
            if (WaitForSingleObject(change, 1000) == WAIT_OBJECT_0)
                FindNextChangeNotification(change);
        }
        FindCloseChangeNotification(change);
    }
    DWORD pid = pid_of(argv[1]);
    if (!pid)
        return 1;
    HANDLE p = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
        PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ, FALSE, pid);
    // Address 8 is never mapped: the thread faults on its first instruction.
    HANDLE t = p ? CreateRemoteThread(p, nullptr, 0, (LPTHREAD_START_ROUTINE)(ULONG_PTR)8,
        nullptr, 0, nullptr) : nullptr;
    if (!t) {
        fprintf(stderr, "remote_fault: cannot start a thread in %lu: %lu\n", pid,
            GetLastError());
        return 1;
    }
    printf("%lu\n", pid);
    CloseHandle(t);
    CloseHandle(p);
    return 0;
}
