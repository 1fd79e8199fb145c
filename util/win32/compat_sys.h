// Copyright Vimo. The system functions the runtime looks up at run time, in
// one table: the functions newer than the oldest Windows the installer starts
// on, those of DLLs loaded on demand, and the few imported calls whose
// failures only a troubled system produces. Every call of them goes through
// the table, so a test can put a stand-in in a slot (a function that fails
// the way an old or troubled system does, or null for "this system lacks
// it") and run the paths Wine never takes.
//
// A slot is looked up on first use: the DLL is taken when it is loaded,
// otherwise loaded from the system directory (compat_dll_load); the error
// slot is left as it was. A missing DLL or function reads as null. The
// table is kept by compat.cpp.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <winternl.h>

// X(function, DLLs, type): the DLLs, separated by ';', are tried in turn.
#define COMPAT_SYS_TABLE(X) \
    X(GetTickCount64, "kernel32.dll", ULONGLONG (WINAPI *)(void)) \
    X(GetSystemTimePreciseAsFileTime, "kernel32.dll", VOID (WINAPI *)(LPFILETIME)) \
    X(CompareStringOrdinal, "kernel32.dll", int (WINAPI *)(LPCWCH, int, LPCWCH, int, BOOL)) \
    X(GetNamedPipeServerProcessId, "kernel32.dll", BOOL (WINAPI *)(HANDLE, PULONG)) \
    X(SetDefaultDllDirectories, "kernel32.dll", BOOL (WINAPI *)(DWORD)) \
    X(SetDllDirectoryW, "kernel32.dll", BOOL (WINAPI *)(LPCWSTR)) \
    X(InitializeConditionVariable, "kernel32.dll", VOID (WINAPI *)(PCONDITION_VARIABLE)) \
    X(SleepConditionVariableCS, "kernel32.dll", \
        BOOL (WINAPI *)(PCONDITION_VARIABLE, PCRITICAL_SECTION, DWORD)) \
    X(WakeConditionVariable, "kernel32.dll", VOID (WINAPI *)(PCONDITION_VARIABLE)) \
    X(WakeAllConditionVariable, "kernel32.dll", VOID (WINAPI *)(PCONDITION_VARIABLE)) \
    X(CancelIoEx, "kernel32.dll", BOOL (WINAPI *)(HANDLE, LPOVERLAPPED)) \
    X(IsWow64Process, "kernel32.dll", BOOL (WINAPI *)(HANDLE, PBOOL)) \
    X(GetVersionExW, "kernel32.dll", BOOL (WINAPI *)(LPOSVERSIONINFOW)) \
    X(QueryInterruptTime, "kernelbase.dll;kernel32.dll", VOID (WINAPI *)(PULONGLONG)) \
    X(RtlCompareUnicodeString, "ntdll.dll", \
        LONG (NTAPI *)(const UNICODE_STRING *, const UNICODE_STRING *, BOOLEAN)) \
    X(RtlCaptureContext, "ntdll.dll", VOID (NTAPI *)(PCONTEXT)) \
    X(NtCreateFile, "ntdll.dll", \
        NTSTATUS (NTAPI *)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, \
            PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG)) \
    X(NtDeviceIoControlFile, "ntdll.dll", \
        NTSTATUS (NTAPI *)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, ULONG, \
            PVOID, ULONG, PVOID, ULONG)) \
    X(GetPerTcpConnectionEStats, "iphlpapi.dll", FARPROC) \
    X(WTSQueryUserToken, "wtsapi32.dll", BOOL (WINAPI *)(ULONG, PHANDLE)) \
    X(CreateEnvironmentBlock, "userenv.dll", BOOL (WINAPI *)(LPVOID *, HANDLE, BOOL)) \
    X(DestroyEnvironmentBlock, "userenv.dll", BOOL (WINAPI *)(LPVOID)) \
    X(SHGetKnownFolderPath, "shell32.dll", HRESULT (WINAPI *)(REFGUID, DWORD, HANDLE, PWSTR *)) \
    X(NetworkIsolationEnumAppContainers, "firewallapi.dll", FARPROC) \
    X(NetworkIsolationFreeAppContainers, "firewallapi.dll", FARPROC) \
    X(NetworkIsolationGetAppContainerConfig, "firewallapi.dll", FARPROC) \
    X(NetworkIsolationSetAppContainerConfig, "firewallapi.dll", FARPROC) \
    X(NetworkIsolationRegisterForAppContainerChanges, "firewallapi.dll", FARPROC) \
    X(NetworkIsolationUnregisterForAppContainerChanges, "firewallapi.dll", FARPROC) \
    X(MiniDumpWriteDump, "dbghelp.dll", FARPROC) \
    X(SymInitialize, "dbghelp.dll", BOOL (WINAPI *)(HANDLE, PCSTR, BOOL)) \
    X(SymFromAddr, "dbghelp.dll", FARPROC) \
    X(SymGetModuleBase64, "dbghelp.dll", FARPROC) \
    X(SymFunctionTableAccess64, "dbghelp.dll", FARPROC) \
    X(StackWalk64, "dbghelp.dll", FARPROC) \
    X(send, "ws2_32.dll", int (WSAAPI *)(SOCKET, const char *, int, int)) \
    X(bind, "ws2_32.dll", int (WSAAPI *)(SOCKET, const struct sockaddr *, int)) \
    X(connect, "ws2_32.dll", int (WSAAPI *)(SOCKET, const struct sockaddr *, int))

enum compat_sys_id : int {
#define COMPAT_SYS_ID(name, dlls, type) COMPAT_##name,
    COMPAT_SYS_TABLE(COMPAT_SYS_ID)
#undef COMPAT_SYS_ID
    COMPAT_SYS_COUNT
};

#define COMPAT_SYS_TYPE(name, dlls, type) using compat_##name##_fn = type;
COMPAT_SYS_TABLE(COMPAT_SYS_TYPE)
#undef COMPAT_SYS_TYPE

// The function in slot `id`: the system's, or the stand-in a test put there;
// null when there is none.
void *compat_sys(compat_sys_id id);
// The same, typed: COMPAT_SYS(CancelIoEx)(h, ov).
#define COMPAT_SYS(name) ((compat_##name##_fn)compat_sys(COMPAT_##name))
// The function's name ("CancelIoEx") and the DLL it was found in or is
// looked for in first ("kernel32.dll").
const char *compat_sys_name(compat_sys_id id);
const char *compat_sys_dll(compat_sys_id id);

// For tests. Puts `f` in the slot (null: as if the system lacked the
// function); compat_sys_restore puts the system's functions back in every
// slot. Each change counts one in compat_sys_generation, so that answers
// derived from a slot (the system's version) are derived again.
void compat_sys_replace(compat_sys_id id, void *f);
void compat_sys_restore(void);
unsigned compat_sys_generation(void);
// The system's function, whatever the slot holds.
void *compat_sys_system(compat_sys_id id);
