// Copyright Vimo. System libraries loaded at run time.
#include "util/win32/dll.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "util/posix.h"
#include "util/win32/compat.h"
#include "util/win32/compat_sys.h"
#include "util/zerr.h"

// Loads system libraries by name and looks up functions in them, keeping one list entry per name
// as written. dll_func gets its module through dll_load, so a lookup also fills the list and
// counts a use; dll_sys takes functions from the run-time table and leaves the list alone.
// Failures are logged or end the program, as the mode asks.
static dll_t *dll_cache;

static void dll_cache_free(void)
{
    // Libraries stay loaded; only the bookkeeping goes.
    while (dll_t *e = dll_cache) {
        dll_cache = e->next;
        free(e->name);
        free(e);
    }
}

dll_t *dll_load(const char *name, int fatal)
{
    dll_t *e;
    for (e = dll_cache; e; e = e->next) {
        if (!strcmp(e->name, name))
            break;
    }
    if (!e) {
        // A bare name comes from the system directory only, never from the
        // program's own folder.
        const wchar_t *w = z_wpath(name, 0);
        HMODULE m = w ? (HMODULE)compat_dll_load(w) : NULL;
        if (!m) {
            if (fatal)
                zexit(ZM_UTIL_WIN32_DLL, "failed loading dll %s: %m", name);
            zerr(ZM_UTIL_WIN32_DLL | L_ERR, "failed loading dll %s: %m", name);
            return NULL;
        }
        e = (dll_t *)calloc(1, sizeof(*e));
        e->module = m;
        e->name = _strdup(name);
        // The list is empty only before the first entry, so the clean-up is registered once
        // however many libraries follow.
        if (!dll_cache)
            atexit(dll_cache_free);
        e->next = dll_cache;
        dll_cache = e;
    }
    e->uses++;
    return e;
}

void *dll_func(const char *lib, const char *func, int mode)
{
    dll_t *e = dll_load(lib, mode);
    if (!e)
        return NULL;
    void *f = (void *)GetProcAddress((HMODULE)e->module, func);
    if (!f) {
        zerrno_sys();
        // Tested before the plain nonzero check below, which would treat -1 as fatal.
        if (mode == -1)
            return NULL;
        if (mode)
            zexit(ZM_UTIL_WIN32_DLL, "failed loading func %s:%s: %m", lib, func);
        zerr(ZM_UTIL_WIN32_DLL | L_ERR, "failed loading func %s:%s: %m", lib, func);
    }
    return f;
}

void *dll_sys(compat_sys_id id, int mode)
{
    void *f = compat_sys(id);
    if (f || mode == -1)
        return f;
    // A null from the table brings no error code with it, so one is set for the message's %m.
    zerrno_set(ERROR_PROC_NOT_FOUND);
    if (mode)
        zexit(ZM_UTIL_WIN32_DLL, "failed loading func %s:%s: %m", compat_sys_dll(id),
            compat_sys_name(id));
    zerr(ZM_UTIL_WIN32_DLL | L_ERR, "failed loading func %s:%s: %m", compat_sys_dll(id),
        compat_sys_name(id));
    return f;
}
