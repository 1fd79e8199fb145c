// Copyright Vimo. Program entry of setup.exe.
#include "pkg/install/setup.h"

int main()
{
    return setup_main();
}
