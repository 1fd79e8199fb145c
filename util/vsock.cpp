// Copyright Vimo. Virtual descriptors over Winsock sockets, named pipes,
// run-time library files and event handles.
#include "util/vsock.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <io.h>
#include <process.h>
#include <stdlib.h>
#include <string.h>

#include "util/str.h"
#include "util/thread.h"
#include "util/vbuf.h"
#include "util/win32/compat.h"
#include "util/zerr.h"

#ifndef SIO_BASE_HANDLE
// Supplies the ioctl code where the headers lack it; base_of and the check in vsock_init both need
// it.
#define SIO_BASE_HANDLE 0x48000022
#endif

// clang's thread-safety analysis (tools/check_locks.sh) checks every use of
// the descriptor table against the table lock; other compilers see nothing.
#if defined(__clang__)
#define VSOCK_TS(x) __attribute__((x))
#else
#define VSOCK_TS(x)
#endif

namespace {

// State of one descriptor; the type flag tells which OS object counts: s, h or crt_fd. A record is
// allocated when its slot is first used and is then reused, never freed. It holds one reference
// for the open descriptor, one for each pending probe read or buffered write and one for each
// vsock_hold. vsock_close takes away VSOCK_IN_USE at once, but the slot becomes free only with the
// last reference.
struct vsock_rec {
    int index;
    int closed;
    int connected;
    int type, proto;
    // Counted in vsock_raw_read and vsock_raw_write, so these are the bytes below the layers, not
    // those the caller of vsock_read sees.
    int64_t wbytes, rbytes;
    vsock_layer_t *stack; // top layer first
    // Changed through flags_or and flags_clear, so that two changes at the same time do not lose a
    // bit.
    volatile LONG flags;
    SOCKET s;
    HANDLE h;     // pipe or event handle
    int crt_fd;   // run-time library file
    rbuf_t rbuf;
    sbuf_t sbuf;
    char *pipe_name;
    volatile LONG refs;
    HANDLE wait_handle;
    // The completion routines get back from these to the record with CONTAINING_RECORD, so they
    // must stay members of it, and the record must stay referenced while an operation uses them.
    OVERLAPPED wov, rov;
    // Target of the one-byte probe read; it holds unread data while VSOCK_PROBE_BYTE is set.
    char probe;
    char inflight[VSOCK_PIPE_SBUF_MAX]; // bytes of the pending overlapped write
    SOCKET base;
    uint32_t tag;
    char *sp_text;
};

// The table lock guards the table, its size and the bitmap. Growing the
// table moves it (realloc), so every read of it, even of a slot the reader
// has just allocated, takes the lock; the records it points to never move.
struct VSOCK_TS(capability("mutex")) table_lock_t {
    lock_t l;
};
table_lock_t table_lock;
vsock_rec **table VSOCK_TS(guarded_by(table_lock)) VSOCK_TS(pt_guarded_by(table_lock));
// slots whose record is referenced
uint32_t *bitmap VSOCK_TS(guarded_by(table_lock)) VSOCK_TS(pt_guarded_by(table_lock));
int table_size VSOCK_TS(guarded_by(table_lock));
volatile LONG started;
volatile LONG connected_n;
int win_major, win_minor;
bool no_base_handle, no_tcp_stats;
const vsock_backend_t *backend;
// CancelIoEx exists from Vista on; it is looked up so that the program still
// loads on older systems, which get CancelIo (all this thread's I/O on the
// handle).
typedef BOOL(WINAPI *cancel_io_ex_fn)(HANDLE, LPOVERLAPPED);
cancel_io_ex_fn p_cancel_io_ex;
char *(*sp_text_fn)(void);
// Nonzero makes sock_close_os pass socket closes to the closer thread.
volatile DWORD loop_tid;
HANDLE closer_thread;

void table_enter(void) VSOCK_TS(acquire_capability(table_lock));
void table_leave(void) VSOCK_TS(release_capability(table_lock));
// The two primitives themselves are where the analysis takes the lock's
// word for it.
void table_enter(void) VSOCK_TS(no_thread_safety_analysis) { lock_enter(&table_lock.l); }
void table_leave(void) VSOCK_TS(no_thread_safety_analysis) { lock_leave(&table_lock.l); }

uint32_t flags_of(vsock_rec *r) { return (uint32_t)r->flags; }
// The interlocked call returns the old value, so the change is applied once more to return the
// flags as this call left them.
uint32_t flags_or(vsock_rec *r, uint32_t f) { return (uint32_t)InterlockedOr(&r->flags, (LONG)f) | f; }
uint32_t flags_clear(vsock_rec *r, uint32_t f)
{
    return (uint32_t)InterlockedAnd(&r->flags, (LONG)~f) & ~f;
}

bool bit_get(int i) VSOCK_TS(requires_capability(table_lock));
void bit_set(int i, bool on) VSOCK_TS(requires_capability(table_lock));
// Descriptor 70, for example, is bit 6 of word 2. The index must be below table_size.
bool bit_get(int i) { return bitmap[i / 32] & (1u << (i % 32)); }
void bit_set(int i, bool on)
{
    if (on)
        bitmap[i / 32] |= 1u << (i % 32);
    else
        bitmap[i / 32] &= ~(1u << (i % 32));
}

// The record of a descriptor in use; anything else is a programming error.
vsock_rec *rec_of(int fd, const char *op)
{
    // The lock covers the table access alone. The pointer remains usable afterwards because
    // growing the table does not move the records.
    table_enter();
    vsock_rec *r = fd >= 0 && fd < table_size ? table[fd] : nullptr;
    table_leave();
    if (!r || !(flags_of(r) & VSOCK_IN_USE))
        zexit(ZM_UTIL_SOCKET, "%s on unused fd%d", op, fd);
    return r;
}

// The record of an allocated descriptor (one this thread holds).
vsock_rec *rec_at(int fd)
{
    // There is no range or null check here, so fd must come from an allocation that succeeded.
    table_enter();
    vsock_rec *r = table[fd];
    table_leave();
    return r;
}

// Goes by the bitmap rather than VSOCK_IN_USE, so it also finds a record that is closed but still
// referenced. A free or invalid number gives null instead of ending the program.
vsock_rec *rec_any(int fd)
{
    table_enter();
    vsock_rec *r = fd >= 0 && fd < table_size && bit_get(fd) ? table[fd] : nullptr;
    table_leave();
    return r;
}

// A new descriptor and its record (*out).
int rec_alloc(uint32_t flags, vsock_rec **out)
{
    if (!started)
        zexit(ZM_UTIL_SOCKET, "vsock not inited");
    table_enter();
    int fd = 0;
    // The first clear bit wins, so the lowest free number is handed out.
    while (fd < table_size && bit_get(fd))
        fd++;
    if (fd == table_size) {
        // The size goes from 0 to 64, 128, 256 and so on. It stays a multiple of 32, so grown / 32
        // words hold exactly one bit per slot.
        int grown = table_size * 2 < 64 ? 64 : table_size * 2;
        vsock_rec **t = (vsock_rec **)realloc(table, sizeof(*t) * grown);
        uint32_t *bm = (uint32_t *)realloc(bitmap, sizeof(*bm) * (grown / 32));
        if (!t || !bm)
            zexit(ZM_UTIL_SOCKET, "vsock array not free");
        // realloc leaves the added part undefined. Null entries make rec_alloc create the record
        // on first use, and zero bits mark the new slots as free.
        memset(t + table_size, 0, sizeof(*t) * (grown - table_size));
        memset(bm + table_size / 32, 0, sizeof(*bm) * ((grown - table_size) / 32));
        table = t;
        bitmap = bm;
        table_size = grown;
        if (bit_get(fd))
            zexit(ZM_UTIL_SOCKET, "vsock array not free");
    }
    if (!table[fd] && !(table[fd] = (vsock_rec *)calloc(1, sizeof(vsock_rec))))
        zexit(ZM_UTIL_SOCKET, "vsock array not free");
    vsock_rec *r = table[fd];
    // A slot whose bit is clear must have no reference and no in-use flag; otherwise the memset
    // below would wipe a record somebody still works with.
    if (r->refs || (flags_of(r) & VSOCK_IN_USE))
        zexit(ZM_UTIL_SOCKET, "vsock not free");
    memset(r, 0, sizeof(*r));
    r->index = fd;
    r->flags = (LONG)(flags | VSOCK_IN_USE);
    // Zero would not mean "none" for these: 0 is a valid run-time library descriptor, and
    // rec_release would close it.
    r->s = INVALID_SOCKET;
    r->base = INVALID_SOCKET;
    r->crt_fd = -1;
    r->refs = 1;
    bit_set(fd, true);
    table_leave();
    // Done after the lock is left, so the table is not locked during a call to a function set from
    // outside.
    if (vsock_sp_backtrace && sp_text_fn)
        r->sp_text = sp_text_fn();
    *out = r;
    return fd;
}

// Last reference gone: the OS objects close and the slot becomes free.
void rec_release(vsock_rec *r)
{
    // vsock_close has normally dealt with the socket or file already and left INVALID_SOCKET or -1
    // here. Pipe and event handles are closed only now, when no pending operation refers to the
    // record any more.
    if (r->s != INVALID_SOCKET)
        closesocket(r->s);
    if (r->h && r->h != INVALID_HANDLE_VALUE)
        CloseHandle(r->h);
    if (r->crt_fd >= 0)
        _close(r->crt_fd);
    if (r->sbuf.data)
        sbuf_free(&r->sbuf);
    rbuf_free(&r->rbuf);
    free(r->pipe_name);
    free(r->sp_text);
    int fd = r->index;
    table_enter();
    // Reset and bit change happen under one hold of the lock, so rec_alloc cannot pick the slot
    // half reset. The index is put back because error messages use it.
    memset(r, 0, sizeof(*r));
    r->index = fd;
    r->closed = 1;
    r->s = INVALID_SOCKET;
    r->crt_fd = -1;
    bit_set(fd, false);
    table_leave();
}

void rec_ref(vsock_rec *r) { InterlockedIncrement(&r->refs); }
void rec_unref(vsock_rec *r)
{
    // The decremented value itself decides, so exactly one caller sees 0 and releases the record.
    // A negative value means one release too many and is fatal.
    LONG n = InterlockedDecrement(&r->refs);
    if (!n)
        rec_release(r);
    else if (n < 0)
        zexit(ZM_UTIL_SOCKET, "fd%d reference count below 0", r->index);
}

// Must run before another Winsock call can change the last error; callers that close something
// afterwards rely on the code being saved here.
int wsa_fail(void)
{
    zerrno_set(WSAGetLastError());
    return -1;
}

SOCKET raw_socket(int af, int type, int proto)
{
    SOCKET s = WSASocketW(af, type, proto, nullptr, 0,
        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        // Before Windows 7 SP1 the no-inherit flag is refused.
        s = WSASocketW(af, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET)
            SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

SOCKET raw_tcp(void) { return raw_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

// Asks for the socket beneath any layered service providers. If the system cannot tell, the socket
// itself is returned, so the result can be used either way.
SOCKET base_of(SOCKET s)
{
    if (no_base_handle)
        return s;
    SOCKET b = INVALID_SOCKET;
    DWORD n = 0;
    if (WSAIoctl(s, SIO_BASE_HANDLE, nullptr, 0, &b, sizeof(b), &n, nullptr, nullptr))
        return s;
    return b;
}

int set_nonblock(SOCKET s, bool on)
{
    u_long v = on;
    if (ioctlsocket(s, FIONBIO, &v)) {
        wsa_fail();
        return zerr(ZM_UTIL_SOCKET | L_ERR, "failed ioctl(FIOBIO): %m");
    }
    return 0;
}

// From here on the record owns the socket, and vsock_close closes it.
int sock_alloc(SOCKET s, bool nonblock, int type, int proto)
{
    vsock_rec *r;
    int fd = rec_alloc(VSOCK_SOCKET | VSOCK_STREAM | (nonblock ? (uint32_t)VSOCK_NONBLOCK : 0u),
        &r);
    r->s = s;
    r->base = base_of(s);
    r->type = type;
    r->proto = proto;
    return fd;
}

void set_connected(vsock_rec *r, bool on)
{
    if (on == !!r->connected)
        return;
    r->connected = on;
    if (on)
        InterlockedIncrement(&connected_n);
    else
        InterlockedDecrement(&connected_n);
}

// The closer thread: closes the sockets queued to it as procedure calls.
unsigned __stdcall closer_main(void *)
{
    // Queued procedure calls run only while the thread sleeps alertably; SleepEx returns after
    // them, hence the loop.
    for (;;)
        SleepEx(INFINITE, TRUE);
    return 0;
}

void CALLBACK closer_apc(ULONG_PTR s) { closesocket((SOCKET)s); }

void sock_close_os(vsock_rec *r)
{
    SOCKET s = r->s;
    // Taken out of the record first, so that rec_release does not close the same socket again.
    r->s = INVALID_SOCKET;
    // The closer thread is used only once a loop thread is set, from Vista on, and for TCP, UDP or
    // an unspecified protocol. Otherwise the caller closes the socket itself.
    bool offload = loop_tid && win_major >= 6 &&
        (r->proto == IPPROTO_TCP || r->proto == IPPROTO_UDP || r->proto == 0);
    if (offload) {
        if (!closer_thread) {
            unsigned tid;
            closer_thread = (HANDLE)_beginthreadex(nullptr, 0, closer_main, nullptr, 0, &tid);
        }
        if (closer_thread && QueueUserAPC(closer_apc, closer_thread, (ULONG_PTR)s))
            return;
        // If the socket could not be queued, control goes on to the direct close below, so it is
        // closed in either case.
        zerrno_sys();
        zerr(ZM_UTIL_SOCKET | L_ERR, "queue apc to close socket failed: %m");
    }
    closesocket(s);
}

// Blocking I/O on a pipe handle opened for overlapped use.
int pipe_sync_io(vsock_rec *r, bool rd, void *buf, int n)
{
    // A handle opened for overlapped use needs an OVERLAPPED in each call. The event of its own
    // keeps this wait apart from a buffered write that may be pending on the same handle.
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    BOOL ok = rd ? ReadFile(r->h, buf, (DWORD)n, nullptr, &ov)
                 : WriteFile(r->h, buf, (DWORD)n, nullptr, &ov);
    DWORD e = ok ? 0 : GetLastError();
    // An operation that finished at once takes this way too: the byte count pointer above is null,
    // so GetOverlappedResult supplies the count.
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
    // One byte makes the pipe readable. An aborted probe leaves no mark, so another may start
    // later. Any other outcome sets the exception flag, which pipe_ready also reports to readers
    // as the end of the stream.
    if (n == 1)
        flags_or(r, VSOCK_PROBE_BYTE | VSOCK_READABLE);
    else if (err != ERROR_OPERATION_ABORTED)
        flags_or(r, VSOCK_EXCEPTION | (pipe_gone(err) ? (uint32_t)VSOCK_BROKEN : 0u));
    rec_unref(r);
}

void probe_start(vsock_rec *r)
{
    // One probe at a time: a second would overwrite the byte in r->probe before pipe_read has
    // taken it. After an exception there is nothing more to probe for.
    if (flags_of(r) & (VSOCK_READ_PENDING | VSOCK_PROBE_BYTE | VSOCK_EXCEPTION))
        return;
    memset(&r->rov, 0, sizeof(r->rov));
    flags_or(r, VSOCK_READ_PENDING);
    // Keeps the record, with the OVERLAPPED and the byte the system writes to, until probe_done
    // drops the reference.
    rec_ref(r);
    if (ReadFileEx(r->h, &r->probe, 1, &r->rov, probe_done))
        return;
    DWORD e = GetLastError();
    // No completion routine runs for a read that did not start, so the flag and the reference are
    // taken back here.
    flags_clear(r, VSOCK_READ_PENDING);
    rec_unref(r);
    if (!pipe_gone(e) && e != ERROR_INVALID_HANDLE) {
        zerrno_set((int)e);
        zexit(ZM_UTIL_SOCKET, "cant read from handle: %m");
    }
    flags_or(r, VSOCK_EXCEPTION | (e == ERROR_INVALID_HANDLE ? 0u : (uint32_t)VSOCK_BROKEN));
}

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
        // Bytes leave the buffer only after they were written. If 100 were handed over and 60
        // written, 40 stay in front and go out with the next write.
        sbuf_consume(&r->sbuf, (int)n);
        if (sbuf_room(&r->sbuf) > 0)
            flags_or(r, VSOCK_WRITABLE);
        // vsock_close has cleared VSOCK_IN_USE if the descriptor was closed meanwhile; then no
        // further write starts and the reference dropped below may be the last.
        if (flags_of(r) & VSOCK_IN_USE)
            pipe_write_start(r);
    }
    rec_unref(r);
}

// Hands the buffered bytes to an overlapped write unless one is pending.
void pipe_write_start(vsock_rec *r)
{
    // One write at a time keeps the bytes in order; write_done starts the next one if more was
    // buffered in the meantime.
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
    // As with the probe, a write that failed to start gets no completion call, so its flag and
    // reference are undone here.
    flags_clear(r, VSOCK_WRITE_PENDING);
    rec_unref(r);
    if (!pipe_gone(e)) {
        zerrno_set((int)e);
        zexit(ZM_UTIL_SOCKET, "WriteFileEx failed: %m");
    }
    flags_or(r, VSOCK_BROKEN | VSOCK_EXCEPTION);
}

// Serves the probe's byte first, then what the pipe holds. The result 0 means the end of the
// stream; -1 with VSOCK_EWOULDBLOCK means nothing can be had now.
int pipe_read(vsock_rec *r, void *buf, int n)
{
    int got = 0;
    uint32_t f = flags_of(r);
    // The probe took this byte out of the pipe ahead of everything still in there, so it must come
    // first in the buffer.
    if (f & VSOCK_PROBE_BYTE) {
        ((char *)buf)[0] = r->probe;
        flags_clear(r, VSOCK_PROBE_BYTE | VSOCK_READABLE);
        got = 1;
        if (n == 1)
            return 1;
    } else if (f & VSOCK_READ_PENDING) {
        // The pending probe will get the next byte. A read beside it could return later bytes
        // first, so even a blocking descriptor reports would-block here.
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
        // With the probe's byte in hand the call returns rather than wait for more; at the end of
        // the stream got is 0, which tells the caller so.
        if (got || eos)
            return got;
        if (flags_of(r) & VSOCK_NONBLOCK) {
            zerrno_set(VSOCK_EWOULDBLOCK);
            return -1;
        }
    }
    // Asking for no more than is there keeps the read from waiting. With n 16, one probe byte and
    // 4 bytes available, want goes from 15 to 4 and the call returns 5. On a blocking descriptor
    // with nothing available, want stays whole and the read waits.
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

// A blocking descriptor writes straight to the pipe and waits. A non-blocking one copies into
// sbuf, and the bytes go out through overlapped writes, so an error of the pipe may show only in a
// later call.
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
    // With room for 100 bytes and n 150, 100 are buffered and returned, and the error slot says
    // VSOCK_EWOULDBLOCK. The caller has to offer the other 50 again.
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

int file_read(vsock_rec *r, void *buf, int n)
{
    DWORD got = 0;
    // The read uses the OS handle under the run-time library's descriptor, so that library's
    // buffering and newline translation play no part.
    if (ReadFile((HANDLE)_get_osfhandle(r->crt_fd), buf, (DWORD)n, &got, nullptr))
        return (int)got;
    DWORD e = GetLastError();
    // A closed writing end counts as the end of the file.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA)
        return 0;
    zerrno_set(VSOCK_EWOULDBLOCK);
    return -1;
}

int file_write(vsock_rec *r, const void *buf, int n)
{
    if (flags_of(r) & VSOCK_NONBLOCK)
        zexit(ZM_UTIL_SOCKET, "assert: vsock type file does not support non blocking mode");
    DWORD put = 0;
    if (!WriteFile((HANDLE)_get_osfhandle(r->crt_fd), buf, (DWORD)n, &put, nullptr))
        return zerrno_sys();
    return (int)put;
}

int sock_send(SOCKET s, const char *buf, int n)
{
    for (;;) {
        // When buffers are short, 8192 bytes are tried again as 4096, 2048 and 1024; at 1024 the
        // error goes to the caller. The count may thus be below n, and the caller sends the rest,
        // as full_io does.
        int put = send(s, buf, n, 0);
        if (put >= 0)
            return put;
        int e = WSAGetLastError();
        // A system short of buffers takes the write in halves.
        if (e == WSAENOBUFS && n > 1024)
            return sock_send(s, buf, n / 2);
        if (e != WSAEINTR)
            return wsa_fail();
    }
}

// The pipe part of a single-descriptor wait: 1, 2 or 4 when that type holds.
int pipe_ready(vsock_rec *r, int types)
{
    // Just one type is reported, in this order: data, room to write, exception. A caller that
    // asked for read and except sees a broken pipe as except; one that asked for read alone sees
    // it as readable, and its read then returns 0.
    uint32_t f = flags_of(r);
    if ((types & VSOCK_READ) && (f & VSOCK_PROBE_BYTE))
        return VSOCK_READ;
    // Writable means room in sbuf; it says nothing of whether the other end is reading.
    if ((types & VSOCK_WRITE) && !(f & VSOCK_BROKEN) && sbuf_room(&r->sbuf) > 0)
        return VSOCK_WRITE;
    if ((types & VSOCK_EXCEPT) && (f & (VSOCK_BROKEN | VSOCK_EXCEPTION)))
        return VSOCK_EXCEPT;
    // The end of the stream is something a reader must see.
    if ((types & VSOCK_READ) && (f & VSOCK_EXCEPTION))
        return VSOCK_READ;
    return 0;
}

int pipe_wait(vsock_rec *r, int *types, int timeout_ms)
{
    int got = pipe_ready(r, *types);
    if (got) {
        *types = got;
        return 1;
    }
    // A probe that was already pending belongs to someone else and is left running; only one
    // started here is cancelled below.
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
        // The sleep must be alertable, or probe_done and write_done would not run and the flags
        // would not change. It also ends early for unrelated calls, so the flags and the time left
        // are looked at again.
        SleepEx(left < 0 ? INFINITE : (DWORD)left, TRUE);
    }
    // The cancelled read still writes to the record until its completion has run, so that is
    // waited for. A byte may have come in before the cancel took effect, hence the second look. If
    // a type was already found, the byte stays in the record for the next pipe_read.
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

const char *set_name(int which) { return which == 0 ? "read" : which == 1 ? "write" : "except"; }

int sock_wait(vsock_rec *r, int *types, int timeout_ms)
{
    if (backend && backend->release)
        backend->release(r->index);
    fd_set sets[3];
    // Set i stands for bit 1 << i of the mask: 0 read, 1 write, 2 except.
    for (int i = 0; i < 3; i++) {
        FD_ZERO(&sets[i]);
        if (*types & (1 << i))
            FD_SET(r->s, &sets[i]);
    }
    // Winsock's select refuses three empty sets, so a wait for nothing becomes a plain alertable
    // sleep.
    if (!*types) {
        SleepEx(timeout_ms < 0 ? INFINITE : (DWORD)timeout_ms, TRUE);
        return 0;
    }
    // 2500 ms gives 2 s and 500000 us. A negative timeout does not use tv: select gets null and
    // waits without limit.
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int n = select(0, &sets[0], &sets[1], &sets[2], timeout_ms < 0 ? nullptr : &tv);
    if (n < 0) {
        int e = WSAGetLastError();
        if (e == WSAEINVAL)
            e = WSAEINTR;
        if (e == WSAENOTSOCK) {
            char *list = nullptr;
            for (int i = 0; i < 3; i++) {
                for (u_int j = 0; j < sets[i].fd_count; j++)
                    str_catfmt(&list, "%s[%d] osfd%d vfd%d, ", set_name(i), (int)j,
                        (int)sets[i].fd_array[j], r->index);
            }
            zerr(ZM_UTIL_SOCKET | L_ERR, "vsock_select(): a member of fd_set was invalid: %s",
                list ? list : "");
            str_free(&list);
        }
        zerrno_set(e);
        return -1;
    }
    *types = (FD_ISSET(r->s, &sets[0]) ? VSOCK_READ : 0) |
        (FD_ISSET(r->s, &sets[1]) ? VSOCK_WRITE : 0) |
        (FD_ISSET(r->s, &sets[2]) ? VSOCK_EXCEPT : 0);
    return n ? 1 : 0;
}

// The port is held by a listening socket in the system's TCP table.
bool port_listened(int port)
{
    DWORD size = 0;
    void *tab = nullptr;
    // With a null buffer the call only reports the size needed.
    DWORD rc = GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    for (int tries = 0; tries < 2; tries++) {
        // Connections come and go between the calls: room for some more.
        size += size / 4 + 1024;
        tab = realloc(tab, size);
        rc = GetExtendedTcpTable(tab, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        if (rc != ERROR_INSUFFICIENT_BUFFER)
            break;
    }
    if (rc != NO_ERROR) {
        zerrno_set((int)rc);
        zexit(ZM_UTIL_SOCKET, "failed getting tcp table");
    }
    MIB_TCPTABLE_OWNER_PID *t = (MIB_TCPTABLE_OWNER_PID *)tab;
    bool found = false;
    for (DWORD i = 0; i < t->dwNumEntries && !found; i++) {
        // The table keeps the port in network byte order in the low 16 bits. Only the port is
        // compared, so a listener on another local address counts as well.
        found = t->table[i].dwState == MIB_TCP_STATE_LISTEN &&
            ntohs((u_short)t->table[i].dwLocalPort) == port;
    }
    free(tab);
    return found;
}

int bind_port(vsock_rec *r, const sockaddr_in *a)
{
    int port = ntohs(a->sin_port);
    if (!bind(r->s, (const sockaddr *)a, sizeof(*a)))
        return 0;
    // Port 0 lets the system choose, so the retry applies to a given port only.
    if (port && WSAGetLastError() == WSAEADDRINUSE) {
        if (port_listened(port)) {
            zerrno_set(WSAEADDRINUSE);
            return zerr(ZM_UTIL_SOCKET | L_ERR, "failed bind() %d: have listen on the port",
                port);
        }
        // On Windows SO_REUSEADDR would let the bind succeed even on a port with a live listener.
        // It is therefore set only after the first bind failed and the table showed no listener
        // there.
        BOOL on = TRUE;
        if (setsockopt(r->s, SOL_SOCKET, SO_REUSEADDR, (const char *)&on, sizeof(on))) {
            wsa_fail();
            zexit(ZM_UTIL_SOCKET, "failed SO_REUSEADDR: %m");
        }
        if (!bind(r->s, (const sockaddr *)a, sizeof(*a)))
            return 0;
    }
    wsa_fail();
    return zerr(ZM_UTIL_SOCKET | L_ERR, "failed bind() %d: %m", port);
}

bool is_loopback(const sockaddr_in *a) { return a->sin_addr.s_addr == htonl(INADDR_LOOPBACK); }

bool has_local_port(SOCKET s)
{
    // getsockname fails on a socket that was never bound, which also means that it has no port.
    sockaddr_in me = {};
    int len = sizeof(me);
    return !getsockname(s, (sockaddr *)&me, &len) && me.sin_port;
}

// Replaces the socket by a new one bound to 127.0.0.1 at a random port.
int sock_replace(vsock_rec *r)
{
    SOCKET s = raw_socket(AF_INET, r->type ? r->type : SOCK_STREAM, r->proto);
    if (s == INVALID_SOCKET)
        return wsa_fail();
    // The new socket starts out blocking, so the mode recorded in the flags is set on it again.
    if ((flags_of(r) & VSOCK_NONBLOCK) && set_nonblock(s, true)) {
        closesocket(s);
        return -1;
    }
    sockaddr_in me = {};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 1000; tries++) {
        // The result lies between 1000 and 64999, so it fits a port number.
        me.sin_port = htons((u_short)(1000 + rand() % 64000));
        if (!bind(s, (sockaddr *)&me, sizeof(me)))
            break;
        if (tries == 999) {
            wsa_fail();
            closesocket(s);
            return -1;
        }
    }
    // The back end hears of the change while the old socket is still open. The descriptor number
    // stays the same; only the socket behind it changes, so a socket value read earlier is stale.
    if (backend && backend->close)
        backend->close(r->index);
    closesocket(r->s);
    r->s = s;
    r->base = base_of(s);
    return 0;
}

// Tries the connection at most three times: a loopback connect that fails with WSAEADDRINUSE gets
// a new socket up to twice. A socket that already had a local port is not replaced, since the
// caller may count on that port. For a non-blocking socket the usual result is -1 with
// WSAEWOULDBLOCK in the error slot.
int sock_connect(vsock_rec *r, const sockaddr_in *a)
{
    bool vista_blocking = win_major == 6 && win_minor == 0 && is_loopback(a) &&
        (flags_of(r) & VSOCK_NONBLOCK);
    for (int replaced = 0;; replaced++) {
        bool had_port = has_local_port(r->s);
        if (vista_blocking) {
            // While an event selection is active Winsock refuses to make a socket blocking, so it
            // is removed first.
            WSAEventSelect(r->s, nullptr, 0);
            set_nonblock(r->s, false);
        }
        int rc = connect(r->s, (const sockaddr *)a, sizeof(*a));
        // Read before set_nonblock, whose Winsock call could change the last error.
        int e = rc ? WSAGetLastError() : 0;
        if (vista_blocking)
            set_nonblock(r->s, true);
        if (!rc) {
            set_connected(r, true);
            return 0;
        }
        if (e == WSAEADDRINUSE && is_loopback(a) && !had_port && replaced < 2 &&
            !sock_replace(r))
            continue;
        zerrno_set(e);
        return -1;
    }
}

} // namespace

bool vsock_tag_assert;
bool vsock_sp_backtrace;

// At process exit: the module end, with its report of what is still open.
static void exit_teardown(void *) { vsock_uninit(); }

void vsock_init(void)
{
    // Only the call that turns started from 0 to 1 goes on; further calls return at once.
    if (InterlockedCompareExchange(&started, 1, 0))
        return;
    // The table outlives a module end, so a later start finds it intact.
    static bool lock_ready;
    if (!lock_ready) {
        lock_init(&table_lock.l);
        lock_ready = true;
        thread_hook_add(THREAD_HOOK_EXIT, exit_teardown, nullptr);
    }
    // The structure's size must be filled in, or GetVersionExW fails.
    OSVERSIONINFOW vi = {sizeof(vi)};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExW(&vi);
#pragma GCC diagnostic pop
    win_major = (int)vi.dwMajorVersion;
    win_minor = (int)vi.dwMinorVersion;
    if (HMODULE k32 = GetModuleHandleW(L"kernel32.dll"))
        p_cancel_io_ex = (cancel_io_ex_fn)(void *)GetProcAddress(k32, "CancelIoEx");
    if (win_major >= 6) {
        HMODULE ip = (HMODULE)compat_dll_load(L"iphlpapi.dll");
        if (!ip || !GetProcAddress(ip, "GetPerTcpConnectionEStats")) {
            no_tcp_stats = true;
            zerr(ZM_UTIL_SOCKET | L_ERR, "no tcp statistics");
        }
    }
    WSADATA wsa;
    int rc = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (rc) {
        zerrno_set(rc);
        zexit(ZM_UTIL_SOCKET, "failed WSAStartup (%m)");
    }
    // Before Vista the base-handle ioctl is unknown and the socket is its own
    // base; the probe finds that out the same way.
    SOCKET t = raw_tcp();
    SOCKET b = INVALID_SOCKET;
    DWORD n = 0;
    no_base_handle = t == INVALID_SOCKET ||
        WSAIoctl(t, SIO_BASE_HANDLE, nullptr, 0, &b, sizeof(b), &n, nullptr, nullptr) != 0;
    if (t != INVALID_SOCKET)
        closesocket(t);
    const char *v = getenv("TAG_ASSERT");
    // Unset, empty and "0" mean off; any other text means on.
    vsock_tag_assert = v && *v && strcmp(v, "0");
    v = getenv("FD_SP_BACKTRACE");
    vsock_sp_backtrace = v && *v && strcmp(v, "0");
}

// Returns a string the caller frees, or null if no slot is taken. Descriptors 3 and 7 give "3 7 ".
// It goes by the bitmap, so closed descriptors that are still referenced are listed too.
char *vsock_open_list(void)
{
    char *out = nullptr;
    table_enter();
    for (int i = 0; i < table_size; i++) {
        if (!bit_get(i))
            continue;
        if (vsock_sp_backtrace)
            str_catfmt(&out, "%d: %s\n", i, table[i]->sp_text ? table[i]->sp_text : "");
        else
            str_catfmt(&out, "%d ", i);
    }
    table_leave();
    return out;
}

void vsock_uninit(void)
{
    // Only the call that turns started from 1 to 0 goes on, so an explicit end followed by the
    // exit hook reports once.
    if (!InterlockedCompareExchange(&started, 0, 1))
        return;
    char *list = vsock_open_list();
    // The list ends in a space or a line break, so the format has none before "were". The
    // descriptors are only reported, not closed.
    if (list)
        zerr_perr(ZM_UTIL_SOCKET, "socket_memleak", 1, L_ERR, "%swere open at exit", list);
    str_free(&list);
    if (WSACleanup()) {
        wsa_fail();
        zerr(ZM_UTIL_SOCKET | L_ERR, "WSACleanup() failed: %m");
    }
}

int vsock_tcp(bool nonblock)
{
    SOCKET s = raw_tcp();
    if (s == INVALID_SOCKET) {
        wsa_fail();
        return zerr(ZM_UTIL_SOCKET | L_ERR, "failed socket(): %m");
    }
    if (nonblock && set_nonblock(s, true)) {
        closesocket(s);
        return -1;
    }
    return sock_alloc(s, nonblock, SOCK_STREAM, IPPROTO_TCP);
}

int vsock_tcp_bind(const char *ip, int port, bool nonblock)
{
    int fd = vsock_tcp(nonblock);
    if (fd < 0)
        return -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    // A null ip binds to all local addresses.
    a.sin_addr.s_addr = ip ? inet_addr(ip) : htonl(INADDR_ANY);
    if (bind_port(rec_at(fd), &a)) {
        // Saved because closing the descriptor may change the error slot, and the caller should
        // see why the bind failed.
        int e = zerrno_get();
        vsock_close(fd);
        zerrno_set(e);
        return -1;
    }
    return fd;
}

int vsock_pipe(const char *name)
{
    vsock_rec *r;
    int fd = rec_alloc(VSOCK_PIPE | VSOCK_STREAM, &r);
    r->pipe_name = strdup(name ? name : "");
    // No pipe is open until vsock_connect; vsock_close, vsock_probe and rec_release test for this
    // value.
    r->h = INVALID_HANDLE_VALUE;
    sbuf_init(&r->sbuf, fd);
    sbuf_set_max(&r->sbuf, VSOCK_PIPE_SBUF_MAX);
    return fd;
}

int vsock_file(int crt_fd)
{
    vsock_rec *r;
    int fd = rec_alloc(VSOCK_FILE | VSOCK_STREAM, &r);
    // The record takes over the descriptor: vsock_close closes it, so the caller must not.
    r->crt_fd = crt_fd;
    return fd;
}

int vsock_event(void *event_handle)
{
    vsock_rec *r;
    int fd = rec_alloc(VSOCK_EVENT, &r);
    // The handle now belongs to the record, and rec_release closes it.
    r->h = (HANDLE)event_handle;
    return fd;
}

int vsock_pipe_server_pid(int fd, uint32_t *pid)
{
    vsock_rec *r = rec_of(fd, "pipe_server_pid");
    // Needs a pipe that vsock_connect has already opened.
    if (!(flags_of(r) & VSOCK_PIPE) || r->h == INVALID_HANDLE_VALUE) {
        zerrno_set(VSOCK_EINVAL);
        return -1;
    }
    return compat_pipe_server_pid(r->h, pid);
}

int vsock_connect_addr(int fd, const void *addr, int len)
{
    vsock_rec *r = rec_of(fd, "connect");
    // The address is read as a sockaddr_in, so a shorter one is refused before it is touched.
    if (len < (int)sizeof(sockaddr_in)) {
        zerrno_set(VSOCK_EINVAL);
        return -1;
    }
    if (!(flags_of(r) & VSOCK_SOCKET))
        zexit(ZM_UTIL_SOCKET, "connect on non-socket fd%d", fd);
    return sock_connect(r, (const sockaddr_in *)addr);
}

int vsock_connect(int fd, const char *ip, int port)
{
    vsock_rec *r = rec_of(fd, "connect");
    if (flags_of(r) & VSOCK_PIPE) {
        wchar_t *path = utf8_to_utf16(sv_fmt("\\\\.\\pipe\\wyn_%s", r->pipe_name));
        // The server may learn who we are but not act as us: whoever made
        // the pipe would otherwise get our (elevated) rights.
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        // The path is released before the handle is checked, so the failure return does not leak
        // it.
        free(path);
        if (h == INVALID_HANDLE_VALUE)
            return zerrno_sys();
        r->h = h;
        r->connected = 1;
        // The buffer is still empty, so there is room to write from the start.
        flags_or(r, VSOCK_WRITABLE);
        return 0;
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = inet_addr(ip);
    if (a.sin_addr.s_addr == INADDR_NONE) {
        zerrno_set(WSAEINVAL);
        return -1;
    }
    return vsock_connect_addr(fd, &a, sizeof(a));
}

int vsock_set_nonblock(int fd, bool on)
{
    vsock_rec *r = rec_of(fd, "set_nonblock");
    if (flags_of(r) & VSOCK_SOCKET) {
        // An event selection keeps a socket non-blocking, and switching to blocking would fail
        // while it is active. Calling this function therefore ends any selection on the socket.
        if (WSAEventSelect(r->s, nullptr, 0)) {
            wsa_fail();
            return zerr(ZM_UTIL_SOCKET | L_ERR, "WSAEventSelect: %m");
        }
        if (set_nonblock(r->s, on))
            return -1;
    }
    // Pipes have just this flag, which pipe_read and pipe_write consult. On a file it makes the
    // next write fatal, as file_write does not support the mode.
    if (on)
        flags_or(r, VSOCK_NONBLOCK);
    else
        flags_clear(r, VSOCK_NONBLOCK);
    return 0;
}

int vsock_set_nodelay(int fd, bool on)
{
    vsock_rec *r = rec_of(fd, "set_nodelay");
    // The option exists for TCP alone; other kinds report success, so callers need not ask first.
    if (!(flags_of(r) & VSOCK_SOCKET))
        return 0;
    BOOL v = on;
    if (setsockopt(r->s, IPPROTO_TCP, TCP_NODELAY, (const char *)&v, sizeof(v))) {
        wsa_fail();
        return zerr(ZM_UTIL_SOCKET | L_ERR, "failed setsockopt(TCP_NODELAY): %m");
    }
    return 0;
}

void vsock_tag_set(int fd, uint32_t tag) { rec_of(fd, "tag")->tag = tag; }

int vsock_tag_check(int fd, uint32_t tag)
{
    vsock_rec *r = rec_of(fd, "tag");
    if (r->tag == tag)
        return 0;
    // A mismatch ends the program only when TAG_ASSERT turned that on; otherwise it is logged and
    // returned as an error.
    if (vsock_tag_assert)
        zexit(ZM_UTIL_SOCKET, "invalid socket tag fd%d %x!=%x", fd, r->tag, tag);
    return zerr(ZM_UTIL_SOCKET | L_ERR, "invalid socket tag fd%d %x!=%x", fd, r->tag, tag);
}

// While the flag is on, writing to or closing the descriptor ends the program; reading is still
// allowed.
void vsock_assert_close(int fd, bool on)
{
    vsock_rec *r = rec_of(fd, "assert_close");
    if (on)
        flags_or(r, VSOCK_ASSERT_CLOSE);
    else
        flags_clear(r, VSOCK_ASSERT_CLOSE);
}

// Reads from the OS object, past any layers. Connected pipes, stream sockets and files can be
// read; an event is a fatal mistake. 0 is the end of the stream, or the answer to a request for no
// bytes.
int vsock_raw_read(int fd, void *buf, int n)
{
    vsock_rec *r = rec_of(fd, "read");
    uint32_t f = flags_of(r);
    int got;
    if ((f & VSOCK_SOCKET) && (f & VSOCK_STREAM)) {
        for (;;) {
            got = recv(r->s, (char *)buf, n, 0);
            if (got >= 0)
                break;
            int e = WSAGetLastError();
            // A zero-length read with nothing waiting is a success with 0 bytes, not a would-block
            // error.
            if (e == WSAEWOULDBLOCK && !n) {
                got = 0;
                break;
            }
            if (e != WSAEINTR)
                return wsa_fail();
        }
    } else if ((f & VSOCK_PIPE) && (f & VSOCK_STREAM)) {
        got = pipe_read(r, buf, n);
    } else if (f & VSOCK_FILE) {
        got = file_read(r, buf, n);
    } else if (f & (VSOCK_SOCKET | VSOCK_PIPE | VSOCK_EVENT)) {
        zexit(ZM_UTIL_SOCKET, "read from non-stream|file socket");
    } else {
        zexit(ZM_UTIL_SOCKET, "invalid vsock type %d", (int)f);
    }
    if (got > 0)
        r->rbytes += got;
    return got;
}

int vsock_raw_write(int fd, const void *buf, int n)
{
    vsock_rec *r = rec_of(fd, "write");
    uint32_t f = flags_of(r);
    // Checked before the length, so even an empty write is caught.
    if (f & VSOCK_ASSERT_CLOSE)
        zexit(ZM_UTIL_SOCKET, "sock_write fd%d with ASSERT_CLOSE: %x", fd, (unsigned)f);
    if (!n)
        return 0;
    int put;
    if ((f & VSOCK_SOCKET) && (f & VSOCK_STREAM))
        put = sock_send(r->s, (const char *)buf, n);
    else if ((f & VSOCK_PIPE) && (f & VSOCK_STREAM))
        put = pipe_write(r, buf, n);
    else if (f & VSOCK_FILE)
        put = file_write(r, buf, n);
    else
        zexit(ZM_UTIL_SOCKET, "write to non-stream|file socket");
    if (put > 0)
        r->wbytes += put;
    return put;
}

int vsock_read(int fd, void *buf, int n)
{
    vsock_rec *r = rec_of(fd, "read");
    // Without layers the OS object is read directly. With them the top layer takes the call, and
    // the layers below are reached only through it.
    if (!r->stack)
        return vsock_raw_read(fd, buf, n);
    for (;;) {
        int got = vsock_layer_read(r->stack, buf, n);
        if (got >= 0 || zerrno_get() != WSAEINTR)
            return got;
    }
}

int vsock_write(int fd, const void *buf, int n)
{
    vsock_rec *r = rec_of(fd, "write");
    if (!r->stack)
        return vsock_raw_write(fd, buf, n);
    for (;;) {
        int put = vsock_layer_write(r->stack, buf, n);
        if (put >= 0 || zerrno_get() != WSAEINTR)
            return put;
    }
}

// Repeats the transfer until n bytes are done. The timeout applies to each wait, so the whole call
// may take longer. With n 10 and 4 bytes moved when a wait runs out, a read returns 4 and a write
// returns -2; a read without any byte returns -2 too.
static int full_io(int fd, void *buf, int n, int timeout_ms, bool rd)
{
    int done = 0;
    for (;;) {
        int rc = rd ? vsock_read(fd, (char *)buf + done, n - done)
                    : vsock_write(fd, (const char *)buf + done, n - done);
        if (rc < 0 && zerrno_get() != VSOCK_EWOULDBLOCK)
            return -1;
        // Nothing moved although bytes are left: the stream has ended, and the short count tells
        // the caller how much arrived.
        if (rc == 0 && n - done > 0)
            return done;
        if (rc > 0)
            done += rc;
        if (done == n)
            return done;
        // The exception type is asked for as well, so that a broken pipe ends the wait; the next
        // transfer then reports the condition.
        int types = (rd ? VSOCK_READ : VSOCK_WRITE) | VSOCK_EXCEPT;
        int w = vsock_wait(fd, &types, timeout_ms);
        if (w < 0)
            return -1; // logged by the wait
        if (w == 0)
            return rd && done ? done : -2;
    }
}

int vsock_read_full(int fd, void *buf, int n, int timeout_ms)
{
    return full_io(fd, buf, n, timeout_ms, true);
}

int vsock_write_full(int fd, const void *buf, int n, int timeout_ms)
{
    return full_io(fd, (void *)buf, n, timeout_ms, false);
}

// On entry *types is the mask wanted, on a successful return the part that holds, 0 after a
// timeout. Returns 1, 0 or -1. Only sockets and pipes can be waited for; other kinds end the
// program.
int vsock_wait(int fd, int *types, int timeout_ms)
{
    vsock_rec *r = rec_of(fd, "wait");
    uint32_t f = flags_of(r);
    if (f & VSOCK_SOCKET) {
        int rc = sock_wait(r, types, timeout_ms);
        if (rc < 0)
            zerr(ZM_UTIL_SOCKET | L_ERR, "select failed: %m");
        return rc;
    }
    if (f & VSOCK_PIPE)
        return pipe_wait(r, types, timeout_ms);
    zexit(ZM_UTIL_SOCKET, "select_single is not supported");
}

int vsock_shutdown(int fd, int how)
{
    vsock_rec *r = rec_of(fd, "shutdown");
    // Only sockets have a shutdown of the OS; for other kinds just the back end is told. If the OS
    // call fails, the back end is not told.
    if ((flags_of(r) & VSOCK_SOCKET) && shutdown(r->s, how)) {
        wsa_fail();
        return zerr(ZM_UTIL_SOCKET | L_ERR, "failed shutdown: %m");
    }
    if (backend && backend->shutdown)
        backend->shutdown(fd);
    return 0;
}

// vsock_pair connects through this pointer, so another function with the same contract can take
// the place of that step.
int (*vsock_pair_connect)(int fd, const void *addr, int len) = vsock_connect_addr;

namespace {

// The pair's own connection must reach its listener within this long, and
// at most this many connections of other programs are dropped on the way.
const int PAIR_ACCEPT_MS = 2000;
const int PAIR_FOREIGN_MAX = 16;

// Accepts on the pair's (non-blocking) listener the connection whose peer is
// `me`; others that got there first are closed. The accepted socket, or
// INVALID_SOCKET with the code in the error slot.
SOCKET pair_accept(int lfd, SOCKET ls, const sockaddr_in *me)
{
    // One deadline for the whole call: dropping a foreign connection does not extend the time.
    int64_t end = time_ms() + PAIR_ACCEPT_MS;
    for (int dropped = 0;;) {
        int64_t left = end - time_ms();
        int types = VSOCK_READ;
        int w = left > 0 ? vsock_wait(lfd, &types, (int)left) : 0;
        if (w < 0)
            return INVALID_SOCKET;
        if (!w) {
            zerrno_set(WSAETIMEDOUT);
            return INVALID_SOCKET;
        }
        sockaddr_in peer = {};
        int len = sizeof(peer);
        SOCKET s = accept(ls, (sockaddr *)&peer, &len);
        if (s == INVALID_SOCKET && WSAGetLastError() == WSAEWOULDBLOCK)
            continue; // it went away between the wait and the accept
        if (s == INVALID_SOCKET) {
            wsa_fail();
            return INVALID_SOCKET;
        }
        // The peer's address and port must equal the local end of the pair's own client socket.
        // Another program can reach the loopback listener, but its connection has a different
        // port.
        if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == me->sin_addr.s_addr &&
            peer.sin_port == me->sin_port)
            return s;
        closesocket(s);
        zerr(ZM_UTIL_SOCKET | L_NOTICE, "pair listener: dropped a connection from port %d",
            ntohs(peer.sin_port));
        if (++dropped >= PAIR_FOREIGN_MAX) {
            zerrno_set(WSAECONNREFUSED);
            return INVALID_SOCKET;
        }
    }
}

} // namespace

// Makes two connected loopback TCP sockets, both blocking. On failure both entries stay -1, and
// the error slot keeps the first cause.
int vsock_pair(int fds[2])
{
    fds[0] = fds[1] = -1;
    // The listener is non-blocking so that accept cannot hang if a connection vanishes after the
    // wait.
    int lfd = vsock_tcp(true), cfd = -1;
    if (lfd < 0)
        return zerr(ZM_UTIL_SOCKET | L_ERR, "cant create server sock");
    vsock_rec *lr = rec_at(lfd);
    flags_or(lr, VSOCK_PAIR_LISTEN);
    sockaddr_in a = {}, me = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(a);
    SOCKET s;
    // Port 0 makes the system choose a free port; getsockname then puts it into a for the connect.
    if (bind(lr->s, (sockaddr *)&a, sizeof(a)) || getsockname(lr->s, (sockaddr *)&a, &len)) {
        wsa_fail();
        zerr(ZM_UTIL_SOCKET | L_ERR, "getsockname failed");
        goto fail;
    }
    // Room for connections of others that get in first: they are dropped.
    if (listen(lr->s, PAIR_FOREIGN_MAX)) {
        wsa_fail();
        zerr(ZM_UTIL_SOCKET | L_ERR, "listen failed");
        goto fail;
    }
    cfd = vsock_tcp(false);
    if (cfd < 0) {
        zerr(ZM_UTIL_SOCKET | L_ERR, "create sock failed");
        goto fail;
    }
    // This blocking connect finishes before accept is called, because the system completes it into
    // the listener's backlog; one thread can therefore do both.
    if (vsock_pair_connect(cfd, &a, sizeof(a))) {
        zerr(ZM_UTIL_SOCKET | L_ERR, "connect failed: port %d: %m ", ntohs(a.sin_port));
        goto fail;
    }
    len = sizeof(me);
    // Read after the connect, since only then is the local port fixed, and sock_connect may have
    // replaced the socket.
    if (getsockname(rec_at(cfd)->s, (sockaddr *)&me, &len)) {
        wsa_fail();
        zerr(ZM_UTIL_SOCKET | L_ERR, "getsockname failed");
        goto fail;
    }
    s = pair_accept(lfd, lr->s, &me);
    if (s == INVALID_SOCKET) {
        zerr(ZM_UTIL_SOCKET | L_ERR, "accept pipe failed %m");
        goto fail;
    }
    // It took the non-blocking mode of the listener.
    if (set_nonblock(s, false)) {
        closesocket(s);
        goto fail;
    }
    vsock_close(lfd);
    // accept has no way to ask for a handle that child processes do not inherit, so it is set
    // afterwards.
    SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    fds[0] = cfd;
    fds[1] = sock_alloc(s, false, SOCK_STREAM, IPPROTO_TCP);
    // This end did not go through sock_connect, which marks the other one.
    set_connected(rec_at(fds[1]), true);
    return 0;
fail:
    // The closes below may change the error slot, so the cause is put back after them.
    int e = zerrno_get();
    vsock_close(lfd);
    if (cfd >= 0)
        vsock_close(cfd);
    zerrno_set(e);
    return -1;
}

int vsock_close(int fd)
{
    table_enter();
    vsock_rec *r = fd >= 0 && fd < table_size ? table[fd] : nullptr;
    table_leave();
    if (!r || !(flags_of(r) & VSOCK_IN_USE))
        zexit(ZM_UTIL_SOCKET, "double sock_close fd%d", fd);
    uint32_t f = flags_of(r);
    if (f & VSOCK_ASSERT_CLOSE)
        zexit(ZM_UTIL_SOCKET, "sock_close fd%d with ASSERT_CLOSE. tag %x", fd, r->tag);
    // Layers go from the top down. Each is unlinked before its destroy runs, so the record does
    // not point to a layer being taken apart. priv is the business of destroy; only the layer
    // itself is freed here.
    while (vsock_layer_t *l = r->stack) {
        r->stack = l->below;
        if (l->ops->destroy)
            l->ops->destroy(l);
        free(l);
    }
    int rc = 0;
    if (f & (VSOCK_PIPE | VSOCK_EVENT)) {
        if (f & VSOCK_EVENT) {
            if (backend && backend->close)
                backend->close(fd);
        } else if (r->h != INVALID_HANDLE_VALUE) {
            // Only the probe is cancelled. A pending write may still finish; its reference keeps
            // the handle and the inflight bytes alive after this function returns.
            if (f & VSOCK_READ_PENDING)
                vsock_cancel_io(r->h, &r->rov);
            // Completion routines of this thread run now, so the record's
            // references drop while it is still known; a cancelled read
            // completes promptly.
            if (f & (VSOCK_READ_PENDING | VSOCK_WRITE_PENDING))
                SleepEx(0, TRUE);
            // Waits in steps of 10 ms, at most 100 of them, about a second. If the probe has not
            // completed by then, its reference still keeps the record until it does.
            for (int i = 0; i < 100 && (flags_of(r) & VSOCK_READ_PENDING); i++)
                SleepEx(10, TRUE);
            if (backend && backend->close)
                backend->close(fd);
        }
    } else if (f & VSOCK_SOCKET) {
        if (backend && backend->close)
            backend->close(fd);
        if (r->s != INVALID_SOCKET)
            sock_close_os(r);
    } else if (f & VSOCK_FILE) {
        if (r->crt_fd >= 0 && _close(r->crt_fd))
            rc = -1;
        r->crt_fd = -1;
    } else {
        zexit(ZM_UTIL_SOCKET, "invalid fd type 0x%x", (unsigned)f);
    }
    set_connected(r, false);
    // Cleared before the reference is dropped, so write_done, which may run later, starts no
    // further write.
    flags_clear(r, VSOCK_IN_USE);
    r->tag = 0;
    r->rbytes = r->wbytes = 0;
    free(r->sp_text);
    r->sp_text = nullptr;
    // Drops the open descriptor's own reference. Without a pending operation or a hold, this frees
    // the slot for the next allocation.
    rec_unref(r);
    return rc;
}

// Returns 0 for a number that is closed, free or out of range, so it can be used to ask whether a
// descriptor is open without ending the program.
uint32_t vsock_flags(int fd)
{
    table_enter();
    uint32_t f = fd >= 0 && fd < table_size && table[fd] ? (uint32_t)table[fd]->flags : 0;
    table_leave();
    return f & VSOCK_IN_USE ? f : 0;
}

int vsock_count(void)
{
    int n = 0;
    table_enter();
    for (int i = 0; i < table_size; i++)
        n += table[i] && (table[i]->flags & VSOCK_IN_USE);
    table_leave();
    return n;
}

int vsock_connected_count(void) { return (int)connected_n; }

int vsock_referenced_count(void)
{
    int n = 0;
    table_enter();
    for (int i = 0; i < table_size; i++)
        n += bit_get(i);
    table_leave();
    return n;
}

int vsock_table_size(void)
{
    table_enter();
    int n = table_size;
    table_leave();
    return n;
}
int64_t vsock_bytes_read(int fd) { return rec_of(fd, "bytes")->rbytes; }
int64_t vsock_bytes_written(int fd) { return rec_of(fd, "bytes")->wbytes; }

// Adds a reference, so that the slot is not reused after a vsock_close until vsock_drop is called.
// A free number gives -1.
int vsock_hold(int fd)
{
    vsock_rec *r = rec_any(fd);
    if (!r)
        return -1;
    rec_ref(r);
    return 0;
}

void vsock_drop(int fd)
{
    vsock_rec *r = rec_any(fd);
    if (!r)
        zexit(ZM_UTIL_SOCKET, "drop on free fd%d", fd);
    // If the descriptor was closed meanwhile, this may be the last reference; the remaining
    // handles then close here.
    rec_unref(r);
}

uint32_t vsock_flags_change(int fd, uint32_t set, uint32_t clear)
{
    vsock_rec *r = rec_any(fd);
    if (!r)
        return 0;
    // Clearing comes first, so a bit given in both masks ends up set.
    if (clear)
        flags_clear(r, clear);
    return set ? flags_or(r, set) : flags_of(r);
}

uintptr_t vsock_os_socket(int fd) { return (uintptr_t)rec_of(fd, "os_socket")->s; }
uintptr_t vsock_base_socket(int fd) { return (uintptr_t)rec_of(fd, "base_socket")->base; }
void *vsock_os_handle(int fd)
{
    // Also works on a closed descriptor that is still referenced, unlike the two socket getters
    // above, which end the program. For a socket or file the result is null.
    vsock_rec *r = rec_any(fd);
    return r ? r->h : nullptr;
}
// The wait back end holds the lock across calls, which the analysis cannot
// follow.
void vsock_lock(void) VSOCK_TS(no_thread_safety_analysis) { table_enter(); }
void vsock_unlock(void) VSOCK_TS(no_thread_safety_analysis) { table_leave(); }

// The completion routine belongs to the calling thread and runs only when that thread waits
// alertably, so the probe must be started on the thread that will do so.
void vsock_probe(int fd)
{
    vsock_rec *r = rec_of(fd, "probe");
    if ((flags_of(r) & VSOCK_PIPE) && r->h != INVALID_HANDLE_VALUE)
        probe_start(r);
}

void vsock_probe_cancel(int fd)
{
    vsock_rec *r = rec_any(fd);
    // Returns without waiting: the read counts as pending until probe_done has run.
    if (r && (flags_of(r) & VSOCK_READ_PENDING) && r->h && r->h != INVALID_HANDLE_VALUE)
        vsock_cancel_io(r->h, &r->rov);
}

// Only the pointer is kept, so the structure must live as long as it is set. Null switches the
// back end off.
void vsock_backend_set(const vsock_backend_t *be) { backend = be; }

int vsock_cancel_io(void *h, void *ov)
{
    // The fallback cancels a pending buffered write along with the probe; write_done then sends
    // those bytes again.
    BOOL ok = p_cancel_io_ex ? p_cancel_io_ex((HANDLE)h, (OVERLAPPED *)ov) : CancelIo((HANDLE)h);
    return ok ? 0 : zerrno_sys();
}
void vsock_loop_thread_set(uint32_t tid) { loop_tid = tid; }
// The function's result is released with free by the record, so it must come from malloc or be
// null.
void vsock_sp_text_set(char *(*fn)(void)) { sp_text_fn = fn; }

vsock_layer_t *vsock_layer_push(int fd, const vsock_layer_ops_t *ops, void *priv)
{
    vsock_rec *r = rec_of(fd, "layer_push");
    vsock_layer_t *l = (vsock_layer_t *)calloc(1, sizeof(*l));
    if (!l)
        zexit(ZM_UTIL_SOCKET, "out of memory for a layer");
    // The new layer goes on top and sees reads and writes first. ops is not copied, so the table
    // must outlive the layer; vsock_close frees the layer itself.
    l->below = r->stack;
    l->ops = ops;
    l->fd = fd;
    l->priv = priv;
    r->stack = l;
    return l;
}

vsock_layer_t *vsock_layer_top(int fd) { return rec_of(fd, "layer_top")->stack; }

int vsock_layer_read(vsock_layer_t *below, void *buf, int n)
{
    // Reached with null by a layer that has nothing beneath it, or with a layer that offers no
    // read; both give VSOCK_EINVAL.
    if (!below || !below->ops->read) {
        zerrno_set(VSOCK_EINVAL);
        return -1;
    }
    return below->ops->read(below, buf, n);
}

int vsock_layer_write(vsock_layer_t *below, const void *buf, int n)
{
    if (!below || !below->ops->write) {
        zerrno_set(VSOCK_EINVAL);
        return -1;
    }
    return below->ops->write(below, buf, n);
}

int vsock_layer_flush(vsock_layer_t *below)
{
    if (!below)
        return 0;
    // A layer without flush is passed over. One that has it decides itself whether to flush the
    // layers below.
    if (!below->ops->flush)
        return vsock_layer_flush(below->below);
    return below->ops->flush(below);
}

int vsock_flush(int fd) { return vsock_layer_flush(rec_of(fd, "flush")->stack); }

int vsock_ctrl(int fd, int cmd, intptr_t arg)
{
    int rc = 0;
    // The command goes to every layer with a ctrl function, from the top down, even after one has
    // failed; the result is -1 if any of them did. With no layer to take it the result is 0.
    for (vsock_layer_t *l = rec_of(fd, "ctrl")->stack; l; l = l->below) {
        if (l->ops->ctrl && l->ops->ctrl(l, cmd, arg))
            rc = -1;
    }
    return rc;
}
