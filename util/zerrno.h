// Copyright Vimo. The per-thread error slot: a Windows error code after a
// failed system call or one of the small POSIX-style codes of the runtime's
// own checks. The bottom of the runtime: the formatter's %m reads it and
// every layer above sets it.
#pragma once

int zerrno_get(void);
void zerrno_set(int code);
// Stores GetLastError() in the slot and returns -1.
int zerrno_sys(void);
