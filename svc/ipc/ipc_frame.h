// Copyright Vimo. Frames of the IPC channel: unsigned 32-bit big-endian
// words; a string or blob is its length as such a word followed by its
// bytes. The reader takes its bytes through a callback, so it parses a
// stream as well as a buffer. Logs on "svc/ipc".
#pragma once
#include <stdint.h>

// Request flags.
enum { IPC_F_CMD = 1, IPC_F_ARGV = 4, IPC_F_DATA = 8 };
// Reply flags (IPC_F_DATA as in the request). Each announces a field, in
// this order after the flags word; other bits announce nothing to this
// reader and are ignored.
enum { IPC_F_STATUS = 2, IPC_F_DATA2 = 0x10 };
// A reply blob is refused above this, the size of the channel's buffers.
#define IPC_BLOB_MAX 0x100000

void ipc_u32_put(unsigned char *p, uint32_t v);
uint32_t ipc_u32_get(const unsigned char *p);

// Reads exactly n bytes: n; fewer at the end of the stream (or when a wait
// timed out after some bytes); a negative code on failure.
typedef int (*ipc_read_fn)(void *ctx, void *buf, int n);

// Reads one reply frame. *status is set when the reply carries it. The
// outputs *data (with *data_len) and *data2 may be null; what they held is
// freed first and *data_len becomes 0; a blob comes with a NUL after it.
// Bits of the flags word other than IPC_F_STATUS, IPC_F_DATA and
// IPC_F_DATA2 are ignored. 0; -3 when the stream ends before the first word;
// -1 on a short read, a blob above IPC_BLOB_MAX or a failed blob; else the
// reader's negative code.
int ipc_reply_read(ipc_read_fn rd, void *ctx, int *status, char **data, int *data_len,
    char **data2);
