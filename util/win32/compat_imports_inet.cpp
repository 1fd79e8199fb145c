// Copyright Vimo. WinINet's import pointers (see compat_imports.cpp).
#include <windows.h>
#include <wininet.h>

#include "util/win32/compat_imports.h"

COMPAT_IMPORT(LIB_WININET, InternetQueryOptionW, FALSE)
COMPAT_IMPORT(LIB_WININET, InternetSetOptionW, FALSE)
