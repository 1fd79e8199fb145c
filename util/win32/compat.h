// Copyright Vimo. System functions that are newer than the oldest Windows the
// installer must start on (XP x64 and Server 2003 x64, where it only shows
// that the system is not supported). Each is looked up at run time; where the
// system lacks it, an older path gives the same answer, at a coarser
// resolution where noted. Nothing here is imported directly, so the program
// still loads on those systems.
#pragma once
#include <stdint.h>
#include <wchar.h>

struct _FILETIME;

// Milliseconds since the system started (GetTickCount64; before Vista the
// 32-bit tick count widened across its wrap-arounds).
uint64_t compat_tick64(void);

// The current UTC time as a FILETIME, with the precise (sub-microsecond)
// clock from Windows 8 on and the system-time clock (about 1-15 ms steps)
// before.
void compat_time_precise(struct _FILETIME *ft);
// True when compat_time_precise reads the precise clock.
bool compat_time_is_precise(void);

// Compares two UTF-16 strings ordinally, without regard to case, the way
// the file system compares names (CompareStringOrdinal from Vista on,
// RtlCompareUnicodeString before). Lengths in units, -1 for NUL-terminated.
// True when equal.
bool compat_name_eq(const wchar_t *a, int alen, const wchar_t *b, int blen);

// The id of the process that serves the pipe handle `h` (the server end's
// creator), from GetNamedPipeServerProcessId (Vista on). 0 with the id; -1
// with the error in the error slot when it failed or the system lacks it
// (ERROR_CALL_NOT_IMPLEMENTED).
int compat_pipe_server_pid(void *h, uint32_t *pid);

// DLLs. The installer runs elevated from folders other programs can write
// to (Downloads): every DLL it loads must come from the system directory,
// never from its own folder or the current one.
//
// Restricts the search of every later load to the system directory: from
// SetDefaultDllDirectories where the system has it (Windows 8, and Vista and
// 7 with the update that brought it); before that the current directory
// leaves the search (SetDllDirectoryW(L"")) and the system DLLs that the
// program and the system's own libraries load at run time are loaded at
// once by their full path, so that later loads by name find them loaded.
// Call it first, before anything else runs.
void compat_dll_restrict(void);
// True when compat_dll_restrict found SetDefaultDllDirectories.
bool compat_dll_search_is_restricted(void);
// Loads a DLL: a bare name from the system directory only, a full path as
// given (its own imports searched beside it first). Null with the error in
// the error slot when it failed.
void *compat_dll_load(const wchar_t *name);
