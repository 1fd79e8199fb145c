// Copyright Vimo. Calls a Windows 8 function directly, so that its import
// table holds one the installer's must never hold.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#include <windows.h>

int main()
{
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return high > low ? 0 : 1;
}
