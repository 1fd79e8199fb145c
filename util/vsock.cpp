// Copyright Vimo. Virtual descriptors over Winsock sockets.
#include "util/vsock.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "util/thread.h"
#include "util/zerr.h"

namespace {

struct vsock_rec {
    int index;
    uint32_t flags;
    SOCKET s;
};

lock_t table_lock;
vsock_rec **table;
int table_size;
volatile LONG started;

// The record of a descriptor in use; anything else is a programming error.
vsock_rec *rec_of(int fd, const char *op)
{
    lock_enter(&table_lock);
    vsock_rec *r = fd >= 0 && fd < table_size ? table[fd] : nullptr;
    lock_leave(&table_lock);
    if (!r || !(r->flags & VSOCK_IN_USE))
        zexit(ZM_UTIL_SOCKET, "%s on unused fd%d", op, fd);
    return r;
}

int rec_alloc(SOCKET s, uint32_t flags)
{
    if (!started)
        zexit(ZM_UTIL_SOCKET, "vsock not inited");
    lock_enter(&table_lock);
    int fd = 0;
    while (fd < table_size && table[fd] && (table[fd]->flags & VSOCK_IN_USE))
        fd++;
    if (fd == table_size) {
        int grown = table_size * 2 < 64 ? 64 : table_size * 2;
        vsock_rec **t = (vsock_rec **)realloc(table, sizeof(*t) * grown);
        if (!t)
            zexit(ZM_UTIL_SOCKET, "vsock array not free");
        memset(t + table_size, 0, sizeof(*t) * (grown - table_size));
        table = t;
        table_size = grown;
    }
    if (!table[fd] && !(table[fd] = (vsock_rec *)calloc(1, sizeof(vsock_rec))))
        zexit(ZM_UTIL_SOCKET, "vsock not free");
    vsock_rec *r = table[fd];
    r->index = fd;
    r->flags = flags | VSOCK_IN_USE;
    r->s = s;
    lock_leave(&table_lock);
    return fd;
}

int wsa_fail(void)
{
    zerrno_set(WSAGetLastError());
    return -1;
}

SOCKET raw_tcp(void)
{
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        // Before Windows 7 SP1 the no-inherit flag is refused.
        s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET)
            SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    }
    return s;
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

} // namespace

void vsock_init(void)
{
    if (InterlockedCompareExchange(&started, 1, 0))
        return;
    lock_init(&table_lock);
    WSADATA wsa;
    int rc = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (rc) {
        zerrno_set(rc);
        zexit(ZM_UTIL_SOCKET, "failed WSAStartup (%m)");
    }
}

void vsock_uninit(void)
{
    if (!InterlockedCompareExchange(&started, 0, 1))
        return;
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
    return rec_alloc(s, VSOCK_SOCKET | VSOCK_STREAM | (nonblock ? VSOCK_NONBLOCK : 0));
}

int vsock_connect(int fd, const char *ip, int port)
{
    vsock_rec *r = rec_of(fd, "connect");
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = inet_addr(ip);
    if (a.sin_addr.s_addr == INADDR_NONE) {
        zerrno_set(WSAEINVAL);
        return -1;
    }
    if (connect(r->s, (sockaddr *)&a, sizeof(a)))
        return wsa_fail();
    return 0;
}

int vsock_set_nonblock(int fd, bool on)
{
    vsock_rec *r = rec_of(fd, "set_nonblock");
    if (set_nonblock(r->s, on))
        return -1;
    r->flags = on ? r->flags | VSOCK_NONBLOCK : r->flags & ~VSOCK_NONBLOCK;
    return 0;
}

int vsock_read(int fd, void *buf, int n)
{
    vsock_rec *r = rec_of(fd, "read");
    for (;;) {
        int got = recv(r->s, (char *)buf, n, 0);
        if (got >= 0)
            return got;
        if (WSAGetLastError() != WSAEINTR)
            return wsa_fail();
    }
}

int vsock_write(int fd, const void *buf, int n)
{
    vsock_rec *r = rec_of(fd, "write");
    if (!n)
        return 0;
    for (;;) {
        int put = send(r->s, (const char *)buf, n, 0);
        if (put >= 0)
            return put;
        int e = WSAGetLastError();
        // A system short of buffers takes the write in halves.
        if (e == WSAENOBUFS && n > 1024) {
            n /= 2;
            continue;
        }
        if (e != WSAEINTR)
            return wsa_fail();
    }
}

int vsock_wait(int fd, int *types, int timeout_ms)
{
    vsock_rec *r = rec_of(fd, "wait");
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (*types & VSOCK_READ)
        FD_SET(r->s, &rd);
    if (*types & VSOCK_WRITE)
        FD_SET(r->s, &wr);
    if (*types & VSOCK_EXCEPT)
        FD_SET(r->s, &ex);
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int n = select(0, &rd, &wr, &ex, timeout_ms < 0 ? nullptr : &tv);
    if (n < 0) {
        wsa_fail();
        return zerr(ZM_UTIL_SOCKET | L_ERR, "select failed: %m");
    }
    *types = (FD_ISSET(r->s, &rd) ? VSOCK_READ : 0) | (FD_ISSET(r->s, &wr) ? VSOCK_WRITE : 0) |
        (FD_ISSET(r->s, &ex) ? VSOCK_EXCEPT : 0);
    return n ? 1 : 0;
}

void vsock_pair(int fds[2])
{
    SOCKET l = raw_tcp();
    if (l == INVALID_SOCKET)
        zexit(ZM_UTIL_SOCKET, "cant create server sock");
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(a);
    if (bind(l, (sockaddr *)&a, sizeof(a)) || getsockname(l, (sockaddr *)&a, &len))
        zexit(ZM_UTIL_SOCKET, "getsockname failed");
    if (listen(l, 1))
        zexit(ZM_UTIL_SOCKET, "listen failed");
    SOCKET c = raw_tcp();
    if (c == INVALID_SOCKET)
        zexit(ZM_UTIL_SOCKET, "create sock failed");
    if (connect(c, (sockaddr *)&a, sizeof(a))) {
        wsa_fail();
        zexit(ZM_UTIL_SOCKET, "connect failed: port %d: %m ", ntohs(a.sin_port));
    }
    SOCKET s = accept(l, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        wsa_fail();
        zexit(ZM_UTIL_SOCKET, "accept pipe failed %m");
    }
    closesocket(l);
    SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    fds[0] = rec_alloc(c, VSOCK_SOCKET | VSOCK_STREAM);
    fds[1] = rec_alloc(s, VSOCK_SOCKET | VSOCK_STREAM);
}

int vsock_close(int fd)
{
    lock_enter(&table_lock);
    vsock_rec *r = fd >= 0 && fd < table_size ? table[fd] : nullptr;
    if (!r || !(r->flags & VSOCK_IN_USE)) {
        lock_leave(&table_lock);
        zexit(ZM_UTIL_SOCKET, "double sock_close fd%d", fd);
    }
    SOCKET s = r->s;
    r->flags = 0;
    r->s = INVALID_SOCKET;
    lock_leave(&table_lock);
    if (s != INVALID_SOCKET && closesocket(s))
        return wsa_fail();
    return 0;
}

uint32_t vsock_flags(int fd)
{
    lock_enter(&table_lock);
    uint32_t f = fd >= 0 && fd < table_size && table[fd] ? table[fd]->flags : 0;
    lock_leave(&table_lock);
    return f;
}

int vsock_count(void)
{
    int n = 0;
    lock_enter(&table_lock);
    for (int i = 0; i < table_size; i++)
        n += table[i] && (table[i]->flags & VSOCK_IN_USE);
    lock_leave(&table_lock);
    return n;
}
