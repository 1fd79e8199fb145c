// Copyright Vimo. Named pipes of the descriptor layer: overlapped reads and
// writes with completion routines, the probe byte that tells a readable pipe,
// and the pipe side of reads, writes and waits.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "util/str.h"
#include "util/thread.h"
#include "util/io/sbuf.h"
#include "util/io/vsock_int.h"
#include "util/win32/compat.h"
#include "util/zerr.h"

namespace vsock_impl {
namespace {

// Blocking I/O on a pipe handle opened for overlapped use.
int pipe_sync_io(vsock_rec *r, bool rd, void *buf, int n)
{
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    BOOL ok = rd ? ReadFile(r->h, buf, (DWORD)n, nullptr, &ov)
                 : WriteFile(r->h, buf, (DWORD)n, nullptr, &ov);
    DWORD e = ok ? 0 : GetLastError();
    if (ok || e == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(r->h, &ov, &done, TRUE);
        e = ok ? 0 : GetLastError();
    }
    CloseHandle(ov.hEvent);
    if (e) {
        zerrno_set((int)e);
        return -1;
    }
    return (int)done;
}

// The other end is gone: it closed its handle (109), is closing (232) or
// disconnected this client (233, DisconnectNamedPipe on the server).
bool pipe_gone(DWORD e)
{
    return e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED;
}

void CALLBACK probe_done(DWORD err, DWORD n, OVERLAPPED *ov)
{
    vsock_rec *r = CONTAINING_RECORD(ov, vsock_rec, rov);
    flags_clear(r, VSOCK_READ_PENDING);
    if (n == 1)
        flags_or(r, VSOCK_PROBE_BYTE | VSOCK_READABLE);
    else if (err != ERROR_OPERATION_ABORTED)
        flags_or(r, VSOCK_EXCEPTION | (pipe_gone(err) ? (uint32_t)VSOCK_BROKEN : 0u));
    rec_unref(r);
}

} // namespace

void probe_start(vsock_rec *r)
{
    if (flags_of(r) & (VSOCK_READ_PENDING | VSOCK_PROBE_BYTE | VSOCK_EXCEPTION))
        return;
    memset(&r->rov, 0, sizeof(r->rov));
    flags_or(r, VSOCK_READ_PENDING);
    rec_ref(r);
    if (ReadFileEx(r->h, &r->probe, 1, &r->rov, probe_done))
        return;
    DWORD e = GetLastError();
    flags_clear(r, VSOCK_READ_PENDING);
    rec_unref(r);
    if (!pipe_gone(e) && e != ERROR_INVALID_HANDLE) {
        zerrno_set((int)e);
        zexit(ZM_UTIL_SOCKET, "cant read from handle: %m");
    }
    flags_or(r, VSOCK_EXCEPTION | (e == ERROR_INVALID_HANDLE ? 0u : (uint32_t)VSOCK_BROKEN));
}

namespace {

void pipe_write_start(vsock_rec *r);

void CALLBACK write_done(DWORD err, DWORD n, OVERLAPPED *ov)
{
    vsock_rec *r = CONTAINING_RECORD(ov, vsock_rec, wov);
    flags_clear(r, VSOCK_WRITE_PENDING);
    if (err == ERROR_OPERATION_ABORTED) {
        // Cancelled with the probe read where only CancelIo exists: the
        // bytes are still buffered and go out again.
        if ((flags_of(r) & VSOCK_IN_USE) && r->sbuf.data)
            pipe_write_start(r);
    } else if (err) {
        flags_or(r, VSOCK_BROKEN | VSOCK_EXCEPTION);
    } else if (r->sbuf.data) {
        sbuf_consume(&r->sbuf, (int)n);
        if (sbuf_room(&r->sbuf) > 0)
            flags_or(r, VSOCK_WRITABLE);
        if (flags_of(r) & VSOCK_IN_USE)
            pipe_write_start(r);
    }
    rec_unref(r);
}

// Hands the buffered bytes to an overlapped write unless one is pending.
void pipe_write_start(vsock_rec *r)
{
    if (flags_of(r) & (VSOCK_WRITE_PENDING | VSOCK_BROKEN))
        return;
    int n = sbuf_pending(&r->sbuf);
    if (!n)
        return;
    if (n > (int)sizeof(r->inflight))
        n = sizeof(r->inflight);
    // The buffer may move while the write runs; the write has its own copy.
    memcpy(r->inflight, sbuf_bytes(&r->sbuf), (size_t)n);
    memset(&r->wov, 0, sizeof(r->wov));
    flags_or(r, VSOCK_WRITE_PENDING);
    rec_ref(r);
    if (WriteFileEx(r->h, r->inflight, (DWORD)n, &r->wov, write_done))
        return;
    DWORD e = GetLastError();
    flags_clear(r, VSOCK_WRITE_PENDING);
    rec_unref(r);
    if (!pipe_gone(e)) {
        zerrno_set((int)e);
        zexit(ZM_UTIL_SOCKET, "WriteFileEx failed: %m");
    }
    flags_or(r, VSOCK_BROKEN | VSOCK_EXCEPTION);
}

} // namespace

// Opens the client end of the descriptor's pipe.
int pipe_connect(vsock_rec *r)
{
    wchar_t *path = utf8_to_utf16(sv_fmt("\\\\.\\pipe\\wyn_%s", r->pipe_name));
    // The server may learn who we are but not act as us: whoever made the
    // pipe would otherwise get our (elevated) rights.
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    free(path);
    if (h == INVALID_HANDLE_VALUE)
        return zerrno_sys();
    r->h = h;
    r->connected = 1;
    flags_or(r, VSOCK_WRITABLE);
    return 0;
}

int pipe_read(vsock_rec *r, void *buf, int n)
{
    int got = 0;
    uint32_t f = flags_of(r);
    if (f & VSOCK_PROBE_BYTE) {
        ((char *)buf)[0] = r->probe;
        flags_clear(r, VSOCK_PROBE_BYTE | VSOCK_READABLE);
        got = 1;
        if (n == 1)
            return 1;
    } else if (f & VSOCK_READ_PENDING) {
        zerrno_set(VSOCK_EWOULDBLOCK);
        return -1;
    }
    DWORD avail = 0;
    bool eos = false;
    if (!PeekNamedPipe(r->h, nullptr, 0, nullptr, &avail, nullptr)) {
        DWORD e = GetLastError();
        if (!pipe_gone(e)) {
            zerrno_set((int)e);
            zexit(ZM_UTIL_SOCKET, "PeekNamedPipe failed: %m");
        }
        eos = true;
        flags_or(r, VSOCK_EXCEPTION | VSOCK_BROKEN);
    }
    if (!avail) {
        if (got || eos)
            return got;
        if (flags_of(r) & VSOCK_NONBLOCK) {
            zerrno_set(VSOCK_EWOULDBLOCK);
            return -1;
        }
    }
    int want = n - got;
    if (avail && (DWORD)want > avail)
        want = (int)avail;
    int rd = pipe_sync_io(r, true, (char *)buf + got, want);
    if (rd < 0) {
        int e = zerrno_get();
        if (pipe_gone((DWORD)e)) {
            flags_or(r, VSOCK_EXCEPTION | VSOCK_BROKEN);
            return got;
        }
        if (got)
            return got;
        zerrno_set(VSOCK_EWOULDBLOCK);
        return -1;
    }
    return got + rd;
}

int pipe_write(vsock_rec *r, const void *buf, int n)
{
    if (flags_of(r) & VSOCK_BROKEN) {
        zerrno_set(VSOCK_EPIPE);
        return -1;
    }
    if (!(flags_of(r) & VSOCK_NONBLOCK))
        return pipe_sync_io(r, false, (void *)buf, n);
    int fit = sbuf_room(&r->sbuf);
    if (fit <= 0) {
        flags_clear(r, VSOCK_WRITABLE);
        zerrno_set(VSOCK_EWOULDBLOCK);
        return -1;
    }
    if (fit > n)
        fit = n;
    sbuf_append(&r->sbuf, buf, fit);
    if (sbuf_room(&r->sbuf) > 0)
        flags_or(r, VSOCK_WRITABLE);
    else
        flags_clear(r, VSOCK_WRITABLE);
    pipe_write_start(r);
    // The count stands; the code tells the caller that the rest did not fit.
    if (fit < n)
        zerrno_set(VSOCK_EWOULDBLOCK);
    return fit;
}

namespace {

// The pipe part of a single-descriptor wait: 1, 2 or 4 when that type holds.
int pipe_ready(vsock_rec *r, int types)
{
    uint32_t f = flags_of(r);
    if ((types & VSOCK_READ) && (f & VSOCK_PROBE_BYTE))
        return VSOCK_READ;
    if ((types & VSOCK_WRITE) && !(f & VSOCK_BROKEN) && sbuf_room(&r->sbuf) > 0)
        return VSOCK_WRITE;
    if ((types & VSOCK_EXCEPT) && (f & (VSOCK_BROKEN | VSOCK_EXCEPTION)))
        return VSOCK_EXCEPT;
    // The end of the stream is something a reader must see.
    if ((types & VSOCK_READ) && (f & VSOCK_EXCEPTION))
        return VSOCK_READ;
    return 0;
}

} // namespace

int pipe_wait(vsock_rec *r, int *types, int timeout_ms)
{
    int got = pipe_ready(r, *types);
    if (got) {
        *types = got;
        return 1;
    }
    bool own_probe = false;
    if ((*types & VSOCK_READ) && !(flags_of(r) & VSOCK_READ_PENDING)) {
        probe_start(r);
        own_probe = true;
    }
    int64_t end = timeout_ms < 0 ? -1 : time_ms() + timeout_ms;
    for (;;) {
        got = pipe_ready(r, *types);
        if (got)
            break;
        int64_t left = end < 0 ? -1 : end - time_ms();
        if (end >= 0 && left <= 0)
            break;
        SleepEx(left < 0 ? INFINITE : (DWORD)left, TRUE);
    }
    if (own_probe && (flags_of(r) & VSOCK_READ_PENDING)) {
        vsock_cancel_io(r->h, &r->rov);
        while (flags_of(r) & VSOCK_READ_PENDING)
            SleepEx(INFINITE, TRUE);
        if (!got)
            got = pipe_ready(r, *types);
    }
    *types = got;
    return got ? 1 : 0;
}

} // namespace vsock_impl

using namespace vsock_impl;

int vsock_pipe(const char *name)
{
    vsock_rec *r;
    int fd = rec_alloc(VSOCK_PIPE | VSOCK_STREAM, &r);
    r->pipe_name = strdup(name ? name : "");
    r->h = INVALID_HANDLE_VALUE;
    sbuf_init(&r->sbuf, fd);
    sbuf_set_max(&r->sbuf, VSOCK_PIPE_SBUF_MAX);
    return fd;
}

int vsock_pipe_server_pid(int fd, uint32_t *pid)
{
    vsock_rec *r = rec_of(fd, "pipe_server_pid");
    if (!(flags_of(r) & VSOCK_PIPE) || r->h == INVALID_HANDLE_VALUE) {
        zerrno_set(VSOCK_EINVAL);
        return -1;
    }
    return compat_pipe_server_pid(r->h, pid);
}

