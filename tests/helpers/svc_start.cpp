// Copyright Vimo. Starts a service with start arguments, which the service
// manager hands to the service's main function (Wine's "sc start" does not
// pass them on), and waits until it runs. Uses only the system's libraries.
//   svc_start NAME [ARGS...]   exits with 0 once the service runs, 1 when it
//                              cannot be started or stops instead (within
//                              30 s)
#include <windows.h>
#include <stdio.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: svc_start NAME [ARGS...]\n");
        return 1;
    }
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm ? OpenServiceW(scm, argv[1], SERVICE_START | SERVICE_QUERY_STATUS) :
        NULL;
    if (!svc) {
        fprintf(stderr, "svc_start: cannot open %ls: %lu\n", argv[1], GetLastError());
        return 1;
    }
    int rc = 1;
    if (!StartServiceW(svc, (DWORD)(argc - 2), (const wchar_t **)argv + 2)) {
        fprintf(stderr, "svc_start: StartService(%ls) failed: %lu\n", argv[1], GetLastError());
    } else {
        SERVICE_STATUS st = {};
        for (int t = 0; t < 30000; t += 50) {
            if (!QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED ||
                st.dwCurrentState == SERVICE_RUNNING)
                break;
            Sleep(50);
        }
        rc = st.dwCurrentState == SERVICE_RUNNING ? 0 : 1;
        if (rc)
            fprintf(stderr, "svc_start: %ls is in state %lu\n", argv[1], st.dwCurrentState);
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return rc;
}
