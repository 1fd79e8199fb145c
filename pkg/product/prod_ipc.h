// Copyright Vimo. The IPC endpoint of the product's stand-in programs: a
// thread that serves the named pipe "\\.\pipe\wyn_NAME" (and, on request, a
// loopback TCP port) one connection after another, reads one enciphered
// request frame per connection and answers it. "quit" is answered with status
// 0 and then handed to the program; other commands are refused. On request it
// misbehaves in the ways a test of the installer's client needs. Raw Win32
// with its own RC4, like the rest of the stand-ins.
#pragma once

#include "pkg/product/prod.h"

#include <stddef.h>

// RC4 keystream state. One per direction and connection.
struct prod_rc4 {
    unsigned char s[256];
    unsigned char i, j;
};
void prod_rc4_init(prod_rc4 *r, const void *key, size_t len);
// Enciphers or deciphers len bytes of buf in place.
void prod_rc4_apply(prod_rc4 *r, void *buf, size_t len);

// Request flags (the client's) and reply flags (ours). A reply carries
// PROD_IPC_R_STATUS and the status word; the blob flags exist on the wire
// and are sent only by the PROD_IPC_FAULT_HUGE misbehaviour.
enum {
    PROD_IPC_Q_CMD = 1,   // a command (always set)
    PROD_IPC_Q_ARGV = 4,  // argument count and strings follow
    PROD_IPC_Q_DATA = 8,  // one blob follows
    PROD_IPC_R_STATUS = 2,
    PROD_IPC_R_DATA = 8,
    PROD_IPC_R_DATA2 = 0x10,
};

// Reply statuses.
enum {
    PROD_IPC_OK = 0,
    PROD_IPC_REFUSED = 1,     // "quit" under PROD_IPC_FAULT_REFUSE
    PROD_IPC_UNKNOWN = 2,     // a command this program does not know
    PROD_IPC_BAD_REQUEST = 3, // flags, counts or lengths out of bounds
};

// Bounds of a request; anything beyond them is refused with
// PROD_IPC_BAD_REQUEST and the connection closed. The data bound is the
// client's own encryption buffer.
#define PROD_IPC_MAX_ARGS 64
#define PROD_IPC_MAX_ARG_LEN 65536
#define PROD_IPC_MAX_DATA_LEN 0x100000
// Each wait of a read or a write on a connection, as on the client's side.
#define PROD_IPC_WAIT_MS 10000
// After a reply the server waits this long for the client to close before
// it closes (and, for "quit", ends the program), so the reply is read whole.
#define PROD_IPC_LINGER_MS 5000
// How long the misbehaviours that leave the client waiting keep the
// connection open at most.
#define PROD_IPC_HOLD_MS 30000
#define PROD_IPC_SLOW_GAP_MS 3000 // default pause before each byte when slow

// Misbehaviours on "quit", chosen by "--ipc-fault MODE" (parsed by
// prod_ipc_opts_parse). Unless said otherwise the program keeps running.
enum {
    PROD_IPC_FAULT_NONE = 0,  // status 0, then the program ends
    PROD_IPC_FAULT_REFUSE,    // "refuse": status PROD_IPC_REFUSED
    PROD_IPC_FAULT_CLOSE,     // "close": closes the channel without a reply
    PROD_IPC_FAULT_SLOW,      // "slow[:MS]": the status-0 reply one byte per
                              // gap (PROD_IPC_SLOW_GAP_MS), then ends
    PROD_IPC_FAULT_GARBAGE,   // "garbage": bytes not enciphered with the key
    PROD_IPC_FAULT_TRUNCATED, // "truncated": flags and half the status, close
    PROD_IPC_FAULT_FLAGS,     // "flags": status 0 with a flag bit (0x20)
                              // that no reader knows, then ends (a newer
                              // product's reply)
    PROD_IPC_FAULT_HUGE,      // "huge": status 0 and a blob announced as
                              // 0xffffffff bytes, none of which follow
    PROD_IPC_FAULT_STAY,      // "stay": status 0, but never ends
};

struct prod_ipc_opts {
    int fault;     // PROD_IPC_FAULT_*
    DWORD gap_ms;  // PROD_IPC_FAULT_SLOW's pause before each byte
    int tcp_port;  // also listen on 127.0.0.1:tcp_port; 0 for none
};

// Reads "--ipc-fault MODE" and "--ipc-port N" from argv[first..argc-1] into
// o (which it first resets); other words are skipped. 0, or -1 (logged) on
// an unknown mode or a port outside 1..65535.
int prod_ipc_opts_parse(prod_ipc_opts *o, int argc, wchar_t **argv, int first);

struct prod_ipc {
    wchar_t pipe_name[96];
    HANDLE pipes[2];    // instances made at the start, until the thread takes them
    SOCKET sock;        // the TCP listener, or INVALID_SOCKET
    HANDLE stop;        // set to end the threads
    HANDLE pipe_thread;
    HANDLE tcp_thread;
    prod_ipc_opts opts;
    prod_quit_fn on_quit;
    void *ctx;
};

// Opens the pipe "\\.\pipe\wyn_" + name (and the TCP port of opts when set)
// and starts serving it: clients may connect as soon as it returns. An
// accepted "quit" calls on_quit(ctx) on a serving thread, which must not
// stop the endpoint itself. 0, or -1 (logged) with nothing left open.
int prod_ipc_start(prod_ipc *s, const wchar_t *name, const prod_ipc_opts *opts,
    prod_quit_fn on_quit, void *ctx);
// Ends the threads (a connection being served is cut) and closes the
// endpoint; safe on one never started.
void prod_ipc_stop(prod_ipc *s);
