// Copyright Vimo. Virtual descriptors: one kind of small non-negative integer
// for the runtime's sockets, named-pipe handles, run-time library files and
// event handles, with POSIX-like non-blocking operations. A new descriptor
// takes the lowest free index; -1 is none. A descriptor may carry a stack of
// stream layers through which reads and writes pass. Logs on "util/socket";
// programming errors (a closed or unknown descriptor, a wrong kind, use
// before start) are fatal there.
#pragma once
#include <stdint.h>

#include "util/zerrno.h"

// Kind and state flags of a descriptor.
enum : uint32_t {
    VSOCK_SOCKET = 0x1,        // a Winsock socket
    VSOCK_PIPE = 0x4,          // a named-pipe handle
    VSOCK_FILE = 0x8,          // a run-time library file
    VSOCK_IN_USE = 0x10,
    VSOCK_STREAM = 0x20,
    VSOCK_PACKET = 0x40,
    VSOCK_NONBLOCK = 0x80,
    VSOCK_PROBE_BYTE = 0x200,  // the probe read holds one unconsumed byte
    VSOCK_READ_PENDING = 0x400,
    VSOCK_WANT_READ = 0x800,   // interest of the wait back end
    VSOCK_WANT_WRITE = 0x1000,
    VSOCK_WRITE_PENDING = 0x2000,
    VSOCK_READABLE = 0x4000,
    VSOCK_WRITABLE = 0x8000,
    VSOCK_ASSERT_CLOSE = 0x10000, // closing or writing is a programming error
    VSOCK_WANT_EXCEPT = 0x80000,
    VSOCK_EXCEPTION = 0x100000,   // exception or end of stream
    VSOCK_BROKEN = 0x4000000,     // the peer closed or an I/O failed
    VSOCK_PAIR_LISTEN = 0x10000000, // the listening end of a completion pair
    VSOCK_EVENT = 0x80000000,     // an event handle
};
// Types of a wait: bits that may be combined.
enum { VSOCK_READ = 1, VSOCK_WRITE = 2, VSOCK_EXCEPT = 4 };
// Codes the layer leaves in the error slot besides the system's: Winsock's
// would-block and interrupted, and its own (zerrno.h).
#define VSOCK_EWOULDBLOCK 10035
#define VSOCK_EINTR 10004
#define VSOCK_EPIPE ZERRNO_POSIX(32)  // write to a pipe whose break was seen
#define VSOCK_EINVAL ZERRNO_POSIX(22) // a length or a layer stack that refuses
#define VSOCK_EFAULT ZERRNO_POSIX(14) // a buffer too small for the data
// Pending bytes a pipe descriptor buffers for its overlapped writes.
#define VSOCK_PIPE_SBUF_MAX 4096
#define VSOCK_EVENT_SBUF_MAX 1024

// Switches read from the environment at start: $TAG_ASSERT makes a wrong tag
// fatal instead of an error; $FD_SP_BACKTRACE records where each descriptor
// was opened (the running task's stack) for the exit report.
extern bool vsock_tag_assert;
extern bool vsock_sp_backtrace;

// Module start and end. Start (WSAStartup 2.2, fatal on failure; the
// SIO_BASE_HANDLE probe; $TAG_ASSERT and $FD_SP_BACKTRACE) is safe to call
// more than once; the first call does the work. End reports the descriptors
// still referenced (error event "socket_memleak") and cleans Winsock up; the
// first start registers it to run at process exit too.
void vsock_init(void);
void vsock_uninit(void);

// A TCP socket (not inheritable), non-blocking when asked. -1 on failure,
// logged.
int vsock_tcp(bool nonblock);
// A TCP socket bound to `ip` (null: any) and `port` (0: any). A port held by
// a listening socket fails; one held by closing connections is taken over
// with SO_REUSEADDR. -1 on failure (logged, nothing left open).
int vsock_tcp_bind(const char *ip, int port, bool nonblock);
// A pipe descriptor for "\\.\pipe\wyn_NAME"; vsock_connect opens it.
int vsock_pipe(const char *name);
// A run-time library file descriptor (from _open, owned from now on).
int vsock_file(int crt_fd);
// An event-handle descriptor (owned from now on): readable while signalled,
// as far as the wait back end tells.
int vsock_event(void *event_handle);

// Sockets: connects to an IPv4 address ("127.0.0.1") and port; pipes: opens
// the pipe for reading and writing (an existing pipe only, overlapped), and
// ip and port are not used. 0, or -1 with the code in the error slot
// (VSOCK_EWOULDBLOCK while a non-blocking connect is under way).
int vsock_connect(int fd, const char *ip, int port);
// The id of the process serving a connected pipe descriptor: 0, or -1 with
// the code in the error slot (ERROR_CALL_NOT_IMPLEMENTED before Vista).
int vsock_pipe_server_pid(int fd, uint32_t *pid);
// Connects a socket to a sockaddr; a length below 16 gives VSOCK_EINVAL.
int vsock_connect_addr(int fd, const void *addr, int len);
int vsock_set_nonblock(int fd, bool on);
int vsock_set_nodelay(int fd, bool on);
// The owner's tag (its logging module, for example 0x750000). The check logs
// "invalid socket tag" (fatal with $TAG_ASSERT) and returns -1 on a mismatch.
void vsock_tag_set(int fd, uint32_t tag);
int vsock_tag_check(int fd, uint32_t tag);
void vsock_assert_close(int fd, bool on);

// Read and write through the layer stack when the descriptor has one, else
// by kind: the count, 0 at the end of the stream (read), or -1 with the code
// in the error slot (VSOCK_EWOULDBLOCK when a non-blocking descriptor has
// nothing to give or no room). Interrupted calls are retried.
int vsock_read(int fd, void *buf, int n);
int vsock_write(int fd, const void *buf, int n);
// The same by kind, under any layers (the socket layer uses these).
int vsock_raw_read(int fd, void *buf, int n);
int vsock_raw_write(int fd, const void *buf, int n);
// Reads or writes all `n` bytes, waiting up to `timeout_ms` (negative: no
// limit) for each step. The count (short at the end of the stream); -1 on an
// error; on a time-out the partial count, or -2 when nothing was done (a
// write that times out always gives -2).
int vsock_read_full(int fd, void *buf, int n, int timeout_ms);
int vsock_write_full(int fd, const void *buf, int n, int timeout_ms);

// Waits until one of `*types` holds for `fd` (sockets and pipes only), at
// most `timeout_ms` (negative: no limit). 1 with *types set to what holds, 0
// when the limit passed, -1 on failure (logged).
int vsock_wait(int fd, int *types, int timeout_ms);
// shutdown(); the wait back end then reports the descriptor ready.
int vsock_shutdown(int fd, int how);
// A connected pair of loopback TCP sockets: fds[0] the connecting end,
// fds[1] the accepted one. The listener takes only the connection whose
// peer is the connecting end; connections of other programs that get there
// first are dropped (a bounded number, within a bounded time). 0, or -1
// (logged, the code in the error slot, nothing left open, both fds -1) when
// loopback connections fail, as on machines where they are blocked.
int vsock_pair(int fds[2]);
// How vsock_pair's connecting end connects (vsock_connect_addr); a test may
// put its own here to refuse or race the connection.
extern int (*vsock_pair_connect)(int fd, const void *addr, int len);
// Closes a descriptor; closing one that is not in use is fatal. The record
// lives on until its last reference is dropped.
int vsock_close(int fd);

// Flags of a descriptor in use (0 for a free one); descriptors in use;
// connected sockets; records still referenced (in use or not).
uint32_t vsock_flags(int fd);
int vsock_count(void);
int vsock_connected_count(void);
int vsock_referenced_count(void);
// Table size (64 at first, doubled as needed).
int vsock_table_size(void);
// The counters of bytes read and written.
int64_t vsock_bytes_read(int fd);
int64_t vsock_bytes_written(int fd);
// Text of the descriptors still referenced, as the exit report lists them:
// "%d: %s\n" each with $FD_SP_BACKTRACE, else "%d " each. Caller frees.
char *vsock_open_list(void);

// For the wait back end: references on a record (a hold on a free slot
// returns -1), atomic flag changes, the OS objects, the table lock.
int vsock_hold(int fd);
void vsock_drop(int fd);
uint32_t vsock_flags_change(int fd, uint32_t set, uint32_t clear);
uintptr_t vsock_os_socket(int fd);
uintptr_t vsock_base_socket(int fd);
void *vsock_os_handle(int fd);
void vsock_lock(void);
void vsock_unlock(void);
// Starts the one-byte probe read of a pipe (when none is pending and no byte
// is held): the pipe turns readable, or exception at its end.
void vsock_probe(int fd);
// Cancels a pending probe read.
void vsock_probe_cancel(int fd);
// Cancels the overlapped operation `ov` on handle `h` (CancelIoEx; before
// Vista all of this thread's I/O on the handle). 0, or -1 with the code.
int vsock_cancel_io(void *h, void *ov);
// The wait back end's part in the descriptor layer.
struct vsock_backend_t {
    void (*close)(int fd);    // the descriptor is closing: forget it
    void (*release)(int fd);  // a blocking wait on it follows
    void (*shutdown)(int fd); // a local shutdown: report it ready
};
void vsock_backend_set(const vsock_backend_t *be);
// The loop thread: sockets closed while one is known (Vista and later) are
// closed on a closer thread, out of the loop's way. 0 forgets it.
void vsock_loop_thread_set(uint32_t tid);
// Text recorded where a descriptor is opened with $FD_SP_BACKTRACE (the
// running task's stack); the function returns an owned string or null.
void vsock_sp_text_set(char *(*fn)(void));

// The stream-layer stack: each layer passes reads and writes to the one
// below it; the lowest one is the socket layer.
struct vsock_layer_t;
struct vsock_layer_ops_t {
    const char *name;
    int (*read)(vsock_layer_t *l, void *buf, int n);
    int (*write)(vsock_layer_t *l, const void *buf, int n);
    // 0 when everything held is out, -1 with the error (would-block) else.
    int (*flush)(vsock_layer_t *l);
    // Stack-wide settings (VSOCK_CTRL_*); 0 when understood or not.
    int (*ctrl)(vsock_layer_t *l, int cmd, intptr_t arg);
    void (*destroy)(vsock_layer_t *l);
};
struct vsock_layer_t {
    vsock_layer_t *below;
    const vsock_layer_ops_t *ops;
    int fd;
    void *priv;
};
enum { VSOCK_CTRL_LIMIT = 1 }; // arg: the buffer limit in bytes
// Pushes a new top layer: the layer, or null when the descriptor is not in
// use.
vsock_layer_t *vsock_layer_push(int fd, const vsock_layer_ops_t *ops, void *priv);
vsock_layer_t *vsock_layer_top(int fd);
// A layer's access to the layer below it; none (or an operation it lacks)
// refuses with VSOCK_EINVAL.
int vsock_layer_read(vsock_layer_t *below, void *buf, int n);
int vsock_layer_write(vsock_layer_t *below, const void *buf, int n);
int vsock_layer_flush(vsock_layer_t *below);
// Flushes the stack from the top; 0 when there is no stack.
int vsock_flush(int fd);
// Passes a setting to every layer of the stack.
int vsock_ctrl(int fd, int cmd, intptr_t arg);
