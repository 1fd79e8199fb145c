// Copyright Vimo. Virtual descriptors: one kind of small non-negative integer
// for the runtime's sockets, with POSIX-like non-blocking operations. A new
// descriptor takes the lowest free index; -1 is none. Logs on "util/socket";
// programming errors (a closed or unknown descriptor, use before start) are
// fatal there.
#pragma once
#include <stdint.h>

// Kind and state flags of a descriptor.
enum {
    VSOCK_SOCKET = 0x1,       // a Winsock socket
    VSOCK_IN_USE = 0x10,
    VSOCK_STREAM = 0x20,
    VSOCK_NONBLOCK = 0x80,
    VSOCK_PAIR_LISTEN = 0x10000000, // the listening end of a completion pair
};
// Types of a wait: bits that may be combined.
enum { VSOCK_READ = 1, VSOCK_WRITE = 2, VSOCK_EXCEPT = 4 };
// The would-block code a non-blocking operation leaves in the error slot.
#define VSOCK_EWOULDBLOCK 10035

// Module start (WSAStartup 2.2; a failure is fatal) and end. Start is safe to
// call more than once; the first call does the work.
void vsock_init(void);
void vsock_uninit(void);

// A TCP socket (not inheritable), non-blocking when asked. -1 on failure,
// logged.
int vsock_tcp(bool nonblock);
// Connects a socket to an IPv4 address ("127.0.0.1") and port. 0, or -1 with
// the Winsock code in the error slot (VSOCK_EWOULDBLOCK while a non-blocking
// connect is under way).
int vsock_connect(int fd, const char *ip, int port);
int vsock_set_nonblock(int fd, bool on);
// recv/send: the count, 0 at the end of the stream (read), or -1 with the
// code in the error slot. Interrupted calls are retried.
int vsock_read(int fd, void *buf, int n);
int vsock_write(int fd, const void *buf, int n);
// Waits until one of `*types` holds for `fd`, at most `timeout_ms` (negative:
// no limit). 1 with *types set to what holds, 0 when the limit passed, -1 on
// failure (logged).
int vsock_wait(int fd, int *types, int timeout_ms);
// A connected pair of loopback TCP sockets: fds[0] the connecting end,
// fds[1] the accepted one. Each failure is fatal.
void vsock_pair(int fds[2]);
// Closes a descriptor; closing one that is not in use is fatal.
int vsock_close(int fd);
// Flags of a descriptor in use (0 for a free one); descriptors in use.
uint32_t vsock_flags(int fd);
int vsock_count(void);
