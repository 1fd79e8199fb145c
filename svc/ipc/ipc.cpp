// Copyright Vimo. The IPC client.
#include "svc/ipc/ipc.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "build_config.h"
#include "svc/ipc/ipc_frame.h"
#include "util/io/bio.h"
#include "util/io/bio_enc.h"
#include "util/event/event.h"
#include "util/set.h"
#include "util/str.h"
#include "util/io/vsock.h"
#include "util/zerr.h"

namespace {

// Settings of the next connection; the installer sets them from its main
// thread only.
char *ipc_name;
char *ipc_addr;
int ipc_port;
// The pointer is stored as given, not copied, so the set must stay open until ipc_conf_set
// replaces it or clears it with null.
set_handle *ipc_conf;

// The loopback TCP port when neither an override nor the configuration
// names one: the product's base port plus 2.
constexpr int IPC_BASE_PORT_OFFSET = 2;

// The old text is freed before the new one is copied, so v must not point into the slot's current
// string. Null and "" both leave null, which pipe_open and tcp_open replace with their defaults.
void text_set(char **slot, const char *v)
{
    free(*slot);
    *slot = v && *v ? strdup(v) : nullptr;
}

// A client from ipc_client_new has soft_fail 0, so a failed allocation is fatal unless the caller
// sets it.
int alloc_failed(ipc_client *c, const char *what)
{
    return zerr(ZM_SVC_IPC | (c->soft_fail ? L_ERR : L_CRIT | L_FATAL), "failed allocating %s",
        what);
}

// The pipe's server must be the expected process. Systems without the
// query (before Vista) are not checked.
int peer_check(ipc_client *c, int fd)
{
    uint32_t pid = 0;
    if (vsock_pipe_server_pid(fd, &pid)) {
        if (zerrno_get() == ERROR_CALL_NOT_IMPLEMENTED)
            return 0;
        return zerr(ZM_SVC_IPC | L_ERR, "failed getting the IPC server's process: %m");
    }
    if (pid != c->peer_pid) {
        return zerr(ZM_SVC_IPC | L_ERR, "IPC server is process %u, not %u", (unsigned)pid,
            (unsigned)c->peer_pid);
    }
    return 0;
}

int pipe_open(ipc_client *c)
{
    const char *name = ipc_name ? ipc_name : IPC_DEFAULT_NAME;
    int fd = vsock_pipe(name);
    if (fd < 0)
        return alloc_failed(c, "pipe");
    if (vsock_connect(fd, nullptr, 0)) {
        zerr(ZM_SVC_IPC | L_ERR, "failed sock_connect pipe to IPC server, %m");
        vsock_close(fd);
        return -1;
    }
    // The check comes before any byte is written, so a pipe served by another process never
    // receives the command.
    if (c->peer_pid && peer_check(c, fd)) {
        vsock_close(fd);
        return -1;
    }
    vsock_set_nonblock(fd, true);
    return fd;
}

int tcp_open(ipc_client *c)
{
    int fd = vsock_tcp(false);
    if (fd < 0)
        return alloc_failed(c, "socket");
    vsock_tag_set(fd, ZM_SVC_IPC);
    // The first non-zero port wins: the override, then the configuration, then the base port plus
    // 2.
    int port = ipc_port;
    if (!port)
        port = set_get_int(ipc_conf, "system/ipcs/port");
    if (!port)
        port = VIMO_BASE_PORT + IPC_BASE_PORT_OFFSET;
    if (vsock_connect(fd, ipc_addr ? ipc_addr : "127.0.0.1", port)) {
        zerr(ZM_SVC_IPC | L_ERR, "failed sock_connect_inet() to IPC server %m");
        vsock_close(fd);
        return -1;
    }
    c->tcp = 1;
    vsock_set_nonblock(fd, true);
    vsock_set_nodelay(fd, true);
    return fd;
}

// Socket, buffering and encryption layers; the key's characters are the
// key bytes.
void stack_build(int fd)
{
    // The array also holds the terminating NUL, so its size is 17 for a 16-character key.
    static const char key[] = VIMO_IPC_KEY;
    static_assert(sizeof(key) - 1 == 16, "the IPC key is 16 characters");
    bio_sock_push(fd);
    bio_buf_push(fd);
    bio_enc_push(fd);
    bio_enc_cipher(fd, "rc4");
    // Both directions start from the same key but advance separately. Keying belongs here, once
    // per connection, because a restart midway would lose step with the peer.
    bio_enc_key(fd, BIO_ENC_RECV, key, 16);
    bio_enc_key(fd, BIO_ENC_SEND, key, 16);
    // A single write above this fails: an argument of 1048577 bytes is refused against the limit
    // of 1048576.
    vsock_ctrl(fd, VSOCK_CTRL_LIMIT, IPC_BLOB_MAX);
}

// Returns 0 only when all n bytes were taken. A time-out stays -2, while a short count or another
// failure becomes -1.
int write_all(ipc_client *c, const void *p, int n)
{
    if (!n)
        return 0;
    int put = vsock_write_full(c->fd, p, n, c->timeout_ms);
    if (put == -2)
        return -2;
    return put == n ? 0 : -1;
}

int u32_write(ipc_client *c, uint32_t v)
{
    unsigned char b[4];
    ipc_u32_put(b, v);
    return write_all(c, b, 4);
}

int blob_write(ipc_client *c, const void *p, int n)
{
    int rc = u32_write(c, (uint32_t)n);
    return rc ? rc : write_all(c, p, n);
}

// Writes flags, argument count, arguments, then data, stopping at the first failure. For {"quit",
// "--install"} with 7 bytes of data the flags are 1 + 4 + 8 = 13 and the count is 2; without data
// they are 5.
int request_send(ipc_client *c, const char *const *argv, const void *data, int data_len)
{
    int argc = 0;
    while (argv && argv[argc])
        argc++;
    // A negative length means NUL-terminated text; null or empty text gives 0, and the data flag
    // and blob are left out.
    if (data_len < 0)
        data_len = data ? (int)strlen((const char *)data) : 0;
    uint32_t flags = IPC_F_CMD | (argc ? IPC_F_ARGV : 0) | (data_len > 0 ? IPC_F_DATA : 0);
    int rc = u32_write(c, flags);
    if (!rc && argc)
        rc = u32_write(c, (uint32_t)argc);
    for (int i = 0; !rc && i < argc; i++)
        rc = blob_write(c, argv[i], (int)strlen(argv[i]));
    if (!rc && data_len > 0)
        rc = blob_write(c, data, data_len);
    return rc;
}

// Flushes the stack, waiting while it would block. A failure other than a
// time-out is left for the reply to tell.
int request_flush(ipc_client *c)
{
    while (vsock_flush(c->fd)) {
        if (zerrno_get() != VSOCK_EWOULDBLOCK)
            return 0;
        if (c->timeout_ms == 0)
            return -1;
        int types = VSOCK_WRITE | VSOCK_EXCEPT;
        // The limit applies to each wait, not to the whole flush, so a slow peer that keeps taking
        // bytes can hold the loop longer than timeout_ms.
        int w = vsock_wait(c->fd, &types, c->timeout_ms);
        if (w == 0)
            return -2;
        if (w < 0)
            return 0;
    }
    return 0;
}

// Adapts the connection to ipc_read_fn, so that ipc_reply_read needs to know nothing of
// descriptors; ctx must be the client.
int reply_read(void *ctx, void *buf, int n)
{
    ipc_client *c = (ipc_client *)ctx;
    return vsock_read_full(c->fd, buf, n, c->timeout_ms);
}

} // namespace

void ipc_pipe_name_set(const char *name) { text_set(&ipc_name, name); }
void ipc_addr_set(const char *ip) { text_set(&ipc_addr, ip); }
void ipc_port_set(int port) { ipc_port = port; }
void ipc_conf_set(set_handle *conf) { ipc_conf = conf; }

ipc_client *ipc_client_new(void)
{
    ipc_client *c = (ipc_client *)calloc(1, sizeof(*c));
    if (!c)
        zexit(ZM_SVC_IPC, "out of memory for an IPC client");
    // calloc leaves 0, which ipc_connect, ipc_cmd and ipc_client_free would take for an open
    // descriptor.
    c->fd = -1;
    c->timeout_ms = IPC_TIMEOUT_MS;
    return c;
}

int ipc_connect(ipc_client *c)
{
    if (c->fd >= 0)
        return zerr(ZM_SVC_IPC | L_ERR, "ipc client already connected fd%d", c->fd);
    vsock_init();
    // force_pipe overrides both the configuration and a port override.
    bool tcp = !c->force_pipe && (set_get_int(ipc_conf, "system/ipc_tcp") || ipc_port);
    int fd = tcp ? tcp_open(c) : pipe_open(c);
    if (fd < 0)
        return -1;
    stack_build(fd);
    // Stored only once the layers are in place; after a failure fd stays -1 and the client may try
    // again.
    c->fd = fd;
    return 0;
}

int ipc_cmd(ipc_client *c, const char *const *argv, const void *data, int data_len,
    int *status, char **data_out, int *data_len_out, char **data2_out)
{
    const char *name = argv && argv[0] ? argv[0] : "";
    int rc = c->fd < 0 ? -1 : request_send(c, argv, data, data_len);
    if (!rc)
        rc = request_flush(c);
    if (!rc) {
        // Kept in a local so that begin and end stay paired even if event_long_cb_ms changes
        // during the read.
        bool bracket = event_long_cb_ms > 0;
        if (bracket)
            event_known_begin("ipc_cmd", 0, name);
        rc = ipc_reply_read(reply_read, c, status, data_out, data_len_out, data2_out);
        if (bracket)
            event_known_end();
    }
    if (rc)
        zerr(ZM_SVC_IPC | L_NOTICE, "failed ipc %s: %d", name, rc);
    return rc;
}

void ipc_client_free(ipc_client **c)
{
    if (!*c)
        return;
    if ((*c)->fd >= 0)
        vsock_close((*c)->fd);
    free(*c);
    *c = nullptr;
}
