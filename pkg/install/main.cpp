// Copyright Vimo. Program entry of setup.exe.
#include <cxxabi.h>
#include <stdlib.h>

#include "pkg/install/setup.h"
#include "util/win32/compat.h"

// The C++ library's default handler of std::terminate prints the type of the
// exception, which brings its whole name demangler (about 50 KB) into the
// program. Crashes are reported by the installer's own crash handling, so
// this one only ends the process, as the default does after its message.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    abort();
}
} // namespace __gnu_cxx

int main()
{
    return setup_main();
}

// The program's entry point. The loader has mapped only the DLLs of the
// import table (all of them known DLLs, which come from the system directory
// whatever the search order); before the C runtime or any constructor runs,
// every later load is kept to the system directory.
extern "C" int WinMainCRTStartup(void);
extern "C" int setup_entry(void)
{
    compat_dll_restrict();
    return WinMainCRTStartup();
}
