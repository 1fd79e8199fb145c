// Copyright Vimo. Stream layers on a descriptor: the socket layer (the
// lowest, passing reads and writes to the descriptor itself) and the
// buffering layer (collects writes until a flush, reads ahead). The
// encryption layer is in util/io/bio_enc.h. Logs on "util/bio".
#pragma once

// Pushes the socket layer; it must be the lowest, so a descriptor that
// already has layers refuses it (-1, logged).
int bio_sock_push(int fd);
// Pushes the buffering layer: writes are appended to its send buffer as far
// as its limit (VSOCK_CTRL_LIMIT; no limit at first) allows, and go out when
// the stack is flushed or the buffer is full; reads are served from a read-
// ahead buffer refilled with one read of at least 1024 bytes.
int bio_buf_push(int fd);
// Bytes the buffering layer holds for sending (0 without one).
int bio_buf_pending(int fd);
