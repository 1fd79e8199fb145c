// Copyright Vimo. A tiny program the unit suites start as a process to find,
// inspect and terminate. Uses only the system's libraries.
//   sleeper sleep      sleeps for ten minutes
//   sleeper exit N     exits at once with code N
//   sleeper hold NAME  takes the named mutex NAME, prints "ready", then
//                      sleeps ten minutes
//   sleeper lock PATH  opens PATH without sharing, prints "ready", then
//                      sleeps ten minutes
//   sleeper --service  runs as the service the service manager started it
//                      for (any name), which takes no stop request and
//                      listens for no quit request, for ten minutes: copied
//                      over a service's program, a service that will not stop
//   sleeper [ARGS]     writes its command line and the value of
//                      VIMO_PROC_MARK ("-" when unset), one per line, to
//                      started.txt beside itself, then exits
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

// Tells whoever waits on the standard output that what was asked is held.
static void ready(void)
{
    puts("ready");
    fflush(stdout);
}

static int record(void)
{
    wchar_t path[MAX_PATH + 16];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (!n || n >= MAX_PATH)
        return 2;
    wchar_t *slash = wcsrchr(path, L'\\');
    wcscpy(slash ? slash + 1 : path, L"started.txt");
    wchar_t mark[256];
    if (!GetEnvironmentVariableW(L"VIMO_PROC_MARK", mark, 256))
        wcscpy(mark, L"-");
    const wchar_t *cmd = GetCommandLineW();
    // Write to a temporary name first so that a reader never sees half a file.
    wchar_t tmp[MAX_PATH + 16];
    wcscpy(tmp, path);
    wcscat(tmp, L".tmp");
    HANDLE f = CreateFileW(tmp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return 3;
    char buf[4096];
    int len = WideCharToMultiByte(CP_UTF8, 0, cmd, -1, buf, 2000, NULL, NULL);
    len = len ? len - 1 : 0;
    buf[len++] = '\n';
    int m = WideCharToMultiByte(CP_UTF8, 0, mark, -1, buf + len, 1000, NULL, NULL);
    len += m ? m - 1 : 0;
    buf[len++] = '\n';
    DWORD done = 0;
    WriteFile(f, buf, (DWORD)len, &done, NULL);
    CloseHandle(f);
    return MoveFileExW(tmp, path, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}

static SERVICE_STATUS_HANDLE stubborn_status;

static DWORD WINAPI stubborn_control(DWORD control, DWORD type, void *data, void *ctx)
{
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

static void stubborn_report(DWORD state)
{
    SERVICE_STATUS st = {};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = 0; // stop and shutdown are refused
    SetServiceStatus(stubborn_status, &st);
}

static void WINAPI stubborn_main(DWORD argc, wchar_t **argv)
{
    stubborn_status = RegisterServiceCtrlHandlerExW(argc ? argv[0] : L"", stubborn_control, NULL);
    if (!stubborn_status)
        return;
    stubborn_report(SERVICE_RUNNING);
    Sleep(600 * 1000);
    stubborn_report(SERVICE_STOPPED);
}

int main(int argc, char **argv)
{
    if (argc >= 2 && !strcmp(argv[1], "--service")) {
        // An own-process service may leave its name empty in the table.
        SERVICE_TABLE_ENTRYW table[] = {{(wchar_t *)L"", stubborn_main}, {NULL, NULL}};
        return StartServiceCtrlDispatcherW(table) ? 0 : 7;
    }
    if (argc == 2 && !strcmp(argv[1], "sleep")) {
        Sleep(600 * 1000);
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "hold")) {
        HANDLE m = CreateMutexA(NULL, TRUE, argv[2]);
        if (!m)
            return 5;
        ready();
        Sleep(600 * 1000);
        CloseHandle(m);
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "lock")) {
        HANDLE f = CreateFileA(argv[2], GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (f == INVALID_HANDLE_VALUE) {
            printf("cannot open (error %lu)\n", GetLastError());
            return 6;
        }
        ready();
        Sleep(600 * 1000);
        CloseHandle(f);
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "exit"))
        return (int)strtoul(argv[2], NULL, 0);
    return record();
}
