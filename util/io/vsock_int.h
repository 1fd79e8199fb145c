// Copyright Vimo. What the descriptor layer's three files share, not for
// its callers: a descriptor's record, the table's operations on records, and
// each file's part of the work: the table and dispatch (vsock.cpp), named
// pipes (vsock_pipe.cpp), sockets (vsock_sock.cpp).
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

#include "util/io/rbuf.h"
#include "util/io/sbuf.h"
#include "util/io/vsock.h"

// clang's thread-safety analysis (tools/check_locks.sh) checks every use of
// the descriptor table against the table lock; other compilers see nothing.
#if defined(__clang__)
#define VSOCK_TS(x) __attribute__((x))
#else
#define VSOCK_TS(x)
#endif

namespace vsock_impl {

struct vsock_rec {
    int index;
    int closed;
    int connected;
    int type, proto;
    int64_t wbytes, rbytes;
    vsock_layer_t *stack; // top layer first
    volatile LONG flags;
    SOCKET s;
    HANDLE h;     // pipe or event handle
    int crt_fd;   // run-time library file
    rbuf_t rbuf;
    sbuf_t sbuf;
    char *pipe_name;
    volatile LONG refs;
    HANDLE wait_handle;
    OVERLAPPED wov, rov;
    char probe;
    char inflight[VSOCK_PIPE_SBUF_MAX]; // bytes of the pending overlapped write
    SOCKET base;
    uint32_t tag;
    char *sp_text;
};

inline uint32_t flags_of(vsock_rec *r) { return (uint32_t)r->flags; }
inline uint32_t flags_or(vsock_rec *r, uint32_t f) { return (uint32_t)InterlockedOr(&r->flags, (LONG)f) | f; }
inline uint32_t flags_clear(vsock_rec *r, uint32_t f)
{
    return (uint32_t)InterlockedAnd(&r->flags, (LONG)~f) & ~f;
}

// --- the table and dispatch (vsock.cpp) -------------------------------------

// The record of a descriptor in use; anything else is a programming error.
vsock_rec *rec_of(int fd, const char *op);
// The record of an allocated descriptor (one this thread holds).
vsock_rec *rec_at(int fd);
// The record of a referenced descriptor, or null.
vsock_rec *rec_any(int fd);
// A new descriptor and its record (*out).
int rec_alloc(uint32_t flags, vsock_rec **out);
void rec_ref(vsock_rec *r);
// The last reference gone, the OS objects close and the slot becomes free.
void rec_unref(vsock_rec *r);
extern const vsock_backend_t *backend; // the wait back end, once one is set
extern volatile DWORD loop_tid;        // the loop thread, once it is known

// --- named pipes (vsock_pipe.cpp) -----------------------------------------

// Opens the client end of the descriptor's pipe.
int pipe_connect(vsock_rec *r);
int pipe_read(vsock_rec *r, void *buf, int n);
int pipe_write(vsock_rec *r, const void *buf, int n);
int pipe_wait(vsock_rec *r, int *types, int timeout_ms);
// Starts the one-byte read that tells when the pipe has something to read.
void probe_start(vsock_rec *r);

// --- sockets (vsock_sock.cpp) ---------------------------------------------

// The socket side of the start and the end: Winsock and the system's
// abilities.
void sock_init(void);
void sock_uninit(void);
// -1, with Winsock's last error in the error slot.
int wsa_fail(void);
int set_nonblock(SOCKET s, bool on);
int sock_alloc(SOCKET s, bool nonblock, int type, int proto);
void set_connected(vsock_rec *r, bool on);
// Closes the record's socket, on the closer thread where there is a loop.
void sock_close_os(vsock_rec *r);
int sock_recv(SOCKET s, void *buf, int n);
int sock_send(SOCKET s, const char *buf, int n);
int sock_wait(vsock_rec *r, int *types, int timeout_ms);

} // namespace vsock_impl
