// Copyright Vimo. Virtual descriptors over Winsock sockets, named pipes,
// run-time library files and event handles: the table with its records and
// reference counts, the start and end, and the dispatch of each operation to
// the kind's own code (named pipes in vsock_pipe.cpp, sockets in
// vsock_sock.cpp) and through the descriptor's stack of layers.
#include "util/io/vsock.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include "util/str.h"
#include "util/thread.h"
#include "util/io/rbuf.h"
#include "util/io/sbuf.h"
#include "util/io/vsock_int.h"
#include "util/win32/compat_sys.h"
#include "util/zerr.h"

namespace vsock_impl {

// Maps small integer descriptors to records holding a socket, pipe, event handle or run-time
// library file. A read or write enters the top layer of the descriptor's stack and passes down
// until the lowest layer makes the raw call, which picks the code for the kind; without layers the
// raw call is made directly. Closing ends the use of a descriptor, but its slot is free again only
// when the last reference is dropped. vsock_init has to run before the first descriptor is made.
const vsock_backend_t *backend;
volatile DWORD loop_tid;

} // namespace vsock_impl

using namespace vsock_impl;

namespace {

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
// 0 or 64 doubled some number of times, so the bitmap always consists of whole 32-bit words.
int table_size VSOCK_TS(guarded_by(table_lock));
// Switched between 0 and 1 by compare-and-exchange, so repeated starts or ends do nothing.
volatile LONG started;
// CancelIoEx exists from Vista on; it is looked up so that the program still
// loads on older systems, which get CancelIo (all this thread's I/O on the
// handle).
char *(*sp_text_fn)(void);

void table_enter(void) VSOCK_TS(acquire_capability(table_lock));
void table_leave(void) VSOCK_TS(release_capability(table_lock));
// The two primitives themselves are where the analysis takes the lock's
// word for it.
void table_enter(void) VSOCK_TS(no_thread_safety_analysis) { lock_enter(&table_lock.l); }
void table_leave(void) VSOCK_TS(no_thread_safety_analysis) { lock_leave(&table_lock.l); }

bool bit_get(int i) VSOCK_TS(requires_capability(table_lock));
void bit_set(int i, bool on) VSOCK_TS(requires_capability(table_lock));
// Descriptor 37 is bit 5 of word 1. The index must be below table_size.
bool bit_get(int i) { return bitmap[i / 32] & (1u << (i % 32)); }
void bit_set(int i, bool on)
{
    if (on)
        bitmap[i / 32] |= 1u << (i % 32);
    else
        bitmap[i / 32] &= ~(1u << (i % 32));
}

// Files of the run-time library.
int file_read(vsock_rec *r, void *buf, int n)
{
    DWORD got = 0;
    // Reads through the OS handle, so the run-time library's text translation and buffering play
    // no part.
    if (ReadFile((HANDLE)_get_osfhandle(r->crt_fd), buf, (DWORD)n, &got, nullptr))
        return (int)got;
    DWORD e = GetLastError();
    // The writing end of a pipe is gone, which is reported as end of file.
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

} // namespace

namespace vsock_impl {

// Looks up a descriptor that must be open; an unknown or closed one ends the process with the
// operation's name in the message. The flags can be read after the lock is left because records do
// not move when the table does.
vsock_rec *rec_of(int fd, const char *op)
{
    table_enter();
    vsock_rec *r = fd >= 0 && fd < table_size ? table[fd] : nullptr;
    table_leave();
    if (!r || !(flags_of(r) & VSOCK_IN_USE))
        zexit(ZM_UTIL_SOCKET, "%s on unused fd%d", op, fd);
    return r;
}

// Does no checking at all: the caller must pass an index inside the table, and gets null for a
// slot that was never used.
vsock_rec *rec_at(int fd)
{
    table_enter();
    vsock_rec *r = table[fd];
    table_leave();
    return r;
}

// Goes by the reference bit instead of the in-use flag, so it also finds a descriptor that is
// closed but still held. It adds no reference of its own.
vsock_rec *rec_any(int fd)
{
    table_enter();
    vsock_rec *r = fd >= 0 && fd < table_size && bit_get(fd) ? table[fd] : nullptr;
    table_leave();
    return r;
}

int rec_alloc(uint32_t flags, vsock_rec **out)
{
    if (!started)
        zexit(ZM_UTIL_SOCKET, "vsock not inited");
    table_enter();
    int fd = 0;
    // The lowest free slot wins, so descriptor numbers are reused soon after their last reference
    // goes.
    while (fd < table_size && bit_get(fd))
        fd++;
    if (fd == table_size) {
        // The first growth gives 64 slots and 2 bitmap words, the next 128 and 4.
        int grown = table_size * 2 < 64 ? 64 : table_size * 2;
        vsock_rec **t = (vsock_rec **)realloc(table, sizeof(*t) * grown);
        uint32_t *bm = (uint32_t *)realloc(bitmap, sizeof(*bm) * (grown / 32));
        if (!t || !bm)
            zexit(ZM_UTIL_SOCKET, "vsock array not free");
        // realloc leaves the new part undefined, while a null entry has to mean that no record
        // exists yet.
        memset(t + table_size, 0, sizeof(*t) * (grown - table_size));
        memset(bm + table_size / 32, 0, sizeof(*bm) * ((grown - table_size) / 32));
        table = t;
        bitmap = bm;
        table_size = grown;
        if (bit_get(fd))
            zexit(ZM_UTIL_SOCKET, "vsock array not free");
    }
    // A record is allocated on the slot's first use and then kept for later descriptors, so
    // pointers to it stay valid memory after a close.
    if (!table[fd] && !(table[fd] = (vsock_rec *)calloc(1, sizeof(vsock_rec))))
        zexit(ZM_UTIL_SOCKET, "vsock array not free");
    vsock_rec *r = table[fd];
    // A clear bit must go with a record that has no references and is not in use; anything else
    // means the bookkeeping is broken.
    if (r->refs || (flags_of(r) & VSOCK_IN_USE))
        zexit(ZM_UTIL_SOCKET, "vsock not free");
    memset(r, 0, sizeof(*r));
    r->index = fd;
    r->flags = (LONG)(flags | VSOCK_IN_USE);
    // Zero could be a real handle or descriptor, so the cleared fields get their explicit "none"
    // values.
    r->s = INVALID_SOCKET;
    r->base = INVALID_SOCKET;
    r->crt_fd = -1;
    // This reference belongs to the open descriptor itself; vsock_close drops it.
    r->refs = 1;
    // Set before the lock is left, or another thread could pick the same slot.
    bit_set(fd, true);
    table_leave();
    // Called outside the lock, so a slow callback does not hold up other threads.
    if (vsock_sp_backtrace && sp_text_fn)
        r->sp_text = sp_text_fn();
    *out = r;
    return fd;
}

// The last reference is gone: the OS objects close and the slot is free.
static void rec_release(vsock_rec *r)
{
    if (r->s != INVALID_SOCKET)
        closesocket(r->s);
    // Both null and INVALID_HANDLE_VALUE stand for no handle here.
    if (r->h && r->h != INVALID_HANDLE_VALUE)
        CloseHandle(r->h);
    if (r->crt_fd >= 0)
        _close(r->crt_fd);
    if (r->sbuf.data)
        sbuf_free(&r->sbuf);
    rbuf_free(&r->rbuf);
    free(r->pipe_name);
    free(r->sp_text);
    // Saved because the memset below wipes it, and the bit and the record both need it again.
    int fd = r->index;
    table_enter();
    memset(r, 0, sizeof(*r));
    r->index = fd;
    r->closed = 1;
    r->s = INVALID_SOCKET;
    r->crt_fd = -1;
    // Cleared after the record is reset, under the same lock, so a new owner never meets the old
    // contents.
    bit_set(fd, false);
    table_leave();
}

// To be used while another reference stands: once the count has reached 0 the record is being torn
// down.
void rec_ref(vsock_rec *r) { InterlockedIncrement(&r->refs); }
void rec_unref(vsock_rec *r)
{
    // Decides on the value the decrement returned, so one thread alone sees 0. Open gives 1, a
    // hold 2, a close 1, and the drop reaches 0 and releases.
    LONG n = InterlockedDecrement(&r->refs);
    if (!n)
        rec_release(r);
    else if (n < 0)
        zexit(ZM_UTIL_SOCKET, "fd%d reference count below 0", r->index);
}

} // namespace vsock_impl

// Makes a tag mismatch fatal instead of a logged error; read from the environment by vsock_init.
bool vsock_tag_assert;
// Keeps the text of the registered callback with each new descriptor, for the list of those still
// open.
bool vsock_sp_backtrace;

// At process exit: the module end, with its report of what is still open.
static void exit_teardown(void *) { vsock_uninit(); }

void vsock_init(void)
{
    if (InterlockedCompareExchange(&started, 1, 0))
        return;
    // The table outlives a module end, so a later start finds it intact.
    static bool lock_ready;
    // Done once per process: the lock and the exit hook stay in place through an end and a new
    // start.
    if (!lock_ready) {
        lock_init(&table_lock.l);
        lock_ready = true;
        thread_hook_add(THREAD_HOOK_EXIT, exit_teardown, nullptr);
    }
    sock_init();
    const char *v = getenv("TAG_ASSERT");
    // On for a value that is neither empty nor exactly "0"; "00" or "no" also switch it on.
    vsock_tag_assert = v && *v && strcmp(v, "0");
    v = getenv("FD_SP_BACKTRACE");
    vsock_sp_backtrace = v && *v && strcmp(v, "0");
}

// Lists the slots still referenced, including closed ones that someone holds. The result is null
// when there are none; otherwise the caller releases it with str_free.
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
    // An explicit end followed by the exit hook gets past this once, so open descriptors are
    // reported a single time. The table and its records are kept.
    if (!InterlockedCompareExchange(&started, 0, 1))
        return;
    char *list = vsock_open_list();
    if (list)
        zerr_perr(ZM_UTIL_SOCKET, "socket_memleak", 1, L_ERR, "%swere open at exit", list);
    str_free(&list);
    sock_uninit();
}

int vsock_file(int crt_fd)
{
    vsock_rec *r;
    int fd = rec_alloc(VSOCK_FILE | VSOCK_STREAM, &r);
    // The descriptor now owns crt_fd, and closing it closes the file too.
    r->crt_fd = crt_fd;
    return fd;
}

int vsock_event(void *event_handle)
{
    vsock_rec *r;
    int fd = rec_alloc(VSOCK_EVENT, &r);
    // Ownership passes as well: the handle is closed when the last reference goes.
    r->h = (HANDLE)event_handle;
    return fd;
}

int vsock_connect(int fd, const char *ip, int port)
{
    vsock_rec *r = rec_of(fd, "connect");
    // A pipe's target is in its record already, so ip and port are not used.
    if (flags_of(r) & VSOCK_PIPE)
        return pipe_connect(r);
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
        // Winsock keeps a socket non-blocking while an event selection stands, so the selection is
        // removed before the mode changes.
        if (WSAEventSelect(r->s, nullptr, 0)) {
            wsa_fail();
            return zerr(ZM_UTIL_SOCKET | L_ERR, "WSAEventSelect: %m");
        }
        if (set_nonblock(r->s, on))
            return -1;
    }
    // Recorded after the socket calls succeeded, so a failure leaves the flag as it was. For the
    // other kinds the flag is the whole change.
    if (on)
        flags_or(r, VSOCK_NONBLOCK);
    else
        flags_clear(r, VSOCK_NONBLOCK);
    return 0;
}

void vsock_tag_set(int fd, uint32_t tag) { rec_of(fd, "tag")->tag = tag; }

int vsock_tag_check(int fd, uint32_t tag)
{
    vsock_rec *r = rec_of(fd, "tag");
    if (r->tag == tag)
        return 0;
    if (vsock_tag_assert)
        zexit(ZM_UTIL_SOCKET, "invalid socket tag fd%d %x!=%x", fd, r->tag, tag);
    return zerr(ZM_UTIL_SOCKET | L_ERR, "invalid socket tag fd%d %x!=%x", fd, r->tag, tag);
}

// While this is on, a write or a close on the descriptor is fatal; reads go on as usual.
void vsock_assert_close(int fd, bool on)
{
    vsock_rec *r = rec_of(fd, "assert_close");
    if (on)
        flags_or(r, VSOCK_ASSERT_CLOSE);
    else
        flags_clear(r, VSOCK_ASSERT_CLOSE);
}

int vsock_raw_read(int fd, void *buf, int n)
{
    vsock_rec *r = rec_of(fd, "read");
    uint32_t f = flags_of(r);
    int got;
    if ((f & VSOCK_SOCKET) && (f & VSOCK_STREAM)) {
        if ((got = sock_recv(r->s, buf, n)) < 0)
            return -1;
    } else if ((f & VSOCK_PIPE) && (f & VSOCK_STREAM)) {
        got = pipe_read(r, buf, n);
    } else if (f & VSOCK_FILE) {
        got = file_read(r, buf, n);
    } else if (f & (VSOCK_SOCKET | VSOCK_PIPE | VSOCK_EVENT)) {
        zexit(ZM_UTIL_SOCKET, "read from non-stream|file socket");
    } else {
        zexit(ZM_UTIL_SOCKET, "invalid vsock type %d", (int)f);
    }
    // Counts what crossed the descriptor itself, so with a buffering layer the total can run ahead
    // of what the caller has read.
    if (got > 0)
        r->rbytes += got;
    return got;
}

int vsock_raw_write(int fd, const void *buf, int n)
{
    vsock_rec *r = rec_of(fd, "write");
    uint32_t f = flags_of(r);
    // Comes before the test for an empty write, so even a write of 0 bytes trips it.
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
    if (!r->stack)
        return vsock_raw_read(fd, buf, n);
    // A call interrupted with WSAEINTR is made again; other errors, would-block among them, go to
    // the caller.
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

static int full_io(int fd, void *buf, int n, int timeout_ms, bool rd)
{
    int done = 0;
    for (;;) {
        int rc = rd ? vsock_read(fd, (char *)buf + done, n - done)
                    : vsock_write(fd, (const char *)buf + done, n - done);
        if (rc < 0 && zerrno_get() != VSOCK_EWOULDBLOCK)
            return -1;
        // The stream ended, so the result is the count so far, which may be 0 or less than n.
        if (rc == 0 && n - done > 0)
            return done;
        if (rc > 0)
            done += rc;
        if (done == n)
            return done;
        // Set afresh in each round because the wait receives it by pointer.
        int types = (rd ? VSOCK_READ : VSOCK_WRITE) | VSOCK_EXCEPT;
        // The timeout covers one wait and starts over after progress, so a slow but steady
        // transfer can take much longer in total.
        int w = vsock_wait(fd, &types, timeout_ms);
        if (w < 0)
            return -1; // logged by the wait
        // A timed-out read hands over what has arrived, or -2 when that is nothing. A timed-out
        // write gives -2 even when part of the data has gone out.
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
    // The const is cast away just to share the loop; the writing branch puts it back.
    return full_io(fd, (void *)buf, n, timeout_ms, false);
}

int vsock_wait(int fd, int *types, int timeout_ms)
{
    vsock_rec *r = rec_of(fd, "wait");
    uint32_t f = flags_of(r);
    // Sockets and pipes can be waited on here; a file or an event descriptor is fatal.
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
    while (vsock_layer_t *l = r->stack) {
        // Unlinked before it is destroyed, so the stack never points at a freed layer. The destroy
        // functions of the buffering and encryption layers free held data without sending it, so a
        // caller that needs it sent flushes first.
        r->stack = l->below;
        if (l->ops->destroy)
            l->ops->destroy(l);
        free(l);
    }
    int rc = 0;
    if (f & (VSOCK_PIPE | VSOCK_EVENT)) {
        if (f & VSOCK_EVENT) {
            // The event handle itself stays open until rec_release.
            if (backend && backend->close)
                backend->close(fd);
        } else if (r->h != INVALID_HANDLE_VALUE) {
            // The pending read uses the OVERLAPPED inside the record, so it has to finish before
            // the record can be reused.
            if (f & VSOCK_READ_PENDING)
                vsock_cancel_io(r->h, &r->rov);
            // Completion routines of this thread run now, so the record's
            // references drop while it is still known; a cancelled read
            // completes promptly.
            if (f & (VSOCK_READ_PENDING | VSOCK_WRITE_PENDING))
                SleepEx(0, TRUE);
            // Up to 100 alertable waits of 10 ms, about a second at most; the loop ends as soon as
            // the flag clears.
            for (int i = 0; i < 100 && (flags_of(r) & VSOCK_READ_PENDING); i++)
                SleepEx(10, TRUE);
            if (backend && backend->close)
                backend->close(fd);
        }
    } else if (f & VSOCK_SOCKET) {
        // The back end hears of the close while the descriptor is still marked in use and its
        // socket is still open.
        if (backend && backend->close)
            backend->close(fd);
        if (r->s != INVALID_SOCKET)
            sock_close_os(r);
    } else if (f & VSOCK_FILE) {
        // Closed here instead of in rec_release so that a failure reaches the caller; the -1 below
        // keeps the release from closing it twice.
        if (r->crt_fd >= 0 && _close(r->crt_fd))
            rc = -1;
        r->crt_fd = -1;
    } else {
        zexit(ZM_UTIL_SOCKET, "invalid fd type 0x%x", (unsigned)f);
    }
    set_connected(r, false);
    // From here on rec_of refuses the descriptor, although holders can still reach the record
    // through rec_any.
    flags_clear(r, VSOCK_IN_USE);
    r->tag = 0;
    r->rbytes = r->wbytes = 0;
    free(r->sp_text);
    r->sp_text = nullptr;
    // Gives up the reference from rec_alloc. With holds outstanding the slot stays taken until the
    // last vsock_drop.
    rec_unref(r);
    return rc;
}

// The tolerant query: a descriptor that is out of range, never used or closed gives 0 instead of
// ending the process.
uint32_t vsock_flags(int fd)
{
    table_enter();
    uint32_t f = fd >= 0 && fd < table_size && table[fd] ? (uint32_t)table[fd]->flags : 0;
    table_leave();
    return f & VSOCK_IN_USE ? f : 0;
}

// Counts descriptors that are open. One that is closed but held is left out here and included in
// vsock_referenced_count.
int vsock_count(void)
{
    int n = 0;
    table_enter();
    for (int i = 0; i < table_size; i++)
        n += table[i] && (table[i]->flags & VSOCK_IN_USE);
    table_leave();
    return n;
}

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

// Keeps the slot and its record from being reused, not the descriptor from being closed. Each
// successful hold needs one vsock_drop.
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
    rec_unref(r);
}

uint32_t vsock_flags_change(int fd, uint32_t set, uint32_t clear)
{
    vsock_rec *r = rec_any(fd);
    if (!r)
        return 0;
    // Clearing comes first, so a bit named in both masks ends up set.
    if (clear)
        flags_clear(r, clear);
    return set ? flags_or(r, set) : flags_of(r);
}

uintptr_t vsock_os_socket(int fd) { return (uintptr_t)rec_of(fd, "os_socket")->s; }
uintptr_t vsock_base_socket(int fd) { return (uintptr_t)rec_of(fd, "base_socket")->base; }
void *vsock_os_handle(int fd)
{
    // Uses rec_any, so a holder can still ask after the close; a free slot gives null.
    vsock_rec *r = rec_any(fd);
    return r ? r->h : nullptr;
}
// The wait back end holds the lock across calls, which the analysis cannot
// follow.
void vsock_lock(void) VSOCK_TS(no_thread_safety_analysis) { table_enter(); }
void vsock_unlock(void) VSOCK_TS(no_thread_safety_analysis) { table_leave(); }

void vsock_probe(int fd)
{
    vsock_rec *r = rec_of(fd, "probe");
    // Other kinds, and pipes without a handle, are passed over silently.
    if ((flags_of(r) & VSOCK_PIPE) && r->h != INVALID_HANDLE_VALUE)
        probe_start(r);
}

void vsock_probe_cancel(int fd)
{
    // May come after the close, so a free slot or a read that is no longer pending is simply
    // ignored.
    vsock_rec *r = rec_any(fd);
    if (r && (flags_of(r) & VSOCK_READ_PENDING) && r->h && r->h != INVALID_HANDLE_VALUE)
        vsock_cancel_io(r->h, &r->rov);
}

void vsock_backend_set(const vsock_backend_t *be) { backend = be; }

int vsock_cancel_io(void *h, void *ov)
{
    // Before Vista only the calling thread's I/O can be cancelled.
    compat_CancelIoEx_fn cancel_ex = COMPAT_SYS(CancelIoEx);
    BOOL ok = cancel_ex ? cancel_ex((HANDLE)h, (OVERLAPPED *)ov) : CancelIo((HANDLE)h);
    return ok ? 0 : zerrno_sys();
}
void vsock_loop_thread_set(uint32_t tid) { loop_tid = tid; }
void vsock_sp_text_set(char *(*fn)(void)) { sp_text_fn = fn; }

vsock_layer_t *vsock_layer_push(int fd, const vsock_layer_ops_t *ops, void *priv)
{
    vsock_rec *r = rec_of(fd, "layer_push");
    vsock_layer_t *l = (vsock_layer_t *)calloc(1, sizeof(*l));
    if (!l)
        zexit(ZM_UTIL_SOCKET, "out of memory for a layer");
    // The new layer becomes the top and sees reads and writes first, so a stack is built from the
    // lowest layer upwards.
    l->below = r->stack;
    // The table is kept by pointer and must outlive the layer. What priv points to is for the
    // table's destroy function to free.
    l->ops = ops;
    l->fd = fd;
    l->priv = priv;
    r->stack = l;
    return l;
}

vsock_layer_t *vsock_layer_top(int fd) { return rec_of(fd, "layer_top")->stack; }

int vsock_layer_read(vsock_layer_t *below, void *buf, int n)
{
    // The end of the stack, or a layer without this operation, is an error; it is not skipped as
    // it is for a flush.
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
    // A layer without a flush holds nothing to send, so the request moves on to the one below.
    if (!below->ops->flush)
        return vsock_layer_flush(below->below);
    return below->ops->flush(below);
}

int vsock_flush(int fd) { return vsock_layer_flush(rec_of(fd, "flush")->stack); }

int vsock_ctrl(int fd, int cmd, intptr_t arg)
{
    int rc = 0;
    // The command visits each layer even after one has failed, so a single VSOCK_CTRL_LIMIT
    // reaches both the buffering and the encryption layer.
    for (vsock_layer_t *l = rec_of(fd, "ctrl")->stack; l; l = l->below) {
        if (l->ops->ctrl && l->ops->ctrl(l, cmd, arg))
            rc = -1;
    }
    return rc;
}
