// Copyright Vimo. System libraries loaded at run time, by name from the
// system directory only, and kept loaded: each name loaded once, its
// functions looked up on demand. Logs on "util/win32/dll".
#pragma once
#include <stdint.h>

struct dll_t {
    dll_t *next;
    void *module;
    char *name;
    int32_t uses;
};
// The library NAME ("dbghelp.dll"), loaded on the first call; null on
// failure (logged at ERROR), or fatal with FATAL.
dll_t *dll_load(const char *name, int fatal);
// mode 0: failures at ERROR; nonzero: fatal; -1: a missing function is null,
// silently (a library that cannot be loaded is still fatal).
void *dll_func(const char *lib, const char *func, int mode);
// The same for a system function of the run-time table (compat_sys.h), with
// the same modes: dll_sys(COMPAT_WTSQueryUserToken, 0).
enum compat_sys_id : int;
void *dll_sys(compat_sys_id id, int mode);
