// Copyright Vimo. The per-thread error slot.
#include "util/zerrno.h"

#include "util/win_host.h"

namespace {

thread_local int tls_errno;

} // namespace

int zerrno_get(void)
{
    return tls_errno;
}

void zerrno_set(int code)
{
    tls_errno = code;
}

int zerrno_sys(void)
{
    tls_errno = (int)GetLastError();
    return -1;
}
