// Copyright Vimo. The IPC client: one command to a running program of the
// product (the engine or a user interface) and its reply, over a named pipe
// "\\.\pipe\wyn_NAME" or, when the configuration or a port override asks for
// it, a loopback TCP connection. The stream runs through the buffering and
// RC4 layers, keyed with the product's IPC key, one keystream per direction
// for the life of the connection. Frames are in ipc_frame.h. Logs on
// "svc/ipc".
#pragma once
#include <stdint.h>

struct set_handle;

// Result codes of ipc_cmd besides -1 (I/O error, short read or write, a
// malformed reply) and the descriptor layer's own negative codes.
enum { IPC_ETIMEDOUT = -2, IPC_ECLOSED = -3 };
#define IPC_TIMEOUT_MS 10000 // each wait of a read, a write or a flush
#define IPC_DEFAULT_NAME "vimo_svc"

struct ipc_client {
    int fd;         // -1 when not connected
    int soft_fail;  // descriptor allocation failures are errors, not fatal
    int timeout_ms;
    int tcp;        // the channel is a TCP connection
    int force_pipe; // the named pipe even when TCP is configured
    // The process that must serve the pipe (0: any). Whoever made a pipe of
    // that name first would otherwise get the command, and with it a say
    // in what the installer does next.
    uint32_t peer_pid;
};

// Process-wide settings of the next connection. The name part of the pipe
// (null or "" for IPC_DEFAULT_NAME); the TCP address (null for 127.0.0.1);
// a TCP port override (0 for none; a port selects TCP); the configuration
// the transport and port are read from ("system/ipc_tcp",
// "system/ipcs/port"; null, as in the installer, reads 0).
void ipc_pipe_name_set(const char *name);
void ipc_addr_set(const char *ip);
void ipc_port_set(int port);
void ipc_conf_set(set_handle *conf);

ipc_client *ipc_client_new(void);
// 0, or -1 (also when already connected), logged.
int ipc_connect(ipc_client *c);
// Sends `argv` (null-terminated) and, when data_len > 0 (or data_len < 0
// with a non-empty text `data`), the data blob; reads the reply. *status is
// set only when the reply carries one. Blobs of the reply go to *data /
// *data_len and *data2 (each may be null; what they held is freed first)
// with a NUL after them. 0, or a negative code, logged as
// "failed ipc CMD: CODE".
int ipc_cmd(ipc_client *c, const char *const *argv, const void *data, int data_len,
    int *status, char **data_out, int *data_len_out, char **data2_out);
// Closes the channel and frees the client; *c becomes null.
void ipc_client_free(ipc_client **c);
