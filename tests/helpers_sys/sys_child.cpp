// Copyright Vimo. Child program for the process-spawning suite. Usage:
//   sys_child exit N            exits with code N
//   sys_child sleep MS PIDFILE  writes its pid to PIDFILE, sleeps MS ms
//   sys_child out TEXT          writes TEXT and a newline to stdout
//   sys_child err TEXT          the same to stderr
//   sys_child both              "out\n" to stdout, then "err\n" to stderr
//   sys_child cat               copies stdin to stdout
//   sys_child args              writes each argument after "args", one a line
//   sys_child env NAME...       writes NAME=value or NAME! (unset) per name
//   sys_child write FILE TEXT   creates FILE holding TEXT
//   sys_child show FILE         writes "USESHOWWINDOW-flag wShowWindow" to FILE
// Any other use exits with code 99.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

static std::string utf8(const wchar_t *w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    std::string s(n > 0 ? n - 1 : 0, 0);
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, NULL, NULL);
    return s;
}

static void put(DWORD which, const std::string &s)
{
    DWORD n;
    WriteFile(GetStdHandle(which), s.data(), (DWORD)s.size(), &n, NULL);
}

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2)
        return 99;
    std::wstring mode = argv[1];
    if (mode == L"exit" && argc == 3)
        return _wtoi(argv[2]);
    if (mode == L"sleep" && argc == 4) {
        HANDLE f = CreateFileW(argv[3], GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
            0, NULL);
        std::string pid = std::to_string(GetCurrentProcessId());
        DWORD n;
        WriteFile(f, pid.data(), (DWORD)pid.size(), &n, NULL);
        CloseHandle(f);
        Sleep(_wtoi(argv[2]));
        return 0;
    }
    if (mode == L"out" && argc == 3) {
        put(STD_OUTPUT_HANDLE, utf8(argv[2]) + "\n");
        return 0;
    }
    if (mode == L"err" && argc == 3) {
        put(STD_ERROR_HANDLE, utf8(argv[2]) + "\n");
        return 0;
    }
    if (mode == L"both" && argc == 2) {
        put(STD_OUTPUT_HANDLE, "out\n");
        put(STD_ERROR_HANDLE, "err\n");
        return 0;
    }
    if (mode == L"cat" && argc == 2) {
        char buf[4096];
        DWORD n;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof(buf), &n, NULL) && n)
            put(STD_OUTPUT_HANDLE, std::string(buf, n));
        return 0;
    }
    if (mode == L"args") {
        for (int i = 2; i < argc; i++)
            put(STD_OUTPUT_HANDLE, utf8(argv[i]) + "\n");
        return 0;
    }
    if (mode == L"env") {
        for (int i = 2; i < argc; i++) {
            wchar_t v[32768];
            DWORD n = GetEnvironmentVariableW(argv[i], v, 32768);
            if (!n && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                put(STD_OUTPUT_HANDLE, utf8(argv[i]) + "!\n");
            else
                put(STD_OUTPUT_HANDLE, utf8(argv[i]) + "=" + utf8(v) + "\n");
        }
        return 0;
    }
    if ((mode == L"write" && argc == 4) || (mode == L"show" && argc == 3)) {
        HANDLE f = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        std::string s;
        if (mode == L"write") {
            s = utf8(argv[3]);
        } else {
            STARTUPINFOW si;
            GetStartupInfoW(&si);
            s = std::to_string(si.dwFlags & STARTF_USESHOWWINDOW ? 1 : 0) + " " +
                std::to_string(si.wShowWindow);
        }
        DWORD n;
        WriteFile(f, s.data(), (DWORD)s.size(), &n, NULL);
        CloseHandle(f);
        return 0;
    }
    return 99;
}
