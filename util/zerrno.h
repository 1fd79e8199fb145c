// Copyright Vimo. The per-thread error slot. It holds one numbering scheme,
// Windows': a system error code after a failed system call (GetLastError,
// WSAGetLastError, an HRESULT of a COM call), or one of the runtime's own
// POSIX-style codes (those of the platform's C runtime) for the conditions
// its own checks find. Windows reserves bit 29 of an error code for
// applications, and no system code has it, so the runtime's codes carry it:
// an own "permission denied" (13) never reads as ERROR_INVALID_DATA (13).
// The bottom of the runtime: the formatter's %m reads the slot and every
// layer above sets it.
#pragma once

// The application bit of a Windows error code.
#define ZERRNO_APP 0x20000000
// The slot's code for the C runtime's errno value n (1 to 0xffff).
#define ZERRNO_POSIX(n) (ZERRNO_APP | (n))

int zerrno_get(void);
void zerrno_set(int code);
// Stores GetLastError() in the slot and returns -1.
int zerrno_sys(void);
// Stores the code of a C runtime failure and returns -1: the Windows code
// the runtime kept of the system call that failed (doserr, its _doserrno),
// else the runtime's own errno as ZERRNO_POSIX(err); 0 when both are 0.
int zerrno_crt(unsigned long doserr, int err);

// The errno value of one of the runtime's own codes, or 0 when `code` is
// not one (a Windows code, an HRESULT or 0).
int zerrno_posix(int code);
// The text of one of the runtime's own codes ("Permission denied"), or null
// for any other code and for an errno value without a text.
const char *zerrno_posix_text(int code);
