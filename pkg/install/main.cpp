// Copyright Vimo. Program entry of setup.exe.
#include <cxxabi.h>
#include <stdlib.h>

#include "pkg/install/setup.h"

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
