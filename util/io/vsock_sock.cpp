// Copyright Vimo. Sockets of the descriptor layer: Winsock and what the
// layer works around in it (the base handle, the bind check against the
// system's TCP table, a fresh local port when a loopback connect finds its
// address in use, sends halved when the system is short of buffers, the
// blocking loopback connect of Vista), the closer thread, and the loopback
// pair.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <process.h>
#include <stdlib.h>
#include <string.h>

#include "util/str.h"
#include "util/thread.h"
#include "util/io/vsock_int.h"
#include "util/sysinfo.h"
#include "util/win32/compat_sys.h"
#include "util/zerr.h"

#ifndef SIO_BASE_HANDLE
#define SIO_BASE_HANDLE 0x48000022
#endif

namespace {

// Raised and lowered in set_connected, with interlocked calls so that threads can connect and
// close sockets at the same time without losing a count.
volatile LONG connected_n;
// Zero until sock_init has run. sock_close_os and sock_connect choose their paths by them, so the
// version must be read before the first socket is made.
int win_major, win_minor;
bool no_base_handle, no_tcp_stats;
// Created by the first close that is handed over and then used again by later ones.
HANDLE closer_thread;

} // namespace

namespace vsock_impl {

// Call it right after the failing Winsock call: another call in between can replace the last
// error. The -1 lets callers return the result directly.
int wsa_fail(void)
{
    zerrno_set(WSAGetLastError());
    return -1;
}

namespace {

SOCKET raw_socket(int af, int type, int proto)
{
    // The flag at creation comes first because it leaves no moment in which a process started by
    // another thread could inherit the handle. If both tries fail, the last error is that of the
    // second one.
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

// A layered service provider can wrap a socket in a handle of its own, and the ioctl asks for the
// one beneath. Where it is unknown or fails, the socket stands for its own base, so callers get a
// usable handle either way.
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

// The closer thread: closes the sockets queued to it as procedure calls.
unsigned __stdcall closer_main(void *)
{
    // The wait is alertable, which is what lets queued procedure calls run on this thread. SleepEx
    // returns after running them, hence the loop.
    for (;;)
        SleepEx(INFINITE, TRUE);
    return 0;
}

// Runs on the closer thread, so a closesocket that takes long holds up that thread and not the one
// that closed the descriptor.
void CALLBACK closer_apc(ULONG_PTR s) { closesocket((SOCKET)s); }

} // namespace

int set_nonblock(SOCKET s, bool on)
{
    u_long v = on;
    if (ioctlsocket(s, FIONBIO, &v)) {
        wsa_fail();
        return zerr(ZM_UTIL_SOCKET | L_ERR, "failed ioctl(FIOBIO): %m");
    }
    return 0;
}

// Puts an open socket into a new record, which owns it from then on. `nonblock` only records the
// mode in the flags: the caller must already have put the socket into that mode.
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
    // Setting the same state twice must not count twice: two calls with true add one, and one call
    // with false takes it away again.
    if (on == !!r->connected)
        return;
    r->connected = on;
    if (on)
        InterlockedIncrement(&connected_n);
    else
        InterlockedDecrement(&connected_n);
}

void sock_close_os(vsock_rec *r)
{
    SOCKET s = r->s;
    // The record lets go of the handle before the close, since the system may give the same value
    // to a new socket afterwards.
    r->s = INVALID_SOCKET;
    // Without a loop thread, before Vista, or for other protocols, the socket is closed on the
    // calling thread.
    bool offload = loop_tid && win_major >= 6 &&
        (r->proto == IPPROTO_TCP || r->proto == IPPROTO_UDP || r->proto == 0);
    if (offload) {
        if (!closer_thread) {
            unsigned tid;
            closer_thread = (HANDLE)_beginthreadex(nullptr, 0, closer_main, nullptr, 0, &tid);
        }
        // Returning here means that the close is queued, not done: the socket may still be open
        // for a moment. If the thread or the queueing fails, the error is logged and the socket is
        // closed below instead, so it does not leak.
        if (closer_thread && QueueUserAPC(closer_apc, closer_thread, (ULONG_PTR)s))
            return;
        zerrno_sys();
        zerr(ZM_UTIL_SOCKET | L_ERR, "queue apc to close socket failed: %m");
    }
    closesocket(s);
}

// The socket side of the start: the system version, the TCP statistics
// probe, Winsock, and whether the base-handle ioctl is known.
void sock_init(void)
{
    const os_version_t v = os_version();
    win_major = (int)v.major;
    win_minor = (int)v.minor;
    if (win_major >= 6) {
        if (!COMPAT_SYS(GetPerTcpConnectionEStats)) {
            no_tcp_stats = true;
            zerr(ZM_UTIL_SOCKET | L_ERR, "no tcp statistics");
        }
    }
    WSADATA wsa;
    int rc = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (rc) {
        // WSAStartup returns its error code itself. WSAGetLastError can't be relied on when
        // Winsock did not start.
        zerrno_set(rc);
        zexit(ZM_UTIL_SOCKET, "failed WSAStartup (%m)");
    }
    // Before Vista the base-handle ioctl is unknown and the socket is its own
    // base; the probe finds that out the same way.
    SOCKET t = raw_tcp();
    SOCKET b = INVALID_SOCKET;
    DWORD n = 0;
    // A probe socket that could not be made counts as "no base handle", so base_of then hands back
    // each socket unchanged.
    no_base_handle = t == INVALID_SOCKET ||
        WSAIoctl(t, SIO_BASE_HANDLE, nullptr, 0, &b, sizeof(b), &n, nullptr, nullptr) != 0;
    if (t != INVALID_SOCKET)
        closesocket(t);
}

void sock_uninit(void)
{
    if (WSACleanup()) {
        wsa_fail();
        zerr(ZM_UTIL_SOCKET | L_ERR, "WSACleanup() failed: %m");
    }
}

int sock_recv(SOCKET s, void *buf, int n)
{
    for (;;) {
        int got = recv(s, (char *)buf, n, 0);
        if (got >= 0)
            return got;
        int e = WSAGetLastError();
        // A read of zero bytes with nothing waiting succeeds with 0. For a larger n the same error
        // is reported as -1, so there a 0 means the end of the stream.
        if (e == WSAEWOULDBLOCK && !n)
            return 0;
        if (e != WSAEINTR)
            return wsa_fail();
    }
}

// Can take less than n bytes, so the caller has to send the rest itself.
int sock_send(SOCKET s, const char *buf, int n)
{
    for (;;) {
        int put = COMPAT_SYS(send)(s, buf, n, 0);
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

namespace {

const char *set_name(int which) { return which == 0 ? "read" : which == 1 ? "write" : "except"; }

} // namespace

// `types` goes in as the conditions to wait for and comes out as those that hold. The result is 1
// when something is ready, 0 on timeout and -1 on failure, which leaves `types` as it was.
int sock_wait(vsock_rec *r, int *types, int timeout_ms)
{
    if (backend && backend->release)
        backend->release(r->index);
    fd_set sets[3];
    // Bit i of `types` selects set i: read, write, except. The result below is built from the
    // VSOCK_ names, so their values have to keep this bit order.
    for (int i = 0; i < 3; i++) {
        FD_ZERO(&sets[i]);
        if (*types & (1 << i))
            FD_SET(r->s, &sets[i]);
    }
    if (!*types) {
        // Winsock's select refuses a call with no sockets at all, so an empty wait is a plain
        // sleep. It is alertable: a procedure call that runs on this thread can end it early, and
        // the result is still 0.
        SleepEx(timeout_ms < 0 ? INFINITE : (DWORD)timeout_ms, TRUE);
        return 0;
    }
    // 1500 ms becomes 1 s and 500000 us. A negative timeout passes a null pointer instead, which
    // waits without limit.
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int n = select(0, &sets[0], &sets[1], &sets[2], timeout_ms < 0 ? nullptr : &tv);
    if (n < 0) {
        int e = WSAGetLastError();
        // Callers see this failure as an interrupted wait.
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
    // select counts a socket once for each set it is in, so a socket both readable and writable
    // gives 2. Callers get 1 and read the details from `types`.
    return n ? 1 : 0;
}

namespace {

// The port is held by a listening socket in the system's TCP table.
bool port_listened(int port)
{
    DWORD size = 0;
    void *tab = nullptr;
    // With no buffer the call only reports the size needed.
    DWORD rc = GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    for (int tries = 0; tries < 2; tries++) {
        // Connections come and go between the calls: room for some more.
        size += size / 4 + 1024;
        // A reported 4000 bytes becomes 4000 + 1000 + 1024 = 6024. If that is still too small, the
        // call has updated `size`, and the second round adds the same margin to the new figure.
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
        // The table keeps the port in network byte order in the low 16 bits. The local address is
        // not compared, so a listener on any IPv4 address of the machine counts.
        found = t->table[i].dwState == MIB_TCP_STATE_LISTEN &&
            ntohs((u_short)t->table[i].dwLocalPort) == port;
    }
    free(tab);
    return found;
}

int bind_port(vsock_rec *r, const sockaddr_in *a)
{
    int port = ntohs(a->sin_port);
    compat_bind_fn bind_to = COMPAT_SYS(bind);
    if (!bind_to(r->s, (const sockaddr *)a, sizeof(*a)))
        return 0;
    // Port 0 asks the system to choose, so there is no particular port to examine and try again.
    if (port && WSAGetLastError() == WSAEADDRINUSE) {
        // On Windows SO_REUSEADDR can let a bind succeed beside a live listener, so the listener
        // check has to come before the option is set.
        if (port_listened(port)) {
            // The table lookup made system calls since the bind failed, so the code is set by name
            // and not read back.
            zerrno_set(WSAEADDRINUSE);
            return zerr(ZM_UTIL_SOCKET | L_ERR, "failed bind() %d: have listen on the port",
                port);
        }
        BOOL on = TRUE;
        if (setsockopt(r->s, SOL_SOCKET, SO_REUSEADDR, (const char *)&on, sizeof(on))) {
            wsa_fail();
            zexit(ZM_UTIL_SOCKET, "failed SO_REUSEADDR: %m");
        }
        // One more try, now sharing the address. If it fails too, the error reported below is the
        // one from this second bind.
        if (!bind_to(r->s, (const sockaddr *)a, sizeof(*a)))
            return 0;
    }
    wsa_fail();
    return zerr(ZM_UTIL_SOCKET | L_ERR, "failed bind() %d: %m", port);
}

bool is_loopback(const sockaddr_in *a) { return a->sin_addr.s_addr == htonl(INADDR_LOOPBACK); }

bool has_local_port(SOCKET s)
{
    sockaddr_in me = {};
    int len = sizeof(me);
    // On a socket not yet bound getsockname fails, which also means no port.
    return !getsockname(s, (sockaddr *)&me, &len) && me.sin_port;
}

// Replaces the socket by a new one bound to 127.0.0.1 at a random port.
int sock_replace(vsock_rec *r)
{
    SOCKET s = raw_socket(AF_INET, r->type ? r->type : SOCK_STREAM, r->proto);
    if (s == INVALID_SOCKET)
        return wsa_fail();
    // The new socket must match the mode recorded in the descriptor's flags.
    if ((flags_of(r) & VSOCK_NONBLOCK) && set_nonblock(s, true)) {
        closesocket(s);
        return -1;
    }
    sockaddr_in me = {};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 1000; tries++) {
        // Gives ports from 1000 up to at most 64999. A port that is taken just costs one try;
        // after the 1000th the call gives up with the error of the last bind.
        me.sin_port = htons((u_short)(1000 + rand() % 64000));
        if (!bind(s, (sockaddr *)&me, sizeof(me)))
            break;
        if (tries == 999) {
            wsa_fail();
            closesocket(s);
            return -1;
        }
    }
    // The old socket is given up only now, with its replacement bound, so each failure above
    // leaves the descriptor as it was. The backend is told while the old handle is still open.
    if (backend && backend->close)
        backend->close(r->index);
    closesocket(r->s);
    r->s = s;
    r->base = base_of(s);
    return 0;
}

int sock_connect(vsock_rec *r, const sockaddr_in *a)
{
    bool vista_blocking = win_major == 6 && win_minor == 0 && is_loopback(a) &&
        (flags_of(r) & VSOCK_NONBLOCK);
    for (int replaced = 0;; replaced++) {
        // Read before the connect, because connecting gives an unbound socket a local port. A port
        // bound beforehand was chosen on purpose, and the retry below must not swap it for a
        // random one.
        bool had_port = has_local_port(r->s);
        if (vista_blocking) {
            // While an event selection is active Winsock refuses to make a socket blocking, so the
            // selection is cancelled first.
            WSAEventSelect(r->s, nullptr, 0);
            set_nonblock(r->s, false);
        }
        int rc = COMPAT_SYS(connect)(r->s, (const sockaddr *)a, sizeof(*a));
        // Taken at once, before set_nonblock makes further Winsock calls.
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
        // If sock_replace was tried and failed, this puts the connect's own error back. A
        // non-blocking connect still under way also ends here, as -1 with WSAEWOULDBLOCK, and is
        // not marked connected.
        zerrno_set(e);
        return -1;
    }
}

} // namespace

} // namespace vsock_impl

using namespace vsock_impl;

int vsock_tcp(bool nonblock)
{
    SOCKET s = raw_tcp();
    if (s == INVALID_SOCKET) {
        wsa_fail();
        return zerr(ZM_UTIL_SOCKET | L_ERR, "failed socket(): %m");
    }
    if (nonblock && set_nonblock(s, true)) {
        // No record owns the socket yet, so it is closed directly.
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
    // A null `ip` binds to all local addresses. Otherwise it must be a dotted IPv4 address, as
    // inet_addr looks up no names.
    a.sin_addr.s_addr = ip ? inet_addr(ip) : htonl(INADDR_ANY);
    if (bind_port(rec_at(fd), &a)) {
        // Closing the descriptor may overwrite the error slot, so the bind's code is kept across
        // it.
        int e = zerrno_get();
        vsock_close(fd);
        zerrno_set(e);
        return -1;
    }
    return fd;
}

int vsock_connect_addr(int fd, const void *addr, int len)
{
    vsock_rec *r = rec_of(fd, "connect");
    // A short address is an ordinary error, while a descriptor that is no socket ends the program.
    if (len < (int)sizeof(sockaddr_in)) {
        zerrno_set(VSOCK_EINVAL);
        return -1;
    }
    if (!(flags_of(r) & VSOCK_SOCKET))
        zexit(ZM_UTIL_SOCKET, "connect on non-socket fd%d", fd);
    return sock_connect(r, (const sockaddr_in *)addr);
}

int vsock_set_nodelay(int fd, bool on)
{
    vsock_rec *r = rec_of(fd, "set_nodelay");
    // Other descriptors have no such option; success lets callers set it without asking what kind
    // they hold.
    if (!(flags_of(r) & VSOCK_SOCKET))
        return 0;
    BOOL v = on;
    if (setsockopt(r->s, IPPROTO_TCP, TCP_NODELAY, (const char *)&v, sizeof(v))) {
        wsa_fail();
        return zerr(ZM_UTIL_SOCKET | L_ERR, "failed setsockopt(TCP_NODELAY): %m");
    }
    return 0;
}

int vsock_shutdown(int fd, int how)
{
    vsock_rec *r = rec_of(fd, "shutdown");
    if ((flags_of(r) & VSOCK_SOCKET) && shutdown(r->s, how)) {
        wsa_fail();
        return zerr(ZM_UTIL_SOCKET | L_ERR, "failed shutdown: %m");
    }
    // Runs for descriptors that are not sockets too, but not after a failed socket shutdown.
    if (backend && backend->shutdown)
        backend->shutdown(fd);
    return 0;
}

int vsock_connected_count(void) { return (int)connected_n; }

// vsock_pair connects through this pointer, so a test can put a failing or delayed connect in its
// place.
int (*vsock_pair_connect)(int fd, const void *addr, int len) = vsock_connect_addr;

namespace {

// The pair's own connection must reach its listener within this long, and
// at most this many connections of other programs are dropped on the way.
const int PAIR_ACCEPT_MS = 2000;
// Also the listener's backlog in vsock_pair.
const int PAIR_FOREIGN_MAX = 16;

// Accepts on the pair's (non-blocking) listener the connection whose peer is
// `me`; others that got there first are closed. The accepted socket, or
// INVALID_SOCKET with the code in the error slot.
SOCKET pair_accept(int lfd, SOCKET ls, const sockaddr_in *me)
{
    // A fixed end time: dropped connections use up the same two seconds and don't start them anew.
    int64_t end = time_ms() + PAIR_ACCEPT_MS;
    for (int dropped = 0;;) {
        int64_t left = end - time_ms();
        // Set again in each round, because the wait overwrites it with its result.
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
        // The peer's address and port as seen here are the local ones of the pair's connecting
        // end, which tell it from connections of other programs.
        if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == me->sin_addr.s_addr &&
            peer.sin_port == me->sin_port)
            return s;
        closesocket(s);
        zerr(ZM_UTIL_SOCKET | L_NOTICE, "pair listener: dropped a connection from port %d",
            ntohs(peer.sin_port));
        // The first 15 foreign connections are dropped and the wait goes on; the 16th ends it.
        if (++dropped >= PAIR_FOREIGN_MAX) {
            zerrno_set(WSAECONNREFUSED);
            return INVALID_SOCKET;
        }
    }
}

} // namespace

int vsock_pair(int fds[2])
{
    // The caller finds -1 in both places after any failure, since they are filled in only once the
    // last step that can fail is done.
    fds[0] = fds[1] = -1;
    int lfd = vsock_tcp(true), cfd = -1;
    if (lfd < 0)
        return zerr(ZM_UTIL_SOCKET | L_ERR, "cant create server sock");
    vsock_rec *lr = rec_at(lfd);
    flags_or(lr, VSOCK_PAIR_LISTEN);
    sockaddr_in a = {}, me = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(a);
    // Declared without a value up here because the jumps to `fail` may not pass over an
    // initialised variable.
    SOCKET s;
    // Port 0 lets the system pick a free port; getsockname writes it into `a`, which the connect
    // below uses.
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
    // This end is blocking, so its connect has finished when its local address is read. That works
    // on one thread because the system completes the connection from the backlog before accept is
    // called.
    cfd = vsock_tcp(false);
    if (cfd < 0) {
        zerr(ZM_UTIL_SOCKET | L_ERR, "create sock failed");
        goto fail;
    }
    if (vsock_pair_connect(cfd, &a, sizeof(a))) {
        zerr(ZM_UTIL_SOCKET | L_ERR, "connect failed: port %d: %m ", ntohs(a.sin_port));
        goto fail;
    }
    len = sizeof(me);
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
    // This socket came from accept and not from raw_socket, so its inheritance is switched off
    // here.
    SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    fds[0] = cfd;
    fds[1] = sock_alloc(s, false, SOCK_STREAM, IPPROTO_TCP);
    // The connecting end was counted in sock_connect. This one was accepted, so it is counted
    // here, and a pair adds two to the connected count.
    set_connected(rec_at(fds[1]), true);
    return 0;
fail:
    // Keeps the code of the step that failed, as the closes may change the slot. An accepted
    // socket never reaches this point open.
    int e = zerrno_get();
    vsock_close(lfd);
    if (cfd >= 0)
        vsock_close(cfd);
    zerrno_set(e);
    return -1;
}

