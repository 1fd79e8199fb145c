// Copyright Vimo. The import pointers of system functions outside the known
// DLLs (compat_imports*.cpp): what their definitions share.
#pragma once
#include <windows.h>
#include <stdint.h>

enum compat_import_lib { LIB_WINHTTP, LIB_CRYPT32, LIB_WININET, LIB_IPHLPAPI, LIB_WINMM,
    LIB_COMCTL32, LIB_COUNT };

// Loads `lib` from the system directory (once), looks `name` up in it and
// stores its address in *slot. Null, with ERROR_PROC_NOT_FOUND as the last
// error, when either is missing; the last error is kept otherwise.
void *compat_import_resolve(int lib, const char *name, void **slot);

template <typename F> struct compat_import_stub;
template <typename R, typename... A> struct compat_import_stub<R (WINAPI *)(A...)> {
    // Call sites that the linker bound at start (auto-import) keep calling
    // the stub: after the first call it goes on to what the pointer holds.
    template <typename E> static R WINAPI call(A... a)
    {
        typedef R (WINAPI *fn)(A...);
        fn f = *(fn volatile *)E::slot();
        if (f == &call<E>)
            f = (fn)compat_import_resolve(E::lib, E::name, E::slot());
        if (!f)
            return (R)E::fail;
        return f(a...);
    }
};

// COMPAT_IMPORT(lib, function, failure value): defines the import pointer of
// `function`, which starts at a stub that resolves it on the first call.
#define COMPAT_IMPORT(lib_, name_, fail_) \
    extern "C" decltype(&name_) __imp_##name_; \
    namespace { \
    struct import_##name_ { \
        static const int lib = lib_; \
        static constexpr const char *name = #name_; \
        static const intptr_t fail = (intptr_t)(fail_); \
        static void **slot() { return (void **)&__imp_##name_; } \
    }; \
    } \
    decltype(&name_) __imp_##name_ = compat_import_stub<decltype(&name_)>::call<import_##name_>;
