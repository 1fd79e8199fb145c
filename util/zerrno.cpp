// Copyright Vimo. The per-thread error slot.
#include "util/zerrno.h"

#include "util/win_host.h"

namespace {

// Each thread starts with 0 and sees only its own failures, so no lock is needed.
thread_local int tls_errno;

// The C runtime's errno values and their meanings.
const struct {
    // The bare errno value, without the application bit; zerrno_posix_text strips that bit before
    // searching.
    int n;
    const char *text;
} posix_texts[] = {
    {1, "Operation not permitted"},
    {2, "No such file or directory"},
    {3, "No such process"},
    {4, "Interrupted function call"},
    {5, "Input/output error"},
    {6, "No such device or address"},
    {7, "Argument list too long"},
    {8, "Exec format error"},
    {9, "Bad file descriptor"},
    {10, "No child processes"},
    {11, "Resource temporarily unavailable"},
    {12, "Not enough space"},
    {13, "Permission denied"},
    {14, "Bad address"},
    {16, "Device or resource busy"},
    {17, "File exists"},
    {18, "Improper link"},
    {19, "No such device"},
    {20, "Not a directory"},
    {21, "Is a directory"},
    {22, "Invalid argument"},
    {23, "Too many open files in system"},
    {24, "Too many open files"},
    {25, "Inappropriate I/O control operation"},
    {27, "File too large"},
    {28, "No space left on device"},
    {29, "Invalid seek"},
    {30, "Read-only file system"},
    {31, "Too many links"},
    {32, "Broken pipe"},
    {33, "Domain error"},
    {34, "Result too large"},
    {36, "Resource deadlock avoided"},
    {38, "Filename too long"},
    {39, "No locks available"},
    {40, "Function not implemented"},
    {41, "Directory not empty"},
    {42, "Illegal byte sequence"},
    {114, "Too many levels of symbolic links"},
    {129, "Operation not supported"},
};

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
    // Call this directly after the failed call, since another system call in between may replace
    // the last error.
    tls_errno = (int)GetLastError();
    return -1;
}

int zerrno_crt(unsigned long doserr, int err)
{
    // The mask keeps err clear of the application bit: with doserr 0, an err of 13 is stored as
    // 0x2000000d. When both are 0 the slot is cleared, yet the result is still -1.
    tls_errno = doserr ? (int)doserr : err ? ZERRNO_POSIX(err & 0xffff) : 0;
    return -1;
}

// The top three bits must be exactly 001, so 0x2000000d gives 13, while a plain Windows 13 gives
// 0.
int zerrno_posix(int code)
{
    // Bits 31 and 30 set make an HRESULT or an NTSTATUS, whose own
    // customer bit is also bit 29.
    return ((unsigned)code & 0xe0000000u) == ZERRNO_APP ? code & 0xffff : 0;
}

const char *zerrno_posix_text(int code)
{
    // Becomes 0 for a code that is not the runtime's own, and the loop then matches nothing. A
    // returned text is a string literal, so callers must not free it.
    int n = zerrno_posix(code);
    for (const auto &t : posix_texts) {
        if (n && t.n == n)
            return t.text;
    }
    return nullptr;
}
